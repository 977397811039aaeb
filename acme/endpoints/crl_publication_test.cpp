/*
 * Runs get_crl against scratch state directories and compares status, content type, body, the
 * stored CRL number and the cache record. CRLs built on demand are written to disk and read back
 * by tools outside this code base, so encoding and signature are not judged by the code that made
 * them. The CrlTest fixture supplies a root CA as files, and its tests cover name checks, caching,
 * numbering and entry rules. The CrlSources tests start from an empty state instead and vary where
 * the signing CA comes from. Throughout, a change to the revocation map must be followed by a
 * cache invalidation, or an earlier CRL may still be served.
 */
#include "acme/endpoints/crl_publication.hpp"

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/endpoints/testing/pki_test_support.hpp"
#include "acme/engine/testing/test_ca.hpp"
#include "acme/state/crl_number.hpp"
#include "acme/state/revocation.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "common/lockbox.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using testing::CachedPemSigner;
using testing::content_type;
using testing::hierarchy;
using testing::put;
using testing::run;
using testing::run_command;
using testing::ScratchDir;
using ::testing::StartsWith;

constexpr std::string_view kPassphrase = "crl test passphrase";

// What an independent reader (python3-cryptography) finds in a CRL, and whether openssl
// verifies it against the CA certificate.
struct ReadCrl {
    // The defaults stand for "nothing verified", so a CRL the Python reader cannot parse fails the
    // callers' checks.
    std::uint64_t number = 0;
    // Both times are Unix seconds, directly comparable with now_seconds().
    double this_update = 0;
    double next_update = 0;
    bool signature_valid = false;
    bool issuer_is_ca_subject = false;
    std::vector<std::pair<std::string, std::string>> revoked;  // serial (hex), reason
    bool openssl_verified = false;
    bool gnutls_verified = false;  // also when gnutls' certtool is not installed
};

// Writes both inputs to a scratch directory, has Python print the CRL's fields as one JSON object,
// then lets openssl and, where installed, certtool check the signature against the CA. A parse
// failure is reported as a test failure here and yields the default record.
ReadCrl read_crl(const std::string& der, const std::string& ca_pem) {
    ScratchDir dir;
    const std::string crl = dir.write("crl.der", der);
    const std::string ca = dir.write("ca.pem", ca_pem);
    // Standard error is not captured for this command, since a warning mixed into the output would
    // spoil the JSON. A revoked entry without a reason extension is printed as 'none', which keeps
    // it apart from an explicit "unspecified".
    const auto python = run_command(
        "python3 -c \"import sys, json\n"
        "from cryptography import x509\n"
        "crl = x509.load_der_x509_crl(open(sys.argv[1], 'rb').read())\n"
        "ca = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())\n"
        "def reason(r):\n"
        "    try: return r.extensions.get_extension_for_class(x509.CRLReason).value.reason.value\n"
        "    except x509.ExtensionNotFound: return 'none'\n"
        "print(json.dumps({'number': crl.extensions.get_extension_for_class(x509.CRLNumber).value.crl_number,\n"
        "  'this': crl.last_update_utc.timestamp(), 'next': crl.next_update_utc.timestamp(),\n"
        "  'valid': crl.is_signature_valid(ca.public_key()), 'issuer': crl.issuer == ca.subject,\n"
        "  'revoked': [[format(r.serial_number, 'x'), reason(r)] for r in crl]}))\" " +
        crl + " " + ca, base::testing::Stderr::Inherited);
    ReadCrl out;
    // With exceptions turned off, bad output gives a discarded value, which must be tested before
    // any field is read.
    auto json = nlohmann::json::parse(python.output, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << python.output;
    if (json.is_discarded()) return out;
    out.number = json["number"];
    out.this_update = json["this"];
    out.next_update = json["next"];
    out.signature_valid = json["valid"];
    out.issuer_is_ca_subject = json["issuer"];
    // Python's 'x' format gives lower-case hex without leading zeros, so a stored "0a1b" comes
    // back as "a1b". Expected serials have to be written that way.
    for (const auto& entry : json["revoked"]) out.revoked.emplace_back(entry[0], entry[1]);
    const auto verified = run_command("openssl crl -inform DER -noout -verify -CAfile " + ca + " -in " + crl);
    // Both the exit status and the text are required, so a run that succeeds without reporting a
    // verification does not count.
    out.openssl_verified = verified.ok() && verified.output.find("verify OK") != std::string::npos;
    // Starts as true so that a machine without certtool passes; where the tool exists, the result
    // below replaces it.
    out.gnutls_verified = true;
    if (run_command("command -v certtool").ok()) {
        // certtool is given PEM, so the DER file is converted first. A failed conversion also
        // counts as not verified.
        const auto pem = run_command("openssl crl -inform DER -in " + crl + " -out " + dir.path("crl.pem"));
        const auto checked =
            run_command("certtool --verify-crl --load-ca-certificate " + ca + " --infile " + dir.path("crl.pem"));
        out.gnutls_verified = pem.ok() && checked.ok() &&
                              checked.output.find("Verification output: Verified.") != std::string::npos;
    }
    return out;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A server state with a root CA on disk but none loaded and no lockbox passphrase, so an on-demand
// CRL has to be signed with the key files. No CRL file and no counter exist at the start, which is
// why the first CRL built gets number 1.
class CrlTest : public ::testing::Test {
protected:
    CrlTest() {
        state_.engine.settings.state_dir = dir_.path();
        put(dir_, "ca/root.crt", ca().certificate_pem);
        put(dir_, "ca/root.key", ca().private_key_pem.view());
    }
    static const core::cert::CaCreated& ca() { return hierarchy().root; }

    // Runs the coroutine to its end, so the reply, the cache and the counter file can be examined
    // as soon as this returns.
    http::Response get(std::string name) { return run(get_crl(state_, std::move(name))); }
    // Records the revocation directly, without a request to the revocation endpoint, and therefore
    // has to invalidate the CRL cache itself. Without that step the next request within 60 seconds
    // would get the CRL from before the revocation.
    void revoke(std::string serial, std::uint8_t reason) {
        auto& map = state_.engine.revocations.value;
        ASSERT_TRUE(state::add_revocation(map, {serial, {}, base::UtcTime::now(), reason}, state_.engine.settings.state_dir));
        engine::invalidate_crl_cache(state_.engine);
    }
    std::string crl_number_file() { return dir_.read_text("ca/crl-number"); }

    // Declared before state_, so the directory is removed only after the state that refers to it
    // is gone.
    ScratchDir dir_;
    EndpointState state_;
};

TEST_F(CrlTest, NamesAreCheckedAndTheCaDirectorysFilesServedByContent) {
    // Neither sample needs to be a real CRL: a file is served as it stands, and only its first
    // five bytes decide the content type.
    const std::string der("\x30\x03\x02\x01\x01", 5);
    const std::string pem = "-----BEGIN X509 CRL-----\nMAMCAQE=\n-----END X509 CRL-----\n";
    put(dir_, "ca/crl.der", der);
    put(dir_, "ca/crl.pem", pem);
    put(dir_, "ca/root.crl", pem);
    put(dir_, "ca/issuing.crl", der);
    // Four dashes are one short of the "-----" that marks PEM, so this file is served with the DER
    // type.
    put(dir_, "ca/short.crl", "----");
    // This file and the next two sit beside the CRLs but must not be served. Their names fail the
    // extension rule, so the answer is the same whether or not they exist.
    put(dir_, "ca/issuing.key", "secret");
    put(dir_, "ca/config.json", "{}");
    put(dir_, "ca/crl-number", "5");
    // A directory passes the existence check but cannot be read as a file, which leads to the 500
    // reply without depending on file permissions or on the user running the test.
    fs::create_directory(dir_ / "ca/unreadable.crl");
    struct Case {
        std::string name;
        std::uint16_t status;
        std::string type;
        std::string body;
    };
    const std::string text = "text/plain; charset=utf-8";
    // The names also fix the order of the checks. "..crl" ends in ".crl" but holds "..", so it
    // gets 400 before the extension is considered. "CRL.DER" gets 404 because names are compared
    // case-sensitively.
    const Case cases[] = {
        {"crl.der", 200, "application/pkix-crl", der},
        {"crl.pem", 200, "application/x-pem-file", pem},
        {"root.crl", 200, "application/x-pem-file", pem},
        {"issuing.crl", 200, "application/pkix-crl", der},
        {"short.crl", 200, "application/pkix-crl", "----"},
        {"issuing.key", 404, text, "CRL not found"},
        {"config.json", 404, text, "CRL not found"},
        {"crl-number", 404, text, "CRL not found"},
        {"CRL.DER", 404, text, "CRL not found"},
        {"crl.der.bak", 404, text, "CRL not found"},
        {"..crl", 400, text, "Invalid filename"},
        {"..", 400, text, "Invalid filename"},
        {"a\\b.crl", 400, text, "Invalid filename"},
        {"a/b.crl", 400, text, "Invalid filename"},
        {"unreadable.crl", 500, text, "Failed to read CRL: cannot read: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response reply = get(c.name);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(content_type(reply), c.type);
        EXPECT_EQ(reply.body, c.body);
    }
    // Without a state directory nothing is served, whatever the name.
    state_.engine.settings.state_dir.reset();
    // The name check precedes the check for a state directory, so the 400 cases stay 400. The
    // others, even the unreadable one, become 404.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response reply = get(c.name);
        EXPECT_EQ(reply.status, c.status == 400 ? 400 : 404);
        EXPECT_EQ(reply.body, c.status == 400 ? "Invalid filename" : "CRL not available");
    }
    state_.engine.settings.state_dir = dir_.path();

    // A missing file of the two fixed names is not built on demand; with an external CA no CRL is.
    fs::remove(dir_ / "ca/crl.der");
    EXPECT_EQ(get("crl.der").body, "CRL not found");
    // The external signer only rules out building a CRL. A file already in the directory is found
    // earlier in the handler, so "crl.pem" is still served below.
    state_.engine.signer = std::make_shared<CachedPemSigner>(ca().certificate_pem);
    const http::Response external = get("missing.crl");
    EXPECT_EQ(external.status, 404);
    EXPECT_EQ(external.body, "CRL distribution is managed by the external CA");
    EXPECT_EQ(get("crl.pem").body, pem);
    // No request in this test got as far as a build, so the counter keeps the value written at the
    // start.
    EXPECT_EQ(crl_number_file(), "5");
}

TEST_F(CrlTest, OnDemandCrlsAreNumberedFromTheCounterCachedAndRebuiltAfterEachRevocation) {
    const double before = now_seconds();
    const http::Response first = get("missing.crl");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(content_type(first), "application/pkix-crl");
    ReadCrl read = read_crl(first.body, ca().certificate_pem);
    EXPECT_EQ(read.number, 1u);
    EXPECT_TRUE(read.signature_valid);
    EXPECT_TRUE(read.openssl_verified);
    EXPECT_TRUE(read.gnutls_verified);
    EXPECT_TRUE(read.issuer_is_ca_subject);
    EXPECT_TRUE(read.revoked.empty());
    // CRL times are whole seconds. If the test starts at 100.7, thisUpdate may read 100, which is
    // below the start but within the bound of 99. The upper bound allows a second as well.
    EXPECT_GE(read.this_update, std::floor(before) - 1);
    EXPECT_LE(read.this_update, now_seconds() + 1);
    // Seven days are 7 * 86400 = 604800 seconds; the tolerance of one covers rounding.
    EXPECT_NEAR(read.next_update - read.this_update, 604800, 1);
    EXPECT_EQ(crl_number_file(), "1");

    // One record serves every ".crl" name for 60 seconds.
    EXPECT_EQ(get("missing.crl").body, first.body);
    // The bare extension is a valid name: it ends in ".crl" and holds neither ".." nor a
    // separator.
    EXPECT_EQ(get(".crl").body, first.body);
    // Still 1, so the repeated requests were answered from the cache and took no number.
    EXPECT_EQ(crl_number_file(), "1");

    // Grows with each revocation, because every CRL built is complete and lists the earlier
    // serials again.
    std::vector<std::pair<std::string, std::string>> listed;
    const struct {
        std::string serial;
        std::uint8_t reason;
        std::string listed_reason;
    } revocations[] = {{"7e3a9c0d1f", 1, "keyCompromise"}, {"0a1b", 6, "certificateHold"}};
    std::uint64_t number = 1;
    for (const auto& r : revocations) {
        SCOPED_TRACE(r.serial);
        // Makes the cached record stale at once, so the request below builds a new CRL although
        // far less than 60 seconds have passed. The two rounds produce numbers 2 and 3.
        revoke(r.serial, r.reason);
        const http::Response after = get("missing.crl");
        ASSERT_EQ(after.status, 200) << after.body;
        read = read_crl(after.body, ca().certificate_pem);
        EXPECT_EQ(read.number, ++number);
        EXPECT_TRUE(read.openssl_verified);
        EXPECT_TRUE(read.gnutls_verified);
        EXPECT_EQ(crl_number_file(), std::to_string(number));
        // Drops one leading zero to match the reader's hex form: "0a1b" is expected as "a1b". A
        // serial with two leading zeros would need more than this.
        listed.emplace_back(r.serial.starts_with('0') ? r.serial.substr(1) : r.serial, r.listed_reason);
        auto found = read.revoked;
        // Both lists are sorted, since the order of entries within the CRL is not under test.
        std::sort(found.begin(), found.end());
        auto expected = listed;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
        // The rebuilt CRL replaces the cached one for other names too, not just for the name that
        // caused the build.
        EXPECT_EQ(get("other.crl").body, after.body);
    }
}

TEST_F(CrlTest, ListedEntriesFollowTheSerialAndReasonRules) {
    auto& map = state_.engine.revocations.value;
    const base::UtcTime at = base::UtcTime::now();
    const struct {
        std::string serial;
        std::uint8_t reason;
    } stored[] = {{"abc", 0}, {"0A1B", 9}, {"10", 10}, {"11", 8}, {"12", 7}, {"13", 200}, {"", 1}, {"not-hex", 1}};
    // Put straight into the map, so that odd serials and reasons reach the CRL builder as they
    // are. No invalidation is needed, as nothing has been requested and the cache is empty.
    for (const auto& r : stored) map.emplace(r.serial, state::RevokedCertificate{r.serial, {}, at, r.reason});

    state::testing::LogCapture log;
    const http::Response reply = get("ca.crl");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto listed = read_crl(reply.body, ca().certificate_pem).revoked;
    std::sort(listed.begin(), listed.end());
    // Reasons 9 and 10 keep their meaning, while 7, 8 and 200 are listed as "unspecified". Reason
    // 8, removeFromCRL, belongs in delta CRLs only, and 7 is unassigned. "0A1B" is read back as
    // "a1b".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"10", "aACompromise"}, {"11", "unspecified"}, {"12", "unspecified"},
        {"13", "unspecified"},  {"a1b", "privilegeWithdrawn"}, {"abc", "unspecified"}};
    EXPECT_EQ(listed, expected);
    // Eight records were stored and six are listed. The empty serial and "not-hex" are left out
    // with one warning each, and they do not make the whole CRL fail.
    EXPECT_EQ(log.count_starting(Level::Warn, kCrlLogTarget, "Revocation left out of the CRL"), 2u);
}

TEST_F(CrlTest, AnExpiredRecordIsRebuiltAndAFailedBuildLeavesTheCacheAsItWas) {
    const http::Response first = get("missing.crl");
    ASSERT_EQ(first.status, 200);
    auto& cache = state_.engine.crl_cache;
    // Stores the first CRL again as if it had been built exactly 60 seconds ago. The handler
    // serves a record only while its age is below the lifetime, so one of exactly that age has
    // already expired. The current generation is passed because a record from an older one is not
    // kept.
    const auto aged = [&](std::uint64_t number) {
        cache.put({base::Bytes(base::as_bytes(first.body).begin(), base::as_bytes(first.body).end()), number,
                   std::chrono::steady_clock::now() - kCrlCacheLifetime},
                  cache.generation());
    };
    aged(1);
    const http::Response rebuilt = get("missing.crl");
    // The body alone shows a new build; the number read next shows that it came from the counter,
    // which went from 1 to 2.
    EXPECT_NE(rebuilt.body, first.body);
    EXPECT_EQ(read_crl(rebuilt.body, ca().certificate_pem).number, 2u);

    // A damaged counter: the error names the file, nothing is renumbered and the old record is
    // neither served nor replaced.
    aged(2);
    // The counter is read after the signing key is obtained and before the CRL is built, so this
    // failure ends the request without a signature.
    put(dir_, "ca/crl-number", "two");
    const http::Response failed = get("missing.crl");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(content_type(failed), "text/plain; charset=utf-8");
    EXPECT_EQ(failed.body, fmt::format("Failed to generate CRL: CRL number error: CRL number file {} is damaged: it does "
                                       "not hold a decimal number",
                                       state::crl_number_path(dir_.path()).native()));
    EXPECT_EQ(crl_number_file(), "two");
    // The handler returns its 500 before it reaches the cache update, so the expired record is
    // still there, unchanged.
    EXPECT_EQ(std::string(base::as_text(cache.get()->der)), first.body);
}

// Stops a request between copying the revocation entries and building the CRL, adds a revocation
// in that gap, then lets the build go on. The order of the steps is what creates the overlap, so
// none of them can be moved.
TEST_F(CrlTest, ACrlBuiltWhileARevocationLandedIsServedOnceButNotKept) {
    boost::asio::io_context context;
    boost::asio::thread_pool pool(1);
    state_.engine.blocking = pool.get_executor();
    // The pool's one thread is held until the revocation is in.
    std::promise<void> release;
    // Posted before the request starts, so it occupies the only thread and the CRL build has to
    // queue behind it.
    boost::asio::post(pool, [held = release.get_future().share()] { held.wait(); });

    std::optional<http::Response> during;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { during.emplace(co_await get_crl(state_, "missing.crl")); },
        boost::asio::detached);
    context.poll();  // the request has taken the entries and waits for the pool
    ASSERT_FALSE(during);
    {
        // The lock is free although the request is unfinished, since the handler holds its shared
        // lock only while copying the entries. Were it held across the build, this would fail.
        auto guard = state_.engine.revocations.lock.try_lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(state::add_revocation(state_.engine.revocations.value, {"0c", {}, base::UtcTime::now(), 1},
                                          state_.engine.settings.state_dir));
    }
    // Moves the cache's generation past the one the waiting request has noted, so the record it
    // offers later is turned away.
    engine::invalidate_crl_cache(state_.engine);
    release.set_value();
    // Returns once the coroutine has finished, so the reply is in place for the checks that
    // follow.
    context.run();

    ASSERT_TRUE(during);
    ASSERT_EQ(during->status, 200) << during->body;
    // The entries were copied before the revocation was added, so this reply does not list it.
    EXPECT_TRUE(read_crl(during->body, ca().certificate_pem).revoked.empty());
    const http::Response next = get("missing.crl");
    const ReadCrl read = read_crl(next.body, ca().certificate_pem);
    // Number 2 shows that this request built its own CRL; a cached reply would have carried number
    // 1. The stored serial "0c" is read back as "c".
    EXPECT_EQ(read.number, 2u);
    EXPECT_EQ(read.revoked, (std::vector<std::pair<std::string, std::string>>{{"c", "keyCompromise"}}));
}

// The CA a build signs with when the server holds none, and the texts of the builds that fail.
TEST(CrlSources, TheLockboxsCaThenTheFilesAndTheFailureTexts) {
    const auto& ca = hierarchy().root;
    // Creates a lockbox under the test passphrase with the root's private key in it. The handle
    // closes when the lambda ends, so the request opens the file anew. A failed ASSERT leaves only
    // the lambda, and the case then goes on to fail at its reply.
    const auto lockbox_with_key = [&](const ScratchDir& dir) {
        auto lockbox = common::Lockbox::open(dir / "keystore.db", kPassphrase);
        ASSERT_TRUE(lockbox);
        ASSERT_TRUE(lockbox->store_key("root-ca", base::as_bytes(ca.private_key_pem.view()), std::nullopt, "CA key"));
    };
    struct Case {
        std::string name;
        std::function<void(const ScratchDir&, EndpointState&)> lay_out;
        std::string failure;  // empty: a CRL of `ca`
    };
    const std::vector<Case> cases = {
        {"the lockbox's key, on the blocking pool",
         [&](const ScratchDir& d, EndpointState& s) {
             // Only the certificate is on disk, without a key file, so a CRL that verifies must
             // have been signed with the lockbox's key.
             put(d, "ca/root.crt", ca.certificate_pem);
             lockbox_with_key(d);
             s.engine.settings.lockbox_passphrase = base::SecretString(kPassphrase);
         },
         ""},
        {"a wrong passphrase is not sidestepped by the key file",
         [&](const ScratchDir& d, EndpointState& s) {
             put(d, "ca/root.crt", ca.certificate_pem);
             // This key file could sign the CRL by itself. The expected failure shows that an
             // error from the lockbox ends the search and does not lead on to the files.
             put(d, "ca/root.key", ca.private_key_pem.view());
             lockbox_with_key(d);
             s.engine.settings.lockbox_passphrase = base::SecretString("not the passphrase");
         },
         "Failed to generate CRL: Lockbox error: Internal error: Failed to open lockbox: Wrong passphrase"},
        {"the key files of the CA id's directory",
         [&](const ScratchDir& d, EndpointState& s) {
             // With this CA id the key files are looked for in "lab", yet the number is still kept
             // in "ca/crl-number", as the check after the request shows.
             s.engine.settings.ca_id = "lab";
             put(d, "lab/ca.crt", ca.certificate_pem);
             put(d, "lab/ca.key", ca.private_key_pem.view());
         },
         ""},
        {"no CA anywhere",
         [](const ScratchDir&, EndpointState& s) { s.engine.settings.ca_id = "default"; },
         "Failed to generate CRL: CA load error: Internal error: No CA found in state directory: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        EndpointState state;
        state.engine.settings.state_dir = dir.path();
        // Each case has its own single-thread pool, which gives the blocking work a thread
        // distinct from the one that runs the request.
        boost::asio::thread_pool pool(1);
        state.engine.blocking = pool.get_executor();
        c.lay_out(dir, state);
        // The threads the CA loaders log from: the pool's, never the one serving the request.
        std::mutex mutex;
        std::set<std::thread::id> loader_threads;
        // The sink notes the thread of each line that carries the loaders' log target and ignores
        // the rest. It takes the mutex because lines may arrive from the pool's thread as well as
        // from this one.
        base::log::configure(base::log::Settings{base::log::Filter(Level::Info), false, [&](std::string_view line) {
                                                     if (line.find("drelm_acme::server::issuance") == std::string_view::npos) return;
                                                     std::lock_guard lock(mutex);
                                                     loader_threads.insert(std::this_thread::get_id());
                                                 }});
        const http::Response reply = run(get_crl(state, "missing.crl"));
        // The sink refers to the mutex and the set of this iteration, so it has to be replaced
        // before they go out of scope. Doing it ahead of the assertions covers an early return
        // from ASSERT_EQ too.
        base::log::configure(base::log::Settings{});
        // A successful load must have logged something, or the next check would pass on an empty
        // set. A failing case may log nothing.
        EXPECT_TRUE(!c.failure.empty() || !loader_threads.empty());
        EXPECT_FALSE(loader_threads.contains(std::this_thread::get_id()));
        if (c.failure.empty()) {
            ASSERT_EQ(reply.status, 200) << reply.body;
            const ReadCrl read = read_crl(reply.body, ca.certificate_pem);
            EXPECT_TRUE(read.openssl_verified);
            EXPECT_EQ(read.number, 1u);
            EXPECT_EQ(dir.read_text("ca/crl-number"), "1");
        } else {
            EXPECT_EQ(reply.status, 500);
            // Compared by prefix, which leaves open whatever follows, such as the text after "No
            // CA found in state directory: ".
            EXPECT_THAT(reply.body, StartsWith(c.failure));
            EXPECT_FALSE(state.engine.crl_cache.get());
            // The CA is loaded before the counter is advanced, so a failed load uses up no number
            // and creates no counter file.
            EXPECT_FALSE(fs::exists(state::crl_number_path(dir.path())));
        }
    }
}

// A signing backend that can only sign and has no key pair to give away. Building a CRL asks for
// the key pair first, so the request fails there and sign() is not called.
class OutsideKey final : public core::cert::ExternalSigningBackend {
public:
    core::algo::AlgorithmId algorithm() const override { return core::algo::AlgorithmId::EcdsaP256; }
    base::Result<base::Bytes, core::algo::CoreError> sign(base::ByteView) const override {
        return base::Err(core::algo::CoreError::invalid_key("not reached"));
    }
    std::string name() const override { return "outside key"; }
};

// The CA the server loaded at start-up signs without touching the lockbox or the key files.
TEST(CrlSources, TheServersLoadedCaSignsAndOneWithoutAKeyToHandOutFails) {
    for (core::algo::AlgorithmId algorithm : {core::algo::AlgorithmId::EcdsaP384, core::algo::AlgorithmId::MlDsa65}) {
        SCOPED_TRACE(core::algo::variant_name(algorithm));
        const auto& ca = engine::testing::shared_ca(algorithm);
        // Left without lockbox, certificate or key files, so a 200 reply can only come from the CA
        // held in memory.
        ScratchDir dir;
        EndpointState state;
        state.engine.settings.state_dir = dir.path();
        state.engine.cached_ca = engine::testing::loaded_copy(ca);
        const http::Response reply = run(get_crl(state, "missing.crl"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const base::Bytes der(base::as_bytes(reply.body).begin(), base::as_bytes(reply.body).end());
        if (algorithm == core::algo::AlgorithmId::MlDsa65) {
            // The ML-DSA CRL is checked against the CA's public key by this helper, while the
            // ECDSA one goes through read_crl and openssl.
            const auto answers = core::cert::testing::oracle_verify({{der, ca.authority.certificate().spki_der}});
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_TRUE(answers[0].ok) << answers[0].error;
        } else {
            EXPECT_TRUE(read_crl(reply.body, ca.certificate_pem).openssl_verified);
        }
    }

    ScratchDir dir;
    EndpointState state;
    state.engine.settings.state_dir = dir.path();
    auto authority = core::cert::CertificateAuthority::with_signer(
        core::cert::CaKind::Root, hierarchy().root.certificate_der,
        core::cert::CaSigner::external(std::make_shared<OutsideKey>()), 1);
    // The loaded CA is chosen even though its key cannot be had. Its error is returned as it is; a
    // second attempt with the empty directory would have given a "CA load error" text instead.
    state.engine.cached_ca = state::LoadedCa{std::move(authority).value(), hierarchy().root.certificate_der, {}};
    const http::Response reply = run(get_crl(state, "missing.crl"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body,
              "Failed to generate CRL: Failed to get signing key: Invalid key: Cannot extract KeyPair from external "
              "signer \u2014 use sign() instead");
}

}  // namespace
}  // namespace drelm::acme::endpoints
