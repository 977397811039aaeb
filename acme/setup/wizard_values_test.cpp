/*
 * Checks the typed-answer rules mostly through tables that pair a text with its expected result,
 * and the host and bind checks through lists of accepted and refused texts. Warnings are captured
 * in a memory stream so that their exact bytes can be compared. The path tests change HOME for the
 * whole process, so each case restores it before the next one starts.
 */
#include "acme/setup/wizard_values.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

// The warnings `normalize_hostname` prints, with colour sequences as written.
std::string report_of(std::string_view text, std::string& result) {
    // The stream allocates the buffer itself. Pointer and size are only dependable after a flush
    // or close, so the text is copied after fclose, and the buffer must then be freed here.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* report = ::open_memstream(&buffer, &size);
    result = normalize_hostname(text, report);
    std::fclose(report);
    std::string printed(buffer, size);
    std::free(buffer);
    return printed;
}

// Two spaces, then the sign in yellow and a colour reset: the prefix of each expected warning.
constexpr const char* kWarn = "  \x1b[33m⚠\x1b[0m ";

TEST(NormalizeHostname, StripsSchemePathAndPortAndSaysSo) {
    struct Case {
        const char* typed;
        const char* host;
        std::string warnings;
    };
    // Where two warnings are expected, the second starts from the result of the first: the path
    // cut leaves "ca.example.com:8443", and the port cut then works on that.
    const Case cases[] = {
        {"https://ca.example.com:8443/acme", "ca.example.com",
         std::string(kWarn) + "Stripped path from hostname: ca.example.com:8443/acme → ca.example.com:8443\n" + kWarn +
             "Stripped port from hostname: ca.example.com:8443 → ca.example.com\n"},
        {"ca.example.com:", "ca.example.com",
         std::string(kWarn) + "Stripped port from hostname: ca.example.com: → ca.example.com\n"},
        {"http://ca.example.com", "ca.example.com", ""},
        // Only one scheme goes, and only the first.
        {"https://http://x", "http", std::string(kWarn) + "Stripped path from hostname: http://x → http:\n" + kWarn +
                                          "Stripped port from hostname: http: → http\n"},
        {"[2001:db8::1]:8443", "[2001:db8::1]:8443", ""},
        {"192.0.2.10:443", "192.0.2.10", std::string(kWarn) + "Stripped port from hostname: 192.0.2.10:443 → 192.0.2.10\n"},
        // A bare IPv6 address keeps its last group, which looks like a port.
        {"2001:db8::1", "2001:db8::1", ""},
        {"::1", "::1", ""},
        {"ca.example.com:https", "ca.example.com:https", ""},
        {"", "", ""},
        {" spaced name ", " spaced name ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string host;
        EXPECT_EQ(report_of(c.typed, host), c.warnings);
        EXPECT_EQ(host, c.host);
        // Without a stream the result must be the same; only the warnings fall away.
        EXPECT_EQ(normalize_hostname(c.typed, nullptr), c.host);
    }
}

// Sets or unsets HOME for one test and puts the old value back.
class HomeVariable {
public:
    explicit HomeVariable(const char* value) {
        // The value is copied because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value)
            ::setenv("HOME", value, 1);
        else
            ::unsetenv("HOME");
    }
    ~HomeVariable() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty when HOME was unset, which is not the same as HOME set to an empty string; the
    // destructor restores either state.
    std::optional<std::string> old_;
};

TEST(ResolveInstallPath, ExpandsTheHomeAndAnchorsRelativePaths) {
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* home;
        const char* typed;
        std::string resolved;
        std::string edited;  // the review screen's edit: relative texts stay
    };
    // "~other/ca" is no home reference here: only "~" alone or followed by "/" expands, so it is
    // treated as a relative name.
    const Case cases[] = {
        {"/home/op", "~", "/home/op", "/home/op"},
        {"/home/op", "~/ca", "/home/op/ca", "/home/op/ca"},
        {"/home/op", "/srv/ca", "/srv/ca", "/srv/ca"},
        {"/home/op", "ca", cwd + "/ca", "ca"},
        {"/home/op", "~other/ca", cwd + "/~other/ca", "~other/ca"},
        {nullptr, "~/ca", "/tmp/ca", "/tmp/ca"},
        {nullptr, "~", "/tmp", "/tmp"},
        // A HOME that is not UTF-8 counts as unset.
        {"/home/\xff", "~/ca", "/tmp/ca", "/tmp/ca"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Lives until the end of the iteration, so both calls below see this HOME.
        HomeVariable home(c.home);
        EXPECT_EQ(resolve_install_path(c.typed), c.resolved);
        EXPECT_EQ(resolve_edited_install_path(c.typed), c.edited);
    }
}

TEST(IsAcceptPhrase, OnlyTheEightBytesInAnyCase) {
    for (const char* yes : {"I ACCEPT", "i accept", "I Accept", "i AcCePt"}) EXPECT_TRUE(is_accept_phrase(yes)) << yes;
    // Most of these fail on length: the two with non-ASCII letters are nine bytes long, as such a
    // letter takes two bytes. "I\tACCEPT" has the right eight bytes and fails at the second.
    for (const char* no : {"I ACCEPT.", " I ACCEPT", "IACCEPT", "yes", "", "I  ACCEPT", "I\tACCEPT", "I ACCEP\xc5\xa2",
                           "\xc4\xb0 ACCEPT"})
        EXPECT_FALSE(is_accept_phrase(no)) << no;
}

TEST(HostAndBindChecks, RefuseWhatCannotReachTheServiceFiles) {
    for (const char* host : {"ca.example.com", "localhost", "ca.example.com.", "192.0.2.10", "2001:db8::1", "::1",
                             "xn--bcher-kva.example"})
        EXPECT_FALSE(host_name_problem(host)) << host;
    // The bracketed address is refused here even though normalize_hostname lets it through
    // unchanged. The line break would otherwise begin a new line in a file that holds the name.
    for (const char* host : {"", "ca example.com", "ca.example.com\nExecStart=/bin/sh", "[2001:db8::1]", "ca..example",
                             "-ca.example", "ca_1.example", "ca.example.com:8443", "a\"b", "\x7f"})
        EXPECT_TRUE(host_name_problem(host)) << host;
    // A tab would fail as a DNS name too; the message proves that the control-character check runs
    // first.
    EXPECT_EQ(*host_name_problem("a\tb"), "the host name holds a control character");
    EXPECT_EQ(*host_name_problem("[::1]"),
              "[::1] is not a DNS name or an IP address (write an IPv6 address without brackets)");

    for (const char* bind : {"0.0.0.0", "127.0.0.1", "::", "::1", "fe80::1"}) EXPECT_FALSE(bind_address_problem(bind)) << bind;
    // inet_pton wants all four decimal parts, so "1.2.3" is refused, and a trailing space or
    // newline is not skipped. A name such as "localhost" is valid as a host but not as a bind
    // address.
    for (const char* bind : {"", "localhost", "0.0.0.0 ", "1.2.3", "[::]", "0.0.0.0\n"})
        EXPECT_TRUE(bind_address_problem(bind)) << bind;
    EXPECT_EQ(*bind_address_problem("any"), "any is not an IPv4 or IPv6 address");
}

TEST(ExternalUrl, BracketsABareIPv6AddressAndAlwaysWritesThePort) {
    EXPECT_EQ(external_url("ca.example.com", 443), "https://ca.example.com:443");
    EXPECT_EQ(external_url("2001:db8::1", 6446), "https://[2001:db8::1]:6446");
    EXPECT_EQ(external_url("192.0.2.10", 0), "https://192.0.2.10:0");
    EXPECT_EQ(url_host("::1"), "[::1]");
    EXPECT_EQ(url_host("localhost"), "localhost");
}

}  // namespace
}  // namespace drelm::acme::setup
