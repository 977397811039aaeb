/*
 * Exercises the certificate, CA overview and status handlers on a scratch directory and an engine
 * filled by each test. Certificates come from openssl_certificate, and the PEM texts in the
 * answers are compared with what was stored or written. The fixture starts without a state
 * directory; a test that wants files calls use_state_dir and may then add or remove files between
 * requests, since the handlers read them afresh. Bundle files get fixed modification times, so the
 * order and the cap of the list do not depend on how fast the test runs.
 */
#include "acme/admin/certificate_views.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "acme/admin/status_views.hpp"
#include "acme/admin/testing/admin_fixture.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "certinspect/colour.hpp"

namespace drelm::acme::admin {
namespace {

using nlohmann::json;
using testing::openssl_certificate;
using testing::run;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "drelm_acme::server::admin";
// A name no text should run or render as markup.
const std::string kHostileSubject = "/CN=<img src=x onerror=alert(1)>\"/O=b\xc3\xbc<script>";

class CertificateViewsTest : public testing::AdminFixture {
protected:
    // Names the directory of the second root file: tests write it as default/ca.crt.
    CertificateViewsTest() { engine_.settings.ca_id = "default"; }

    // Separate from the constructor so that a test can first see the answers of the store alone.
    // dir_ belongs to the fixture, so the files live as long as the test.
    void use_state_dir() { engine_.settings.state_dir = dir_.path(); }

    // Makes the parent directories first, so a test can name a nested file without preparing its
    // path.
    void put_file(const fs::path& relative, std::string_view text) {
        fs::create_directories((dir_.path() / relative).parent_path());
        base::testing::write_text(dir_.path() / relative, text);
    }

    // The chain text is "CHAIN " and the id, no PEM, which shows that the detail view passes the
    // stored chain on unchanged. With with_metadata false the bundle has no summary, although its
    // certificate is readable.
    void store(const std::string& id, const std::string& pem, bool with_metadata = true) {
        state::PersistentCertBundle bundle{pem, "CHAIN " + id, std::nullopt};
        if (with_metadata) bundle.metadata = state::extract_certificate_metadata(pem);
        ASSERT_TRUE(engine_.certificates.value->store(id, std::move(bundle)));
    }

    // A bundle file as the file store writes them, modified at `mtime` (Unix seconds).
    void put_bundle_file(const fs::path& relative, const std::string& pem, std::int64_t mtime) {
        put_file(relative, json{{"certificate_pem", pem}, {"chain_pem", ""}}.dump());
        const fs::path path = dir_.path() / relative;
        // Access and modification time are both set; the list sorts by the second, and files
        // written within one test would otherwise be too close in time to give a fixed order.
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    json list() { return body_of(run(admin_list_certificates(context()))); }

    static std::vector<std::string> ids_of(const json& list) {
        std::vector<std::string> ids;
        for (const json& item : list["certificates"]) ids.push_back(item["id"].get<std::string>());
        return ids;
    }

    base::testing::ScratchDir dir_{"drelm-admin-certs"};
};

// The ids are checked byte by byte, so the pairs matter: C2 A0 passes while C2 80 and C2 9F do
// not. The id with a NUL in it needs its length of 3 given, as a plain literal would end at "a"
// and be accepted.
TEST(CertificateIdTest, RefusesPathsPercentAndControlCharacters) {
    for (const std::string_view good : {"ca-root", "tls-server", "a.b", "3f2a-uuid", "b\xc3\xbc", "x y", "\xc2\xa0"})
        EXPECT_TRUE(validate_certificate_id(good)) << good;
    for (const std::string_view bad : std::vector<std::string_view>{"", "..", "a..b", "a/b", "/", "a\\b", "%2F", "a%", "a\tb", std::string_view("a\0b", 3),
                                       "\x1f", "\x7f", "a\xc2\x80", "\xc2\x9f"})
        EXPECT_FALSE(validate_certificate_id(bad)) << bad;
}

// Keys stand before and after the certificates and a junk line between them; the result must equal
// the two certificates joined, each with one line feed at its end.
TEST(CertificateBlocksTest, KeepsOnlyCertificateBlocks) {
    const auto& a = openssl_certificate("/CN=a");
    const auto& b = openssl_certificate("/CN=b");
    EXPECT_EQ(certificate_blocks(a.private_key_pem + a.certificate_pem + "junk\n" + b.certificate_pem + a.private_key_pem),
              a.certificate_pem + b.certificate_pem);
    EXPECT_EQ(certificate_blocks(a.private_key_pem), "");
    EXPECT_EQ(certificate_blocks("-----BEGIN CERTIFICATE-----\nAAAA"), "") << "a block without its end";
}

TEST_F(CertificateViewsTest, ListHasStoreEntriesThenRootThenTlsThenNewestFilesWithoutRepeats) {
    // In the subject "/" parts the fields, so the common name ends at the quote before "/O=" and
    // the script text belongs to the organisation.
    const auto& hostile = openssl_certificate(kHostileSubject, "DNS:x.example,DNS:y.example");
    const auto& other = openssl_certificate("/CN=other");
    store("stored-1", hostile.certificate_pem);
    // Without a summary this entry cannot be listed; its id is missing from both lists below.
    store("no-summary", other.certificate_pem, false);
    json only_store = list();
    EXPECT_EQ(ids_of(only_store), std::vector<std::string>{"stored-1"}) << "no state directory: the store alone";
    const json item = only_store["certificates"][0];
    EXPECT_EQ(item.dump().find("\"algorithm\""), 1u) << "members in byte order";
    EXPECT_EQ(item["source"], "acme");
    EXPECT_EQ(item["subject_cn"], "<img src=x onerror=alert(1)>\"");
    EXPECT_EQ(item["san_dns"], json({"x.example", "y.example"}));
    EXPECT_EQ(item["fingerprint"].get<std::string>().size(), 64u);
    EXPECT_EQ(item.size(), 10u);

    use_state_dir();
    put_file("ca/root.crt", openssl_certificate("/CN=Root").certificate_pem);
    put_file("default/ca.crt", openssl_certificate("/CN=Second root").certificate_pem);
    put_file("tls/server.crt", openssl_certificate("/CN=tls").certificate_pem);
    put_bundle_file("certificates/st/or/stored-1.json", hostile.certificate_pem, 1'000);  // the store listed it
    put_bundle_file("certificates/ol/de/older.json", other.certificate_pem, 2'000);
    put_bundle_file("certificates/ne/we/deep/er/newer.json", other.certificate_pem, 3'000);
    // This file and the next are newer than the rest, yet neither counts as a bundle file: the
    // extension must be in small letters and have a name before it.
    put_bundle_file("certificates/x.JSON", other.certificate_pem, 4'000);
    put_bundle_file("certificates/.json", other.certificate_pem, 4'000);
    put_file("certificates/broken.json", "{not json");
    const json full = list();
    // stored-1 comes once, from the store; newer, at 3'000, stands before older, at 2'000, and the
    // broken file is passed over.
    EXPECT_EQ(ids_of(full), (std::vector<std::string>{"stored-1", "ca-root", "tls-server", "newer", "older"}));
    EXPECT_EQ(full["total"], 5);
    EXPECT_EQ(full["certificates"][1]["subject_cn"], "Root");
    EXPECT_EQ(full["certificates"][1]["source"], "ca");
    EXPECT_EQ(full["certificates"][2]["source"], "tls");
    EXPECT_EQ(full["certificates"][3]["source"], "issued");
}

TEST_F(CertificateViewsTest, OnlyTheNewestTwoHundredBundleFilesAreReadAndAStoredIdStillCounts) {
    use_state_dir();
    const std::string pem = openssl_certificate("/CN=many").certificate_pem;
    // Times run from 10'000 for b000 to 10'200 for b200, one second apart, so b200 is the newest
    // and only b000 falls outside the 200.
    for (int i = 0; i < 201; ++i) put_bundle_file(fmt::format("certificates/b{:03}.json", i), pem, 10'000 + i);
    {
        state::testing::LogCapture log;
        const json listed = list();
        EXPECT_EQ(listed["total"], 200);
        const auto ids = ids_of(listed);
        EXPECT_EQ(ids.front(), "b200");
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "b000"), 0) << "the oldest is left out";
        EXPECT_TRUE(log.has(base::log::Level::Info, kTarget, "Admin cert listing capped at 200 of 201 on-disk certificates"));
    }
    // The newest file's id is in the store: it is listed once, from the store, and the file still
    // takes its place among the 200, so the oldest stays out.
    store("b200", pem);
    // One entry from the store and the files b199 to b001 make 1 + 199 = 200; b000 does not move
    // up into the place of b200.
    const auto ids = ids_of(list());
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "b200"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "b000"), 0);

    // Leaves exactly 200 files, the largest number that is not capped.
    fs::remove(dir_.path() / "certificates/b000.json");
    state::testing::LogCapture quiet;
    list();
    EXPECT_EQ(quiet.count_starting(base::log::Level::Info, kTarget, "Admin cert listing capped"), 0u) << "200 files: no line";
}

TEST_F(CertificateViewsTest, DetailFromTheStoreWithDaysLeftCountedWhenAnswered) {
    unix_now_ = http::unix_seconds_now();  // the certificate's validity starts now
    const auto& certificate = openssl_certificate("/CN=days", "DNS:d.example", 30);
    store("s-1", certificate.certificate_pem);
    // The stored summary froze its days at issue; the answer counts them from not_after now.
    const json fresh = body_of(run(admin_get_certificate(context(), "s-1")));
    EXPECT_EQ(fresh["source"], "acme");
    EXPECT_EQ(fresh["certificate_pem"], certificate.certificate_pem);
    EXPECT_EQ(fresh["chain_pem"], "CHAIN s-1");
    const json metadata = fresh["metadata"];
    EXPECT_EQ(metadata.size(), 19u);
    EXPECT_TRUE(metadata["issued_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(fresh.dump().find("\"certificate_pem\""), 1u);
    const std::int64_t stored_days = metadata["days_remaining"];
    // At least 29 and not exactly 30, since part of the first day may have passed when the days
    // are counted.
    EXPECT_GE(stored_days, 29);

    unix_now_ += 40 * 86'400;  // 40 days on: expired
    // The end lies 10 days back, and the answer stops at 0 instead of going to -10.
    EXPECT_EQ(body_of(run(admin_get_certificate(context(), "s-1")))["metadata"]["days_remaining"], 0);
    // Takes back 30 of the 40 days.
    unix_now_ -= 40 * 86'400 - 10 * 86'400;  // 10 days on
    EXPECT_EQ(body_of(run(admin_get_certificate(context(), "s-1")))["metadata"]["days_remaining"], stored_days - 10);

    // The certificate could be read, but the detail of a stored entry shows only the summary kept
    // with it.
    store("bare", certificate.certificate_pem, false);
    EXPECT_TRUE(body_of(run(admin_get_certificate(context(), "bare")))["metadata"].is_null());
}

TEST_F(CertificateViewsTest, DetailFromFilesSendsCertificatesOnly) {
    use_state_dir();
    const auto& root = openssl_certificate("/CN=Root");
    const auto& second = openssl_certificate("/CN=Second root");
    const auto& tls = openssl_certificate("/CN=tls.example");
    const auto& combined = openssl_certificate("/CN=combined");
    put_file("ca/root.crt", root.certificate_pem);
    put_file("default/ca.crt", second.certificate_pem);
    put_file("tls/server.crt", tls.private_key_pem + tls.certificate_pem);
    put_file("certs/both.crt", root.certificate_pem);
    put_file("certs/both.pem", second.certificate_pem);
    put_file("certs/combined.pem", combined.private_key_pem + combined.certificate_pem);
    // Valid UTF-8 without a certificate: found, with an empty PEM and null metadata.
    put_file("certs/junk.crt", "not a certificate");
    // The bytes FF and FE never occur in UTF-8, so this file is refused when read and answers like
    // a missing one.
    put_file("certs/der.crt", std::string("\x30\x82\x01\xff\xfe", 5));
    store("stored", combined.certificate_pem);
    put_file("certs/stored.crt", root.certificate_pem);

    const auto detail = [&](const std::string& id) { return run(admin_get_certificate(context(), id)); };
    json root_detail = body_of(detail("ca-root"));
    // The metadata is compared with itself, so this pins the other members; the subject is checked
    // on its own afterwards.
    EXPECT_EQ(root_detail, json({{"certificate_pem", root.certificate_pem}, {"chain_pem", ""}, {"id", "ca-root"},
                                 {"metadata", root_detail["metadata"]}, {"source", "ca"}}));
    EXPECT_EQ(root_detail["metadata"]["subject_cn"], "Root");

    json tls_detail = body_of(detail("tls-server"));
    EXPECT_EQ(tls_detail["certificate_pem"], tls.certificate_pem) << "the key in the file is not sent";
    EXPECT_EQ(tls_detail["chain_pem"], "");
    EXPECT_EQ(tls_detail["source"], "tls");
    put_file("tls/server-chain.crt", root.private_key_pem + root.certificate_pem);
    EXPECT_EQ(body_of(detail("tls-server"))["chain_pem"], root.certificate_pem);

    EXPECT_EQ(body_of(detail("both"))["metadata"]["subject_cn"], "Root") << ".crt before .pem";
    const json combined_detail = body_of(detail("combined"));
    EXPECT_EQ(combined_detail["certificate_pem"], combined.certificate_pem);
    EXPECT_EQ(combined_detail.dump().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(combined_detail["source"], "issued");
    const json junk = body_of(detail("junk"));
    EXPECT_EQ(junk["certificate_pem"], "");
    EXPECT_TRUE(junk["metadata"].is_null());
    EXPECT_EQ(body_of(detail("stored"))["source"], "acme") << "the store wins over a file of that name";

    for (const std::string id : {"der", "missing"}) {
        const auto reply = detail(id);
        EXPECT_EQ(reply.status, 404) << id;
        EXPECT_EQ(reply.body, json({{"error", "Certificate not found"}, {"id", id}}).dump());
    }
    // Refused before any lookup, hence 400; the ids above pass the check and end in 404.
    for (const std::string id : {"..", "../ca/root", "a%2Fb", "a\tb"}) {
        const auto reply = detail(id);
        EXPECT_EQ(reply.status, 400) << id;
        EXPECT_EQ(reply.body, R"({"error":"Invalid certificate ID"})");
    }
    engine_.settings.state_dir.reset();
    EXPECT_EQ(detail("ca-root").status, 404) << "without a state directory nothing is found in files";
}

TEST_F(CertificateViewsTest, TextReportCarriesColourAndItsFailuresArePlainText) {
    certinspect::force_terminal_colour(true);
    use_state_dir();
    const auto& hostile = openssl_certificate(kHostileSubject);
    store("s-1", hostile.certificate_pem);
    // The report is made from the first block, here the key: it decodes as PEM but is no
    // certificate, so the expected error lacks the "Failed to parse PEM" part.
    put_file("certs/key-first.pem", hostile.private_key_pem + hostile.certificate_pem);
    // The markers are right but "!" is outside the base64 alphabet, so decoding the block fails.
    put_file("certs/bad-base64.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");

    const auto report = run(admin_certificate_text(context(), "s-1"));
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(report.body.find("\x1b["), std::string::npos) << "the report keeps its colour sequences";
    EXPECT_NE(report.body.find("\x1b[0m"), std::string::npos);
    EXPECT_NE(report.body.find("Certificate Summary"), std::string::npos);

    struct Case {
        std::string id;
        int status;
        // Only the start is compared, as the reason that follows is worded by the parser.
        std::string body_start;
    };
    for (const Case& c : std::vector<Case>{
             {"..", 400, "Invalid certificate ID"},
             {"a\x01", 400, "Invalid certificate ID"},
             {"missing", 404, "Certificate not found: missing"},
             {"key-first", 500, "Error: Failed to parse certificate: "},
             {"bad-base64", 500, "Error: Failed to parse certificate: Failed to parse PEM: "},
         }) {
        const auto reply = run(admin_certificate_text(context(), c.id));
        EXPECT_EQ(reply.status, c.status) << c.id;
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8") << c.id;
        EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.id << ": " << reply.body;
        // The 404 text ends with the id, so here the body must match in full.
        if (c.status == 404) {
            EXPECT_EQ(reply.body, c.body_start);
        }
    }
    certinspect::force_terminal_colour(std::nullopt);
}

TEST_F(CertificateViewsTest, CaOverviewFollowsTheFilesOfTheStateDirectory) {
    const auto& root = openssl_certificate("/CN=Root CA");
    const auto& issuing = openssl_certificate("/CN=Issuing CA");
    // Asks anew on each call, so every check sees the files as they are at that moment. This
    // handler is not a coroutine, so run is not needed.
    const auto overview = [&] { return body_of(admin_ca_overview(context())); };

    json none = overview();
    EXPECT_EQ(none, json({{"ca_id", "default"}, {"ca_type", "Unknown"}, {"has_issuing", false}, {"root_cert", nullptr},
                          {"serial_counter", 0}, {"signing_cert", nullptr}}));

    use_state_dir();
    put_file("default/ca.crt", issuing.certificate_pem);
    EXPECT_EQ(overview()["root_cert"]["subject_cn"], "Issuing CA") << "<ca_id>/ca.crt stands in for ca/root.crt";
    put_file("ca/root.crt", root.certificate_pem);
    json rooted = overview();
    EXPECT_EQ(rooted["ca_type"], "Root CA (self-signed)");
    EXPECT_EQ(rooted["signing_cert"], rooted["root_cert"]);
    EXPECT_EQ(rooted["root_cert"]["subject_cn"], "Root CA");
    EXPECT_EQ(rooted["root_cert"].size(), 16u);
    EXPECT_EQ(rooted["has_issuing"], false);

    put_file("ca/issuing.crt", "not a certificate");
    EXPECT_EQ(overview()["ca_type"], "Root CA (self-signed)") << "an unreadable issuing file with a root";
    // With both roots gone only the unreadable issuing file is left: its presence alone sets
    // ca_type, while has_issuing and signing_cert need a certificate that can be read.
    fs::rename(dir_.path() / "ca/root.crt", dir_.path() / "root.saved");
    fs::remove(dir_.path() / "default/ca.crt");
    json broken = overview();
    EXPECT_EQ(broken["ca_type"], "Issuing CA (3-tier)");
    EXPECT_TRUE(broken["signing_cert"].is_null());
    EXPECT_EQ(broken["has_issuing"], false);
    fs::rename(dir_.path() / "root.saved", dir_.path() / "ca/root.crt");
    put_file("ca/issuing.crt", issuing.certificate_pem);
    json tiered = overview();
    EXPECT_EQ(tiered["ca_type"], "Issuing CA (3-tier)");
    EXPECT_EQ(tiered["has_issuing"], true);
    EXPECT_EQ(tiered["signing_cert"]["subject_cn"], "Issuing CA");
    EXPECT_EQ(tiered["root_cert"]["subject_cn"], "Root CA");

    // first goes to ca/config.json, second to default/config.json.
    struct Counter {
        std::string first;
        std::string second;
        json expected;
    };
    // The first file wins when its counter is a whole number not below zero; -1 and 1.5 fall
    // through to the 7 of the second. With neither usable the counter is 0. The last case, 2^64 -
    // 1, must survive without rounding or turning negative.
    for (const Counter& c : std::vector<Counter>{
             {R"({"serial_counter": 42})", R"({"serial_counter": 7})", 42},
             {R"({"serial_counter": -1})", R"({"serial_counter": 7})", 7},
             {R"({"serial_counter": 1.5})", R"({"serial_counter": 7})", 7},
             {R"({"serial_counter": "9"})", "not json", 0},
             {"[1]", R"({"serial_counter": 18446744073709551615})", 18446744073709551615ull},
         }) {
        put_file("ca/config.json", c.first);
        put_file("default/config.json", c.second);
        EXPECT_EQ(overview()["serial_counter"], c.expected) << c.first << " / " << c.second;
    }
}

TEST_F(CertificateViewsTest, StatusCountsTheStoresAndReportsTheConfiguration) {
    engine_.settings.external_url = "https://ca.example/";
    engine_.settings.caa_identities = std::vector<std::string>{"ca.example"};
    engine_.settings.dns_server = "192.0.2.53:53";
    auth_.admin_token = std::string(64, 'c');
    store("s-1", openssl_certificate("/CN=one").certificate_pem);
    const auto reply = run(admin_status(context()));
    const json status = body_of(reply);
    EXPECT_EQ(json::parse(reply.body).dump(), reply.body);
    EXPECT_EQ(status["name"], "drelm-acme");
    EXPECT_EQ(status["uptime"], "running");
    EXPECT_FALSE(status.contains("status"));
    EXPECT_EQ(status["external_url"], "https://ca.example/");
    // The store in use at this point keeps no files, so the count on disk is null, not 0.
    EXPECT_EQ(status["stats"], json({{"accounts", 0}, {"certificates_cached", 1}, {"certificates_on_disk", nullptr}, {"orders", 0}}));
    EXPECT_EQ(status["config"], json({{"admin_auth", true},
                                      {"aia_base_url", nullptr},
                                      {"allow_wildcards", false},
                                      {"auto_validate", false},
                                      {"ca_id", "default"},
                                      {"caa_identities", {"ca.example"}},
                                      {"cdp_url", nullptr},
                                      {"dns_server", "192.0.2.53:53"},
                                      {"external_account_required", false},
                                      {"lockbox_encrypted", false},
                                      {"terms_of_service", nullptr},
                                      {"tls_enabled", false}}));

    auto opened = state::FileCertStore::open(dir_.path() / "certificates");
    ASSERT_TRUE(opened);
    // Replaces the whole store, s-1 included, so the count is 2 and not 3. No state directory is
    // set, so the number comes from the store itself.
    engine_.certificates.value = std::move(opened).value();
    store("f-1", openssl_certificate("/CN=one").certificate_pem);
    store("f-2", openssl_certificate("/CN=other").certificate_pem);
    EXPECT_EQ(body_of(run(admin_status(context())))["stats"]["certificates_on_disk"], 2);
}

}  // namespace
}  // namespace drelm::acme::admin
