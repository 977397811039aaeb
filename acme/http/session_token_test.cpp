/*
 * Checks how session tokens are issued and judged, and how they travel in cookies. A token is
 * stamp, random field and MAC joined by dots; the tests issue one or assemble it by hand, then ask
 * for a verdict at a chosen time. Hand-made payloads get their MAC from python_macs, so one
 * mistake shared by issuing and checking can't hide itself. The cookie tests look such tokens up
 * in Cookie headers and compare the Set-Cookie text literally.
 */
#include "acme/http/session_token.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::http {
namespace {

// The fixed clock of the tests, in Unix seconds; in hex it is 6553f100, the stamp text expected
// below.
constexpr std::uint64_t kNow = 1'700'000'000;

// Fills the key with consecutive values from `fill`, wrapping after 255: key_of(1) starts 01 02 03
// and key_of(2) starts 02 03 04, so the two differ in each byte.
SessionKey key_of(std::uint8_t fill) {
    SessionKey::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
    return SessionKey(bytes);
}

// HMAC-SHA256 of each payload under `key`, in lower-case hex, from Python's hmac module.
std::vector<std::string> python_macs(const SessionKey& key, std::vector<std::string> payloads) {
    const std::string script =
        "import hmac, hashlib, sys\n"
        "key = bytes.fromhex(sys.argv[1])\n"
        "for p in sys.argv[2:]:\n"
        "    print(hmac.new(key, p.encode(), hashlib.sha256).hexdigest())\n";
    // Counted before the key goes in front as argv[1]: the script prints a line per payload but
    // none for the key.
    const std::size_t count = payloads.size();
    payloads.insert(payloads.begin(), base::hex_encode(key.view()));
    auto macs = testing::python_lines(script, payloads);
    // ASSERT needs a void function, so a mismatch doesn't stop here; callers guard themselves with
    // at(0) or a size check of their own.
    EXPECT_EQ(macs.size(), count);
    return macs;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TEST(SessionTokenTest, IssuedTokenHasTheDocumentedShapeAndAnIndependentlyCheckedMac) {
    const SessionKey key = key_of(1);
    const std::string token = create_session_token(key, kNow);
    // Stops on a wrong length, since the fixed offsets below rely on it: 16 stamp digits, a dot,
    // 32 random digits, a dot and 64 MAC digits make 114.
    ASSERT_EQ(token.size(), 114u) << token;
    EXPECT_EQ(token.substr(0, 17), "000000006553f100.");
    EXPECT_EQ(token[49], '.');
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef."), std::string::npos) << token;
    // The MAC covers the first 49 characters, that is stamp, dot and random field, but not the
    // second dot.
    EXPECT_EQ(token.substr(50), python_macs(key, {token.substr(0, 49)}).at(0));
    EXPECT_NE(create_session_token(key, kNow).substr(17, 32), token.substr(17, 32)) << "fresh random bytes";
    EXPECT_TRUE(session_token_valid(token, key, kNow));
    EXPECT_FALSE(session_token_valid(token, key_of(2), kNow)) << "a restart's new key ends every session";

    const std::string now_token = create_session_token(key);
    EXPECT_TRUE(session_token_valid(now_token, key, unix_seconds_now()));
}

TEST(SessionTokenTest, AgeMacLengthStampLengthAndFieldCount) {
    const SessionKey key = key_of(7);
    const auto stamp = [](std::uint64_t issued) { return fmt::format("{:016x}", issued); };
    const std::string nonce = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string payload;  // first two fields; the MAC over them is appended
        std::string name;
        bool valid;
        std::string mac_suffix{};  // appended to the right MAC
        std::size_t mac_cut = 0;   // hex digits cut from its end
        bool mac_upper = false;
    };
    // A token ends at an age of exactly 28,800 s. Stamps ahead of the clock pass, so the age
    // arithmetic must not wrap: UINT64_MAX + 28,800 would come out as 28,799 and look long
    // expired. The stamp needs exactly 16 hex digits, while the second field may be free text,
    // even empty, if the MAC matches.
    const std::vector<Case> cases{
        {stamp(kNow) + "." + nonce, "issued now", true},
        {stamp(kNow - 28'799) + "." + nonce, "28,799 s old", true},
        {stamp(kNow - 28'800) + "." + nonce, "28,800 s old", false},
        {stamp(kNow - 28'801) + "." + nonce, "28,801 s old", false},
        {stamp(0) + "." + nonce, "issued in 1970", false},
        {stamp(kNow + 1'000'000) + "." + nonce, "issued in the future", true},
        {stamp(UINT64_MAX) + "." + nonce, "the largest stamp", true},
        {stamp(kNow) + "." + nonce, "62-digit MAC", false, "", 2},
        {stamp(kNow) + "." + nonce, "66-digit MAC", false, "00"},
        {stamp(kNow) + "." + nonce, "63-digit MAC", false, "", 1},
        {stamp(kNow) + "." + nonce, "upper-case MAC", true, "", 0, true},
        {stamp(kNow).substr(2) + "." + nonce, "7-byte stamp", false},
        {"00" + stamp(kNow) + "." + nonce, "9-byte stamp", false},
        {stamp(kNow).substr(1) + "." + nonce, "15-digit stamp", false},
        {"0" + stamp(kNow) + "." + nonce, "17-digit stamp", false},
        {upper(stamp(kNow - 5)) + "." + nonce, "upper-case stamp", true},
        {stamp(kNow) + ".", "empty second field", true},
        {stamp(kNow) + ".any text: the MAC covers it", "free second field", true},
        {"zz" + stamp(kNow).substr(2) + "." + nonce, "stamp not hex", false},
    };
    std::vector<std::string> payloads;
    for (const auto& c : cases) payloads.push_back(c.payload);
    const auto macs = python_macs(key, payloads);
    // The loop indexes macs by case number, so a short answer from Python has to end the test
    // first.
    ASSERT_EQ(macs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string mac = macs[i].substr(0, 64 - c.mac_cut) + c.mac_suffix;
        if (c.mac_upper) mac = upper(mac);
        EXPECT_EQ(session_token_valid(c.payload + "." + mac, key, kNow), c.valid) << c.name;
    }
}

TEST(SessionTokenTest, ForgedOrMisshapenTokensFail) {
    const SessionKey key = key_of(3);
    const std::string token = create_session_token(key, kNow - 10);
    ASSERT_TRUE(session_token_valid(token, key, kNow));
    // Swaps one character for a different hex digit, so the shape stays right and the MAC has to
    // catch it. At 15 the stamp 6553f0f6 becomes 6553f0f0, six seconds older and still well within
    // the age limit.
    const auto flipped = [&](std::size_t at) {
        std::string forged = token;
        forged[at] = forged[at] == '0' ? '1' : '0';
        return forged;
    };
    for (const std::string& bad : std::vector<std::string>{
             flipped(15),            // a digit of the stamp
             flipped(30),            // a digit of the random part
             flipped(100),           // a digit of the MAC
             token + ".",            // four fields
             token + ".00",          // four fields
             token.substr(0, 49),    // two fields
             token.substr(0, 16),    // one field
             "",
             "..",
             token.substr(0, 49) + "." + token.substr(0, 64),  // hex of the wrong bytes
             token.substr(0, 49) + ". " + token.substr(50),
         }) {
        EXPECT_FALSE(session_token_valid(bad, key, kNow)) << bad;
    }
}

TEST(SessionCookieTest, OnlyTheFirstPieceNamedExactlyInTheFirstCookieHeaderIsTaken) {
    struct Case {
        Headers headers;
        std::optional<std::string_view> token;
    };
    // The first exact name wins even with an empty value. Blanks and tabs around a piece are
    // dropped, but a blank before the equals sign spoils the name. The value starts after the
    // first equals sign, so "a=b" survives. A control byte in the value, or a non-ASCII byte in a
    // later piece, voids the whole header.
    for (const Case& c : std::vector<Case>{
             {{{"Cookie", "drelm_admin_session=T1"}}, "T1"},
             {{{"cookie", "a=b; drelm_admin_session=T1; c=d"}}, "T1"},
             {{{"Cookie", " \tdrelm_admin_session=T1 \t;x=y"}}, "T1"},
             {{{"Cookie", "drelm_admin_session=BAD; drelm_admin_session=T1"}}, "BAD"},
             {{{"Cookie", "drelm_admin_session=; drelm_admin_session=T1"}}, ""},
             {{{"Cookie", "drelm_admin_session=a=b"}}, "a=b"},
             {{{"Cookie", "drelm_admin_session =T1"}}, std::nullopt},
             {{{"Cookie", "Drelm_admin_session=T1"}}, std::nullopt},
             {{{"Cookie", "xdrelm_admin_session=T1"}}, std::nullopt},
             {{{"Cookie", "drelm_admin_session_2=T1"}}, std::nullopt},
             {{{"Cookie", "drelm_admin_session"}}, std::nullopt},
             {{{"Cookie", "drelm_admin_session=T1\x01"}}, std::nullopt},
             {{{"Cookie", "drelm_admin_session=T1; x=\xc3\xa9"}}, std::nullopt},
             {{{"Cookie", "a=b"}, {"Cookie", "drelm_admin_session=T1"}}, std::nullopt},
             {{{"X-Cookie", "drelm_admin_session=T1"}}, std::nullopt},
             {{}, std::nullopt},
         }) {
        EXPECT_EQ(session_cookie_token(c.headers), c.token) << (c.headers.fields().empty() ? "no header" : c.headers.fields().front().value);
    }

    const SessionKey key = key_of(9);
    const std::string good = create_session_token(key, kNow);
    EXPECT_TRUE(session_cookie_valid({{"Cookie", "theme=dark; drelm_admin_session=" + good}}, key, kNow));
    // A good token behind a bad one of the same name doesn't help: the search has already stopped
    // at x.y.z.
    EXPECT_FALSE(session_cookie_valid({{"Cookie", "drelm_admin_session=x.y.z; drelm_admin_session=" + good}}, key, kNow));
    EXPECT_FALSE(session_cookie_valid({}, key, kNow));
}

TEST(SessionCookieTest, SetCookieTextCarriesSecureOnlyUnderTls) {
    EXPECT_EQ(session_cookie("T", false), "drelm_admin_session=T; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=28800");
    EXPECT_EQ(session_cookie("T", true),
              "drelm_admin_session=T; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=28800; Secure");
    // Max-Age=0 makes a browser drop the cookie; Path has to equal the one it was set with, or the
    // old cookie would stay.
    EXPECT_EQ(clearing_session_cookie(), "drelm_admin_session=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0");
}

}  // namespace
}  // namespace drelm::acme::http
