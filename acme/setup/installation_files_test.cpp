/*
 * Checks the installation helpers against real files, tables of inputs and a modified process
 * environment. The file tests work in a scratch directory, and the table tests run one assertion
 * per row. The environment test changes variables that the whole process shares, so it puts HOME
 * back and clears the two passphrase variables at its end.
 */
#include "acme/setup/installation_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

TEST(WriteSensitiveFile, ReplacesAWiderFileWithA0600One) {
    base::testing::ScratchDir dir;
    const auto path = dir / "drelm-acme.env";
    // The first file is both wider in mode and longer than its replacement, so a kept mode or a
    // leftover tail of old content would fail the checks below.
    ASSERT_TRUE(base::write_file_atomically(path, base::as_bytes(std::string_view("old, much longer content")),
                                            {.mode = 0644}));
    ASSERT_TRUE(write_sensitive_file(path, base::as_bytes(std::string_view("SECRET=1\n"))));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits but keeps the set-id and sticky bits, so a stray one of
    // those would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*base::read_file(path), "SECRET=1\n");
}

// The parent directory does not exist, and the write is expected to report that through its result
// and not to create it.
TEST(WriteSensitiveFile, AMissingDirectoryIsAnError) {
    base::testing::ScratchDir dir;
    EXPECT_FALSE(write_sensitive_file(dir / "absent" / "key.pem", base::as_bytes(std::string_view("k"))));
}

TEST(ExternalHostFromConfig, TakesTheGivenHostElseTheUrlsHost) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        nlohmann::json config;
        std::optional<std::string> expected;
    };
    // The rows cover the order of choice first, then the URL shapes, then the configs that give no
    // host. Doubled braces build a JSON object from a key and a value, which is why the last row
    // calls array() by name.
    const Case cases[] = {
        {"given host wins", std::string("given.example"), {{"external_url", "https://url.example"}}, "given.example"},
        {"https with port and path", std::nullopt, {{"external_url", "https://ca.example:8443/acme"}}, "ca.example"},
        {"plain http", std::nullopt, {{"external_url", "http://ca.example/"}}, "ca.example"},
        {"repeated schemes", std::nullopt, {{"external_url", "https://https://http://ca.example"}}, "ca.example"},
        {"bracketed IPv6 with port", std::nullopt, {{"external_url", "https://[2001:db8::1]:8443/"}}, "2001:db8::1"},
        {"bare host", std::nullopt, {{"external_url", "ca.example"}}, "ca.example"},
        {"url of another type", std::nullopt, {{"external_url", 42}}, std::nullopt},
        {"no url", std::nullopt, {{"port", 443}}, std::nullopt},
        {"not an object", std::nullopt, nlohmann::json::array({"https://ca.example"}), std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as all rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(external_host_from_config(c.host, c.config), c.expected);
    }
}

TEST(BytesToStringLossy, ReplacesIllFormedSequencesAndKeepsNone) {
    // 0xff can never occur in UTF-8, and 0xc3 opens a two-byte character that "(" cannot complete.
    // That makes two separate replacements, and the "(" itself survives.
    const std::string bytes = "ok\xff\xc3(end";
    EXPECT_EQ(bytes_to_string_lossy(base::as_bytes(std::string_view(bytes))), "ok\xEF\xBF\xBD\xEF\xBF\xBD(end");
    EXPECT_EQ(bytes_to_string_lossy(base::as_bytes(std::string_view("äb"))), "äb");
    EXPECT_EQ(bytes_to_string_lossy(std::nullopt), std::nullopt);
}

TEST(InstallerError, PhraseThenTheUnderlyingText) {
    EXPECT_EQ(installer_error(installer_phrase::kStoreRootKeyInLockbox, "SQLite error: disk I/O error"),
              "Failed to store root key in lockbox: SQLite error: disk I/O error");
    EXPECT_EQ(installer_error(installer_phrase::kStoreRootKey, "Wrong passphrase"),
              "Failed to store root key: Wrong passphrase");
    EXPECT_EQ(installer_error(installer_phrase::kParseChainCert, 0, "Decoding error: truncated"),
              "Failed to parse chain cert 0: Decoding error: truncated");
    // A two-digit position shows that the number is printed in full decimal, without padding.
    EXPECT_EQ(installer_error(installer_phrase::kEncodeChainCert, 12, "x"), "Failed to encode chain cert 12: x");
}

TEST(InstallerConversions, FallbacksHideTheirCause) {
    EXPECT_EQ(policy_domain_of_host("localhost"), "localhost");
    EXPECT_EQ(policy_domain_of_host("ca.example"), "ca.example");
    EXPECT_EQ(policy_domain_of_host("acme.int.example.org"), "int.example.org");
    EXPECT_EQ(policy_domain_of_host("10.0.0.5"), "0.0.5");
    EXPECT_EQ(policy_domain_of_host(""), "");

    EXPECT_EQ(expiry_date_text(0), "1970-01-01");
    EXPECT_EQ(expiry_date_text(1772360130), "2026-03-01");
    // Negative seconds are ordinary times before 1970: one second before the epoch falls on the
    // last day of 1969.
    EXPECT_EQ(expiry_date_text(-1), "1969-12-31");
    EXPECT_EQ(expiry_date_text(253402300799), "9999-12-31");
    // One second past the last accepted value, so this and the line above pin the upper bound
    // exactly.
    EXPECT_EQ(expiry_date_text(253402300800), "Unknown");
    EXPECT_EQ(expiry_date_text(INT64_MIN), "Unknown");

    EXPECT_TRUE(is_active_output(std::string("active\n")));
    EXPECT_TRUE(is_active_output(std::string("  active ")));
    // "inactive" would pass a substring search, "active\nactive" shows that white space is trimmed
    // only at the ends, and "Active" that case counts.
    for (const char* other : {"inactive", "failed", "", "active\nactive", "Active"})
        EXPECT_FALSE(is_active_output(std::string(other))) << other;
    EXPECT_FALSE(is_active_output(std::nullopt));

    EXPECT_EQ(host_or_localhost(std::nullopt), "localhost");
    EXPECT_EQ(host_or_localhost("ca.example"), "ca.example");
    EXPECT_EQ(bytes_to_string_checked(base::as_bytes(std::string_view("CN é"))), "CN é");
    EXPECT_FALSE(bytes_to_string_checked(base::as_bytes(std::string_view("\xff"))));
    EXPECT_FALSE(bytes_to_string_checked(std::nullopt));
    // The inner braces make an object with one member, so the copy is compared by content.
    EXPECT_EQ(*clone_json_object(nlohmann::json{{"serial_counter", 2}}), (nlohmann::json{{"serial_counter", 2}}));
    EXPECT_FALSE(clone_json_object(nlohmann::json::array()));
    EXPECT_EQ(string_or_empty(base::read_file("/nonexistent/ca/config.json")), "");
}

TEST(InstallerConversions, EnvironmentFallbacks) {
    // A null value means unset, which lets the tables below tell an absent variable from one with
    // content.
    const auto with = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    struct Case {
        const char* lockbox;
        const char* keystore;
        std::optional<std::string> passphrase;
    };
    // An ill-formed first variable falls through to the second just like an unset one, and an
    // ill-formed second leaves nothing to return.
    const Case cases[] = {
        {"first", "second", "first"},
        {nullptr, "second", "second"},
        {"\xff", "second", "second"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "\xfe", std::nullopt},
    };
    for (const Case& c : cases) {
        // Both variables are set or removed for every row, so no row inherits a value from the one
        // before.
        with("DRELM_LOCKBOX_PASSPHRASE", c.lockbox);
        with("DRELM_KEYSTORE_PASSPHRASE", c.keystore);
        EXPECT_EQ(fallback_keystore_passphrase(), c.passphrase);
    }
    with("DRELM_LOCKBOX_PASSPHRASE", nullptr);
    with("DRELM_KEYSTORE_PASSPHRASE", nullptr);

    const char* old_home = std::getenv("HOME");
    // Copied before the first change, because setenv and unsetenv may invalidate the pointer that
    // getenv returned. Afterwards old_home serves only to tell whether HOME was set.
    const std::string saved = old_home ? old_home : "";
    with("HOME", nullptr);
    EXPECT_EQ(home_dir_or_tmp(), "/tmp");
    EXPECT_EQ(home_dir_or_dot(), ".");
    with("HOME", "/home/op");
    EXPECT_EQ(home_dir_or_tmp(), "/home/op");
    EXPECT_EQ(home_dir_or_dot(), "/home/op");
    // Restores the saved text, or removes HOME again if it was absent at the start.
    with("HOME", old_home ? saved.c_str() : nullptr);
    // Compared with a value read at run time, since the directory the tests start in is not fixed.
    EXPECT_EQ(current_dir_or_dot(), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace drelm::acme::setup
