#include "acme/setup/installation_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

TEST(WriteSensitiveFile, ReplacesAWiderFileWithA0600One) {
    base::testing::ScratchDir dir;
    const auto path = dir / "drelm-acme.env";
    ASSERT_TRUE(base::write_file_atomically(path, base::as_bytes(std::string_view("old, much longer content")),
                                            {.mode = 0644}));
    ASSERT_TRUE(write_sensitive_file(path, base::as_bytes(std::string_view("SECRET=1\n"))));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*base::read_file(path), "SECRET=1\n");
}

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
        SCOPED_TRACE(c.name);
        EXPECT_EQ(external_host_from_config(c.host, c.config), c.expected);
    }
}

TEST(BytesToStringLossy, ReplacesIllFormedSequencesAndKeepsNone) {
    const std::string bytes = "ok\xff\xc3(end";
    EXPECT_EQ(bytes_to_string_lossy(base::as_bytes(std::string_view(bytes))), "ok\xEF\xBF\xBD\xEF\xBF\xBD(end");
    EXPECT_EQ(bytes_to_string_lossy(base::as_bytes(std::string_view("äb"))), "äb");
    EXPECT_EQ(bytes_to_string_lossy(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace drelm::acme::setup
