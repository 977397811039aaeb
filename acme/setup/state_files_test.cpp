/*
 * Checks the state files mostly byte for byte, since key order, indentation and the missing final
 * line end are part of their format. Tests of builders compare returned text or JSON directly,
 * while tests of writers use a scratch directory and read the file back. Writes are asserted
 * before the file is read, because the read result is dereferenced without a check of its own.
 */
#include "acme/setup/state_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

// The nanoseconds use all nine digits, so a timestamp that lost precision on its way into a record
// would fail the comparisons.
const base::UtcTime kCreated = base::UtcTime::from_unix(1740824130, 123456789);  // 2025-03-01T10:15:30.123456789Z

TEST(StateFiles, AcmeConfigHasSortedKeysTwoSpacesAndNoLineEnd) {
    base::testing::ScratchDir dir;
    const auto path = dir / "acme-config.json";
    ASSERT_TRUE(write_state_json(path, acme_config_json("0.0.0.0", "ca.example.com", 443, "/opt/drelm-acme")));
    EXPECT_EQ(*base::read_file(path),
              "{\n  \"bind\": \"0.0.0.0\",\n  \"external_url\": \"https://ca.example.com:443\",\n  \"port\": 443,\n"
              "  \"state_dir\": \"/opt/drelm-acme\"\n}");
    // Replaced whole, not appended to.
    ASSERT_TRUE(write_state_json(path, acme_config_json("::", "2001:db8::1", 6446, "/s")));
    // This text is shorter than the first one, so a file that was not truncated would still show
    // the old tail. The IPv6 host gets brackets in the URL, which keep its colons apart from the
    // port, while "bind" holds the bare address.
    EXPECT_EQ(*base::read_file(path),
              "{\n  \"bind\": \"::\",\n  \"external_url\": \"https://[2001:db8::1]:6446\",\n  \"port\": 6446,\n"
              "  \"state_dir\": \"/s\"\n}");
    // Missing directories are not created: fopen fails and the error comes back as a result.
    EXPECT_FALSE(write_state_json(dir / "absent" / "x.json", acme_config_json("", "", 0, "")));
}

TEST(StateFiles, TierRecordsWriteEmptyListsAndTheParentOnlyWhenGiven) {
    CaTierConfig root{.type = "root", .cn = "Example Root CA", .algorithm = "ml-dsa-65-p256",
                      .organization = "Example", .organizational_units = {}, .domain_components = {},
                      .fips_mode = false, .parent = std::nullopt, .path_length_constraint = 1,
                      .serial_counter = 1, .created = kCreated};
    // Empty vectors must come out as [] rather than null or a missing key, and no "parent" may
    // appear between "ou" and "path_length_constraint".
    EXPECT_EQ(state_json_text(ca_tier_config_json(root)),
              "{\n  \"algorithm\": \"ml-dsa-65-p256\",\n  \"cn\": \"Example Root CA\",\n"
              "  \"created\": \"2025-03-01T10:15:30.123456789+00:00\",\n  \"dc\": [],\n  \"fips_mode\": false,\n"
              "  \"lockbox\": true,\n  \"o\": \"Example\",\n  \"ou\": [],\n  \"path_length_constraint\": 1,\n"
              "  \"serial_counter\": 1,\n  \"type\": \"root\"\n}");
    // Starts as a copy of the root tier, so only the fields set below differ.
    CaTierConfig issuing = root;
    issuing.type = "issuing";
    issuing.parent = "root";
    issuing.domain_components = {"example", "com"};
    issuing.organizational_units = {"IT"};
    // A whole second this time: the expected text has no fraction at all, not ".000".
    issuing.created = base::UtcTime::from_unix(1740824130);
    const auto json = ca_tier_config_json(issuing);
    EXPECT_EQ(json["parent"], "root");
    EXPECT_EQ(json["dc"], nlohmann::json::array({"example", "com"}));
    EXPECT_EQ(json["created"], "2025-03-01T10:15:30+00:00");
}

TEST(StateFiles, CaConfigVariants) {
    WindowsBridgeSettings windows;
    windows.hostname = "ca01.corp.example";
    windows.username = "CORP\\svc";
    // Set only so that the search for "secret" further down has something to find if the password
    // ever reached the record.
    windows.password = "secret";
    windows.ca_name = "CORP-CA";
    const std::string bridge = state_json_text(windows_bridge_config_json(windows, kCreated));
    // The port, the template and use_https were not set above, so this also pins the defaults of
    // WindowsBridgeSettings: 5986, "WebServer" and true. The backslash in the user name is doubled
    // once by JSON and again by the C++ literal.
    EXPECT_EQ(bridge,
              "{\n  \"created\": \"2025-03-01T10:15:30.123456789+00:00\",\n  \"type\": \"windows_bridge\",\n"
              "  \"windows_ca\": {\n    \"ca_name\": \"CORP-CA\",\n    \"hostname\": \"ca01.corp.example\",\n"
              "    \"port\": 5986,\n    \"template\": \"WebServer\",\n    \"use_https\": true,\n"
              "    \"username\": \"CORP\\\\svc\"\n  }\n}");
    EXPECT_EQ(bridge.find("secret"), std::string::npos);

    const auto pending = pending_subordinate_config_json("Example Issuing CA", CaAlgorithm::Rsa4096, true,
                                                         "/root/drelm-acme.csr", "https://ca.example.com:6446", kCreated);
    EXPECT_EQ(pending["type"], "pending_subordinate");
    EXPECT_EQ(pending["algorithm"], "rsa4096");
    EXPECT_EQ(pending["external_url"], "https://ca.example.com:6446");
    // The count catches a key that is added or dropped without this test being adjusted, which the
    // single lookups above would miss.
    EXPECT_EQ(pending.size(), 7u);

    const auto imported = imported_ca_config_json({.source = "/tmp/ca.pfx", .algorithm = "ECDSA P-256",
                                                   .cn = "Example Issuing CA", .organization = "Example",
                                                   .chain_certs = 2, .imported = kCreated});
    EXPECT_EQ(state_json_text(imported),
              "{\n  \"algorithm\": \"ECDSA P-256\",\n  \"chain_certs\": 2,\n  \"cn\": \"Example Issuing CA\",\n"
              "  \"imported\": \"2025-03-01T10:15:30.123456789+00:00\",\n  \"lockbox\": true,\n  \"o\": \"Example\",\n"
              "  \"source\": \"/tmp/ca.pfx\",\n  \"type\": \"imported\"\n}");

    const auto self_signed = self_signed_server_cert_config_json("ca.example.com", kCreated);
    EXPECT_EQ(self_signed["note"], "Self-signed certificate for ACME endpoint in Windows Bridge mode");
    EXPECT_EQ(self_signed["san"], nlohmann::json::array({"ca.example.com"}));
    // The self-signed record carries no FIPS flag, unlike the record of an issued certificate
    // checked next.
    EXPECT_FALSE(self_signed.contains("fips_mode"));
    const auto issued = issued_server_cert_config_json({.algorithm = "ecdsa-p384", .cn = "ca.example.com",
                                                        .fips_mode = true, .issuer = "CN=Example Issuing CA",
                                                        .serial_hex = "0a1b", .not_before = kCreated,
                                                        .not_after = base::UtcTime::from_unix(1772360130)});
    // 1772360130 is kCreated's second plus 31,536,000, which is 365 days, hence the same time of
    // day one year later.
    EXPECT_EQ(issued["not_after"], "2026-03-01T10:15:30+00:00");
    EXPECT_EQ(issued["serial"], "0a1b");
    // An issued certificate is dated by its validity period, so it has "not_before" and
    // "not_after" in place of "created".
    EXPECT_FALSE(issued.contains("created"));
}

TEST(StateFiles, DomainPolicyIsProposedOnceFromTheHost) {
    // The first label of the host is dropped, and the remaining int.example.org is listed both as
    // a wildcard and by itself. The comment line keeps the full host name.
    EXPECT_EQ(domain_policy_text("acme.int.example.org"),
              "# Domain policy for drelm-acme\n"
              "# Glob patterns: *.example.com (one level), **.example.com (any depth), example.com (exact)\n"
              "#\n"
              "# Generated during setup from hostname: acme.int.example.org\n"
              "# Edit this file to control which domains can receive certificates.\n"
              "\n[allowed]\n*.int.example.org\nint.example.org\n\n[denied]\n"
              "# Add patterns here to deny specific domains (deny overrides allow)\n");
    base::testing::ScratchDir dir;
    const auto path = dir / "domain-policy.toml";
    auto first = write_domain_policy_if_absent(path, "ca.example");
    ASSERT_TRUE(first);
    // Two separate questions: the assertion above says that no error occurred, this value says
    // that the file was really written.
    EXPECT_TRUE(*first);
    // With only two labels nothing is dropped. The leading line break in the search text makes
    // sure the wildcard starts its line.
    EXPECT_NE(base::read_file(path)->find("\n*.ca.example\nca.example\n"), std::string::npos);
    // Stands in for an administrator's edit, which a later setup run must keep.
    ASSERT_TRUE(base::write_file_atomically(path, base::as_bytes(std::string_view("[allowed]\nmine\n"))));
    auto second = write_domain_policy_if_absent(path, "other.example.org");
    ASSERT_TRUE(second);
    // An existing file is a success with the value false, not an error, even though the host is a
    // different one.
    EXPECT_FALSE(*second);
    EXPECT_EQ(*base::read_file(path), "[allowed]\nmine\n");
}

TEST(EnvironmentFile, ValuesSystemdWouldAlterAreQuoted) {
    struct Case {
        const char* value;
        const char* written;
    };
    // The first four values must pass through untouched, including inner blanks, shell characters
    // and the empty string. The others each have a blank at an end, a backslash or a quote, and
    // must come back in double quotes.
    const Case cases[] = {
        {"plain-Passphrase_123", "plain-Passphrase_123"},
        {"with inner blanks", "with inner blanks"},
        {"dollar$HOME`x`#;", "dollar$HOME`x`#;"},
        {"", ""},
        {" lead", "\" lead\""},
        {"trail\t", "\"trail\t\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"ends\\", "\"ends\\\\\""},
        {"\"quoted\"", "\"\\\"quoted\\\"\""},
        {"'single'", "\"'single'\""},
        {"a \\ \" ' $ b", "\"a \\\\ \\\" ' $ b\""},
    };
    for (const Case& c : cases) {
        // Names the value in a failure message; otherwise all rows would report the same source
        // line.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(environment_file_value(c.value), c.written);
    }
    // Only the passphrase ends in a blank, so only its line is quoted.
    EXPECT_EQ(environment_file_text("pass phrase ", "admin", "pw").view(),
              "DRELM_LOCKBOX_PASSPHRASE=\"pass phrase \"\nDRELM_ADMIN_USER=admin\nDRELM_ADMIN_PASSWORD=pw\n");
}

TEST(EnvironmentFile, IsWrittenOwnerOnly) {
    base::testing::ScratchDir dir;
    const auto path = dir / "drelm-acme.env";
    // Starts from an existing file with wider permissions, because the mode given when a file is
    // created would not narrow one that is already there.
    ASSERT_TRUE(base::write_file_atomically(path, base::as_bytes(std::string_view("old")), {.mode = 0644}));
    ASSERT_TRUE(write_environment_file(path, "p", "admin", "x"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits and keeps the setuid, setgid and sticky bits, so those
    // must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*base::read_file(path), "DRELM_LOCKBOX_PASSPHRASE=p\nDRELM_ADMIN_USER=admin\nDRELM_ADMIN_PASSWORD=x\n");
}

// Half a second is written with three digits, not nine: the fraction is only as long as the value
// needs here.
TEST(StateFiles, LockMarker) {
    EXPECT_EQ(ca_locked_text(base::UtcTime::from_unix(1740824130, 500000000)),
              "CA locked after installation at 2025-03-01T10:15:30.500+00:00\n"
              "Remove this file to unlock CA operations in drelm-shell.\n");
}

}  // namespace
}  // namespace drelm::acme::setup
