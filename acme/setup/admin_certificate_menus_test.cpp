/*
 * Drives the admin certificate dialogs through a pseudo-terminal with scripted keystrokes and
 * checks the screen, the files and the generated bundles. AdminRun supplies a scratch installation
 * and catches the credential box; install_ca or write_records then fills the installation before
 * manage or create runs. Generated bundles are opened with outside tools, so the tests need
 * openssl, python3 with its cryptography package, certutil and pk12util. The lockbox passphrase is
 * set through the environment and has to match the one install_ca used.
 */
#include "acme/setup/admin_certificate_menus.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/admin_records.hpp"
#include "acme/setup/testing/pty_session.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/file.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/cert/authority.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;
namespace cert = core::cert;
using base::testing::run_command;
using base::testing::shell_quote;
using core::algo::AlgorithmId;
using nlohmann::json;

// The escape sequence a terminal sends for the Down key; each one moves a menu's selection by one
// entry.
constexpr const char* kDown = "\x1b[B";
constexpr std::string_view kPassphrase = "correct horse battery staple";

// The ASSERT macros return from the function they stand in, so a failure here ends this helper and
// marks the test as failed, but the caller runs on.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::write_file_atomically(path, base::as_bytes(text)));
}

// Removes colour and style sequences such as "\x1b[1;32m", so text can be compared without its
// styling.
std::string without_styles(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The menus on a pseudo-terminal into which `keys` were typed, for an installation in a scratch
// directory; the credential box is caught instead of going to the controlling terminal.
struct AdminRun {
    base::testing::ScratchDir dir;
    testing::Session session;
    testing::Questions screen;
    std::string credentials;
    AdminMenuScreen view;
    InstallationInfo installation;

    // Everything is typed in advance, so `keys` must hold the answers in the order the dialog
    // asks. The final \x04 is Ctrl-D, the terminal's end-of-input key, placed after the last
    // scripted answer.
    explicit AdminRun(std::string keys) : session(keys + "\x04") {
        installation.path = dir / "opt";
        fs::create_directories(installation.path);
        view.out = screen.stream();
        // The lambda keeps `this`, so an AdminRun must stay where it was built and not be copied
        // or moved.
        view.show_credentials = [this](std::string_view text) -> base::Result<void, std::string> {
            credentials += text;
            return base::Ok{};
        };
    }
    // Looks up installation.path at each call, so tests may point a run at another directory after
    // building it.
    fs::path at(std::string_view relative) const { return installation.path / relative; }
    WizardResult manage() { return manage_admin_certificates(installation, session.prompter, view); }
    WizardResult create() { return create_admin_certificate_interactive(installation.path, session.prompter, view); }
};

// A CA of `algorithm`, made once per algorithm and tier count.
const cert::CaCreated& test_ca(AlgorithmId algorithm, bool issuing) {
    // Making a key, above all an RSA one, is slow, hence the cache. References into a std::map
    // stay valid when more entries are added, so returning one is fine.
    static std::map<std::pair<AlgorithmId, bool>, cert::CaCreated> made;
    if (auto found = made.find({algorithm, issuing}); found != made.end()) return found->second;
    auto root = cert::init_root(cert::CaParams::root("Example Root CA", algorithm));
    EXPECT_TRUE(root) << root.error().to_string();
    cert::CaCreated ca = std::move(*root);
    if (issuing) {
        // The intermediate is signed by the root made just above; only the intermediate is kept,
        // and the root goes out of scope.
        auto intermediate =
            cert::init_intermediate(cert::CaParams::intermediate("Example Issuing CA", algorithm), ca.authority);
        EXPECT_TRUE(intermediate) << intermediate.error().to_string();
        ca = std::move(*intermediate);
    }
    return made.emplace(std::make_pair(algorithm, issuing), std::move(ca)).first->second;
}

// The CA files as the setup leaves them: a three-tier installation keeps its issuing CA's key in
// the lockbox; an older two-tier one its root key in a file.
void install_ca(const AdminRun& run, AlgorithmId algorithm, std::string_view algorithm_name, bool lockbox) {
    // `lockbox` also selects the tier: true means an issuing CA with its key in the lockbox, false
    // a root with its key in a file.
    const cert::CaCreated& ca = test_ca(algorithm, lockbox);
    const std::string tier = lockbox ? "issuing" : "root";
    write(run.at("ca/" + tier + ".crt"), ca.certificate_pem);
    write(run.at("ca/" + tier + ".der"), base::as_text(ca.certificate_der));
    // The name is written as given and not derived from `algorithm`, which lets a test store a
    // name that does not fit the key.
    write(run.at(lockbox ? "ca/issuing-config.json" : "ca/config.json"),
          json{{"algorithm", algorithm_name}, {"type", tier}}.dump());
    if (!lockbox) {
        write(run.at("ca/root.key"), ca.private_key_pem.view());
        return;
    }
    auto box = state::open_lockbox(run.installation.path, kPassphrase);
    ASSERT_TRUE(box) << box.error().to_string();
    ASSERT_TRUE(box->store_key(common::kLockboxIssuingCaKey, base::as_bytes(ca.private_key_pem.view()), std::nullopt,
                               std::nullopt));
}

// The only admin record and bundle in admin/admins.
struct Generated {
    fs::path pfx;
    json record;
    std::string record_text;
};
// Expects at most one bundle and one record: with more, the last one the directory yields would
// win. If there is no record, `record` stays null.
Generated only_generated(const AdminRun& run) {
    Generated out;
    for (const auto& entry : fs::directory_iterator(run.at("admin/admins"))) {
        if (entry.path().extension() == ".pfx") out.pfx = entry.path();
        if (entry.path().extension() == ".json") {
            out.record_text = base::read_file(entry.path()).value();
            out.record = json::parse(out.record_text);
        }
    }
    return out;
}

// Finds the label in the unstyled box, skips the spaces after it and takes the text up to the next
// space. This works because neither secret contains a space. A missing label gives an empty
// string, which the callers' checks then catch.
std::string credential(const std::string& box, std::string_view label) {
    const std::string plain = without_styles(box);
    const std::size_t at = plain.find(label);
    if (at == std::string::npos) return {};
    const std::size_t start = plain.find_first_not_of(' ', at + label.size());
    return plain.substr(start, plain.find(' ', start) - start);
}

TEST(CreateAdminCertificate, ThreeTierLockboxGivesAPfxThatIndependentReadersOpen) {
    // New; name, organization, Admin, 365 days; the acknowledgement's answer does not matter.
    AdminRun run(std::string(kDown) + "\nAlice Example\nExample Org\n\n\nn\n");
    // Must come before manage(), which looks for the CA files as soon as create starts.
    install_ca(run, AlgorithmId::EcdsaP256, "ecdsa-p256", true);
    ::setenv("DRELM_LOCKBOX_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
    const WizardResult result = run.manage();
    ASSERT_TRUE(result) << result.error() << run.screen.text();

    const Generated made = only_generated(run);
    ASSERT_FALSE(made.pfx.empty());
    EXPECT_TRUE(made.pfx.filename().string().starts_with("aliceexample_")) << made.pfx;
    // The word struct is required, because stat is the name of a function as well.
    struct stat info {};
    ASSERT_EQ(::stat(made.pfx.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one of
    // those would fail the check too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The lines are compared as one run of text, which also proves their order and that nothing
    // was printed between them.
    const std::string shown = run.screen.text();
    EXPECT_NE(shown.find("  Generating admin certificate...\n  Loading CA key from encrypted lockbox...\n"
                         "  \x1b[32m✓\x1b[0m Admin certificate generated\n       \x1b[2m→\x1b[0m " +
                         made.pfx.string() + "\n\n"),
              std::string::npos)
        << shown;
    const std::string password = credential(run.credentials, "PFX Password:");
    const std::string recovery = credential(run.credentials, "Recovery Code:");
    ASSERT_EQ(password.size(), 16u) << run.credentials;
    // Four characters, a dash and four more make nine.
    ASSERT_EQ(recovery.size(), 9u);
    const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 62; ++i) r += "═";
        return r;
    }();
    // The expected box is built from the secrets just read, so this checks the frame and the
    // spacing around them.
    EXPECT_EQ(without_styles(run.credentials),
              "  ╔" + rule + "╗\n  ║    ⚠️  SAVE THESE CREDENTIALS NOW - SHOWN ONLY ONCE!  ⚠️      ║\n  ╠" + rule +
                  "╣\n  ║  PFX Password:    " + password + "                  ║\n  ║  Recovery Code:   " + recovery +
                  "               ║\n  ╚" + rule + "╝\n");
    // The secrets are on the terminal only: not on the screen, not in the record.
    EXPECT_EQ(shown.find(password), std::string::npos);
    // The raw text of the record is searched, so the password would be found under any key.
    EXPECT_EQ(made.record_text.find(password), std::string::npos);
    EXPECT_NE(run.session.questions.text().find("I have saved the password and recovery code [y/N] "),
              std::string::npos);

    // OpenSSL (legacy algorithms) and python3-cryptography read the bundle with the password.
    const std::string pfx = shell_quote(made.pfx.string());
    // The -clcerts option leaves out the CA certificate, so x509 reads the admin's own. The status
    // of a shell pipeline is that of its last command, here x509.
    const auto openssl = run_command("openssl pkcs12 -legacy -in " + pfx + " -passin pass:" + password +
                                     " -nokeys -clcerts | openssl x509 -noout -subject -serial -issuer");
    ASSERT_TRUE(openssl.ok()) << openssl.output;
    EXPECT_NE(openssl.output.find("subject=O = Example Org, CN = Alice Example"), std::string::npos) << openssl.output;
    EXPECT_NE(openssl.output.find("issuer=CN = Example Issuing CA"), std::string::npos) << openssl.output;
    const auto python = run_command(
        "python3 -c 'import sys; from cryptography.hazmat.primitives.serialization import pkcs12; "
        "b = pkcs12.load_pkcs12(open(sys.argv[1], \"rb\").read(), sys.argv[2].encode()); "
        "print(b.cert.certificate.subject.rfc4514_string(), format(b.cert.certificate.serial_number, \"x\"), "
        "len(b.additional_certs), b.key is not None)' " +
        pfx + " " + password);
    ASSERT_TRUE(python.ok()) << python.output;
    // The record keeps whole bytes of hex; Python prints the number without leading zeros.
    std::string serial = made.record["serial"].get<std::string>();
    // For "0a3f" this removes one character and leaves "a3f". For "00" no other digit is found,
    // and the limit of size minus one keeps a single "0".
    serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size() - 1));
    // The name appears reversed compared with the openssl output, because RFC 4514 text starts
    // from the last component. The 1 counts the CA certificate in the bundle, and True says that
    // the private key is there.
    EXPECT_EQ(python.output, "CN=Alice Example,O=Example Org " + serial + " 1 True\n");

    // NSS imports it into a certificate database, as a browser would.
    const std::string nss = shell_quote("sql:" + (run.dir / "nss").string());
    fs::create_directories(run.dir / "nss");
    // The import needs a database, so certutil creates an empty one first. Success is judged by
    // the message pk12util prints.
    const auto imported = run_command("certutil -N -d " + nss + " --empty-password && pk12util -i " + pfx + " -d " +
                                      nss + " -W " + password);
    EXPECT_NE(imported.output.find("PKCS12 IMPORT SUCCESSFUL"), std::string::npos) << imported.output;

    // The record: these keys, in the stored form; hashes of the secrets, never the secrets.
    std::vector<std::string> keys;
    for (const auto& [key, value] : made.record.items()) keys.push_back(key);
    // The JSON library keeps object keys sorted, so the expected list is alphabetical whatever the
    // order of writing.
    EXPECT_EQ(keys, (std::vector<std::string>{"access_level", "cn", "created", "expires_at", "org", "password_hash",
                                              "recovery_code_hash", "renewal_after", "revoked", "serial"}));
    EXPECT_EQ(made.record["access_level"], "Admin");
    EXPECT_EQ(made.record["cn"], "Alice Example");
    EXPECT_EQ(made.record["org"], "Example Org");
    EXPECT_EQ(made.record["revoked"], false);
    EXPECT_TRUE(made.record["password_hash"].get<std::string>().starts_with("$argon2id$"));
    // Encoding the parsed record again must give the same bytes, which pins the layout of the file
    // and not only its content.
    EXPECT_EQ(made.record_text, encode_admin_record(made.record));
    EXPECT_TRUE(fs::exists(fs::path(made.pfx).replace_extension(".json")));
}

// Runs create directly on two-tier installations whose key lies in a file, changing the stored
// algorithm name and the real key separately.
TEST(CreateAdminCertificate, TheStoredAlgorithmNameDecidesHowTheKeyIsRead) {
    struct Case {
        const char* name;
        AlgorithmId key;
        bool loads;
    };
    const Case cases[] = {
        {"rsa3072", AlgorithmId::Rsa3072, true},        // as the setup writes it
        {"RSA-3072", AlgorithmId::Rsa3072, true},       // as a PKCS#12 import records it
        {"ecdsa-p384", AlgorithmId::EcdsaP384, true},
        {"mystery", AlgorithmId::EcdsaP256, true},      // unknown names are P-256 ...
        {"mystery", AlgorithmId::Rsa3072, false},       // ... which an RSA key is not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty organization, Viewer, 30 days.
        AdminRun run(std::string("Bob\n\n") + kDown + kDown + "\n30\nn\n");
        // The key's real algorithm and the name in the configuration are passed apart; in the last
        // case they disagree on purpose.
        install_ca(run, c.key, c.name, false);
        const WizardResult result = run.create();
        if (!c.loads) {
            ASSERT_FALSE(result);
            // rfind with position 0 can match at the start only, so this is a test for a prefix.
            EXPECT_EQ(result.error().rfind("Failed to load CA key: ", 0), 0u) << result.error();
            // Shows that a key that fails to load leaves no admin directory behind.
            EXPECT_FALSE(fs::exists(run.at("admin/admins")));
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        const Generated made = only_generated(run);
        // An empty answer for the organization is stored as null and not as an empty string.
        EXPECT_EQ(made.record["org"], nullptr);
        EXPECT_EQ(made.record["access_level"], "Viewer");
        const std::string password = credential(run.credentials, "PFX Password:");
        const auto openssl = run_command("openssl pkcs12 -legacy -in " + shell_quote(made.pfx.string()) +
                                         " -passin pass:" + password +
                                         " -nokeys -clcerts | openssl x509 -noout -subject -text");
        ASSERT_TRUE(openssl.ok()) << openssl.output;
        EXPECT_NE(openssl.output.find("subject=CN = Bob\n"), std::string::npos) << openssl.output;
        // The signature algorithm printed by openssl comes from the CA key, so it shows which kind
        // of key was really used.
        EXPECT_NE(openssl.output.find(c.key == AlgorithmId::EcdsaP256 ? "ecdsa-with-SHA256"
                                      : c.key == AlgorithmId::EcdsaP384 ? "ecdsa-with-SHA384"
                                                                        : "sha384WithRSAEncryption"),
                  std::string::npos)
            << openssl.output;
        // Some time has passed since the certificate was made, so at most 30 days remain; the
        // lower bound leaves a whole day for a slow run.
        const std::int64_t left = made.record["expires_at"].get<std::int64_t>() - base::UtcTime::now().unix_seconds();
        EXPECT_GT(left, 29 * 86400);
        EXPECT_LE(left, 30 * 86400);
    }
}

TEST(CreateAdminCertificate, MissingCaMaterialIsReportedWithoutAQuestion) {
    {
        // A certificate alone is not enough: without keystore.db or a key file the dialog stops at
        // its first check. Only presence counts there, so the file may hold any text.
        AdminRun run("");
        write(run.at("ca/root.crt"), "certificate");
        ASSERT_TRUE(run.create());
        EXPECT_TRUE(run.screen.text().ends_with("  \x1b[31m✗\x1b[0m CA not available\n"
                                                "  Cannot generate admin certificates without CA.\n"))
            << run.screen.text();
        EXPECT_EQ(run.session.questions.text(), "");
    }
    {
        AdminRun run("");
        // keystore.db gets past the first check, and the missing ".der" file then triggers the
        // second. The empty keystore is not opened, since that happens only after the questions.
        write(run.at("keystore.db"), "");
        write(run.at("ca/issuing.crt"), "certificate");
        write(run.at("ca/issuing-config.json"), "{}");
        ASSERT_TRUE(run.create());
        EXPECT_TRUE(run.screen.text().ends_with("  \x1b[31m✗\x1b[0m CA files not found\n")) << run.screen.text();
        // An empty question stream proves that both checks run before the first prompt.
        EXPECT_EQ(run.session.questions.text(), "");
    }
}

// Records as the setup and earlier generations leave them: the SuperAdmin's, Alice's and Bob's.
void write_records(const AdminRun& run) {
    AdminCertBundle bundle;
    // The revoke test reads these two bytes back to show that the bundle file was left untouched.
    bundle.pfx = {0x30, 0x00};
    bundle.password_hash = "$argon2id$password";
    bundle.recovery_code_hash = "$argon2id$recovery";
    bundle.expires_at = 1798761600;  // 2027-01-01
    // 1767225600 is 2026-01-01 in UTC, 365 days before the expiry above. The revoke test builds
    // Alice's file name from the same number, so the two must change together.
    const base::UtcTime created = base::UtcTime::from_unix(1767225600);
    bundle.serial_hex = "01";
    write(superadmin_record_path(run.installation.path), encode_admin_record(superadmin_record("Example Org", bundle, created)));
    // The status screen looks for this file, while the expiry date it prints comes from the record
    // written above.
    write(superadmin_pfx_path(run.installation.path), "pfx");
    const fs::path admins = admin_records_dir(run.installation.path);
    fs::create_directories(admins);
    // Counts up from 0x0a and is written with two hex digits, so Alice gets "0a" and Bob "0b".
    int serial = 0x0a;
    for (const char* cn : {"Alice", "Bob"}) {
        bundle.serial_hex = fmt::format("{:02x}", serial++);
        const std::string stem = admin_file_stem(cn, created);
        ASSERT_TRUE(write_admin_files(admins / (stem + ".pfx"), admins / (stem + ".json"), bundle.pfx,
                                      admin_record(cn, std::nullopt, AccessLevel::Operator, bundle, created)));
    }
    // The directory now holds a file that is no record, and neither the count nor the list may
    // include it.
    write(admins / "notes.txt", "not a record");
}

TEST(ManageAdminCertificates, StatusCountsRecordsAndListShowsThem) {
    AdminRun run("\n");  // List
    write_records(run);
    ASSERT_TRUE(run.manage()) << run.screen.text();
    // The whole screen is compared, so this also fixes the blank lines, the order of the records
    // and the second heading that list prints after the status.
    EXPECT_EQ(run.screen.text(),
              "\n\x1b[1;36mAdmin Certificate Management\x1b[0m\n\x1b[36m════════════════════════════\x1b[0m\n\n"
              "  \x1b[32m✓\x1b[0m SuperAdmin certificate exists\n"
              "       \x1b[2m→\x1b[0m Expires: 2027-01-01\n"
              "  \x1b[2m•\x1b[0m 2 Admin certificates\n\n"
              "\n\x1b[1;36mAdmin Certificates\x1b[0m\n\x1b[36m══════════════════\x1b[0m\n\n"
              "  \x1b[1;33m★\x1b[0m \x1b[1mDRELM SuperAdmin\x1b[0m (SuperAdmin)\n       Serial: 01\n"
              "       Expires: 2027-01-01\n\n"
              "  \x1b[32m✓\x1b[0m \x1b[1mAlice\x1b[0m (Operator)\n       Serial: 0a\n       Expires: 2027-01-01\n\n"
              "  \x1b[32m✓\x1b[0m \x1b[1mBob\x1b[0m (Operator)\n       Serial: 0b\n       Expires: 2027-01-01\n\n");

    // An installation with no files at all must still show its status and list, both ending in
    // success.
    AdminRun empty("\n");
    ASSERT_TRUE(empty.manage());
    EXPECT_TRUE(empty.screen.text().ends_with(
        "  \x1b[33m⚠\x1b[0m SuperAdmin certificate not found\n"
        "       \x1b[2m→\x1b[0m Run installer to generate SuperAdmin cert\n"
        "  \x1b[2m•\x1b[0m 0 Admin certificates\n\n"
        "\n\x1b[1;36mAdmin Certificates\x1b[0m\n\x1b[36m══════════════════\x1b[0m\n\n"
        "  No admin certificates found.\n\n"))
        << empty.screen.text();
}

TEST(ManageAdminCertificates, RevokeMarksOnlyTheRecordAndIsNotOfferedAgain) {
    // Two steps down from the first entry select Revoke Admin.
    const std::string revoke = std::string(kDown) + kDown + "\n";
    // Declared outside the blocks so that the installation moved into it survives the first run
    // and serves the later ones.
    base::testing::ScratchDir keep;
    fs::path installation;
    {
        AdminRun run(revoke + "\ny\n");  // the first active record, confirmed
        write_records(run);
        // Rebuilds the path from name and creation time as write_records did, so the record can be
        // read before and after.
        const fs::path alice = admin_records_dir(run.installation.path) /
                               (admin_file_stem("Alice", base::UtcTime::from_unix(1767225600)) + ".json");
        const json before = json::parse(base::read_file(alice).value());
        ASSERT_TRUE(run.manage()) << run.screen.text();
        const std::string shown = run.screen.text();
        EXPECT_NE(shown.find("\n  \x1b[33m⚠\x1b[0m You are about to revoke: Alice\n  Serial: 0a\n\n"), std::string::npos)
            << shown;
        EXPECT_TRUE(shown.ends_with("\n  \x1b[32m✓\x1b[0m Certificate revoked: Alice\n"
                                    "       \x1b[2m→\x1b[0m This certificate can no longer be used for admin access\n"));
        json after = json::parse(base::read_file(alice).value());
        EXPECT_EQ(after["revoked"], true);
        EXPECT_TRUE(after["revoked_at"].is_string());
        // Undoing the two expected changes must give back the earlier record, which proves that no
        // other field was altered.
        after.erase("revoked_at");
        after["revoked"] = false;
        EXPECT_EQ(after, before);
        // The length is given because the text contains a null byte, where a plain C string would
        // end.
        EXPECT_EQ(base::read_file(fs::path(alice).replace_extension(".pfx")).value(), std::string("\x30\x00", 2));
        // Moves the installation out of this run's scratch directory, which goes away with the run
        // at the end of the block.
        fs::rename(run.installation.path, keep / "opt");
        installation = keep / "opt";
    }
    {
        // Listed as revoked, still counted.
        AdminRun run("\n");
        // Replaces the empty directory made by the constructor; manage() reads the path when
        // called, so this has to come first.
        run.installation.path = installation;
        ASSERT_TRUE(run.manage());
        const std::string shown = run.screen.text();
        // The count stays at two, because it goes by files and revoking removes none.
        EXPECT_NE(shown.find("  \x1b[2m•\x1b[0m 2 Admin certificates\n"), std::string::npos);
        EXPECT_NE(shown.find("  \x1b[31m✗\x1b[0m \x1b[1mAlice\x1b[0m (Operator)\n       Serial: 0a\n"
                             "       Expires: 2027-01-01\n       \x1b[1;31mREVOKED\x1b[0m\n\n"),
                  std::string::npos)
            << shown;
    }
    {
        // Only Bob is offered now; declining changes nothing.
        AdminRun run(revoke + "\n\n");
        // The first Enter after the menu choice takes Bob, now the first entry, and the second
        // accepts the confirmation's default of no.
        run.installation.path = installation;
        ASSERT_TRUE(run.manage());
        const std::string asked = run.session.questions.text();
        // The menu entries go to the question stream, so that is where the offered names are
        // looked for.
        EXPECT_NE(asked.find("Bob (0b)"), std::string::npos) << asked;
        EXPECT_EQ(asked.find("Alice (0a)"), std::string::npos);
        EXPECT_TRUE(run.screen.text().ends_with("  Revocation cancelled.\n"));
        // After the refusal, Alice from the first run must be the only revoked record.
        for (const AdminRecordSummary& record : list_admin_records(admin_records_dir(installation)))
            EXPECT_EQ(record.revoked, record.cn == "Alice") << record.cn;
    }
    {
        // Back returns without a further line.
        AdminRun run(std::string("\x1b[A") + "\n");
        // The Up key on the first entry wraps round to the last one, Back.
        run.installation.path = installation;
        ASSERT_TRUE(run.manage());
        // The text ends with the count line and the blank line of the status, so choosing Back
        // printed nothing more.
        EXPECT_TRUE(run.screen.text().ends_with(" Admin certificates\n\n"));
    }
}

}  // namespace
}  // namespace drelm::acme::setup
