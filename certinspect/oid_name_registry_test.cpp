#include "certinspect/oid_name_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "certinspect/test_certificates.hpp"

namespace drelm::certinspect {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr const char* eku_oid = "1.3.6.1.4.1.311.10.3.12";
constexpr const char* dv_oid = "2.23.140.1.2.1";

// An OID-name file whose modification time the test sets itself, so that "changed" never depends
// on the file system's clock resolution.
class NameFile {
public:
    explicit NameFile(const ScratchDir& dir) : path_(dir / "oid-names.toml") {}
    const fs::path& path() const { return path_; }

    void write(std::string_view text, int stamp) {
        testing::write_text(path_, text);
        fs::last_write_time(path_, fs::file_time_type(std::chrono::seconds(1'700'000'000 + stamp)));
    }

private:
    fs::path path_;
};

const char* both_tables = R"(
[eku]
"1.3.6.1.4.1.311.10.3.12" = "Document Signing"
[policy]
"2.23.140.1.2.1" = "Domain Validated"
)";

TEST(OidNameRegistry, WithoutAFileNothingIsFound) {
    OidNameRegistry names;
    EXPECT_FALSE(names.lookup(OidTable::Eku, eku_oid));
    EXPECT_FALSE(names.lookup(OidTable::Policy, dv_oid));

    // A path to a file that is not there yet finds nothing; the file is read once it appears.
    ScratchDir dir;
    NameFile file(dir);
    names.set_path(file.path());
    EXPECT_FALSE(names.lookup(OidTable::Eku, eku_oid));
    file.write(both_tables, 1);
    EXPECT_EQ(names.lookup(OidTable::Eku, eku_oid), "Document Signing");
    EXPECT_EQ(names.lookup(OidTable::Policy, dv_oid), "Domain Validated");
    EXPECT_FALSE(names.lookup(OidTable::Policy, eku_oid));  // each table is its own
}

TEST(OidNameRegistry, EveryTableLoadsAndAReloadReplacesThemAll) {
    ScratchDir dir;
    NameFile file(dir);
    file.write(R"(
title = "ignored: not one of the tables"
[signature]
"1.2.840.10045.4.3.2" = "sig"
[eku]
"1.2.3.1" = "eku"
[extension]
"1.2.3.2" = "ext"
[key]
"1.2.3.3" = "key"
[policy]
"1.2.3.4" = "policy"
)",
               1);
    OidNameRegistry names;
    names.set_path(file.path());
    EXPECT_EQ(names.lookup(OidTable::Signature, "1.2.840.10045.4.3.2"), "sig");
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.1"), "eku");
    EXPECT_EQ(names.lookup(OidTable::Extension, "1.2.3.2"), "ext");
    EXPECT_EQ(names.lookup(OidTable::Key, "1.2.3.3"), "key");
    EXPECT_EQ(names.lookup(OidTable::Policy, "1.2.3.4"), "policy");

    // A file with only [eku] empties the other four.
    file.write("[eku]\n\"1.2.3.1\" = \"renamed\"\n", 2);
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.1"), "renamed");
    EXPECT_FALSE(names.lookup(OidTable::Policy, "1.2.3.4"));
    EXPECT_FALSE(names.lookup(OidTable::Signature, "1.2.840.10045.4.3.2"));
    EXPECT_FALSE(names.lookup(OidTable::Extension, "1.2.3.2"));
    EXPECT_FALSE(names.lookup(OidTable::Key, "1.2.3.3"));

    // Inline tables are tables too.
    file.write("eku = { \"1.2.3.1\" = \"inline\" }\n", 3);
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.1"), "inline");
}

TEST(OidNameRegistry, AnInvalidFileIsIgnoredWholeAndTheLastNamesStay) {
    const std::pair<const char*, const char*> invalid[] = {
        {"a number instead of a name", "[eku]\n\"1.3.6.1.4.1.311.10.3.12\" = \"New\"\n\"1.2.3.4\" = 5\n"},
        {"not TOML", "[eku\n\"1.2.3.4\" = \"x\"\n"},
        {"a table given twice", "[eku]\n\"1.2.3.4\" = \"x\"\n[eku]\n\"1.2.3.5\" = \"y\"\n"},
        {"an unquoted dotted identifier", "[eku]\n1.3.6.1.4.1.311.10.3.12 = \"New\"\n"},
        {"a nested table", "[policy.sub]\n\"1.2.3.4\" = \"x\"\n"},
        {"a table that is a string", "eku = \"New\"\n"},
        {"invalid UTF-8", "[eku]\n\"1.3.6.1.4.1.311.10.3.12\" = \"New \xff\"\n"},
    };
    ScratchDir dir;
    NameFile file(dir);
    file.write(both_tables, 0);
    OidNameRegistry names;
    names.set_path(file.path());
    ASSERT_EQ(names.lookup(OidTable::Eku, eku_oid), "Document Signing");

    int stamp = 1;
    for (const auto& [name, text] : invalid) {
        SCOPED_TRACE(name);
        file.write(text, stamp++);
        EXPECT_EQ(names.lookup(OidTable::Eku, eku_oid), "Document Signing");
        EXPECT_EQ(names.lookup(OidTable::Policy, dv_oid), "Domain Validated");
        EXPECT_FALSE(names.lookup(OidTable::Eku, "1.2.3.4"));
    }
    // A failed load is retried: the same modification time with a good file now loads.
    file.write("[eku]\n\"1.2.3.4\" = \"Fixed\"\n", stamp - 1);
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "Fixed");

    // A directory in the file's place opens but cannot be read: that is no empty file.
    fs::remove(file.path());
    fs::create_directory(file.path());
    fs::last_write_time(file.path(), fs::file_time_type(std::chrono::seconds(1'800'000'000)));
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "Fixed");
}

TEST(OidNameRegistry, ReloadsOnlyWhenTheModificationTimeChanges) {
    ScratchDir dir;
    NameFile file(dir);
    file.write("[eku]\n\"1.2.3.4\" = \"First\"\n", 1);
    OidNameRegistry names;
    names.set_path(file.path());
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "First");

    file.write("[eku]\n\"1.2.3.4\" = \"Same time\"\n", 1);
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "First");

    file.write("[eku]\n\"1.2.3.4\" = \"Second\"\n", 2);
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "Second");

    // An older time is a change too.
    file.write("[eku]\n\"1.2.3.4\" = \"Restored\"\n", 0);
    names.reload_if_changed();
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "Restored");

    // Once loaded, deleting the file changes nothing.
    fs::remove(file.path());
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "Restored");
}

TEST(OidNameRegistry, TheProcessWideRegistryIsOneInstance) {
    std::vector<std::shared_ptr<OidNameRegistry>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = OidNameRegistry::instance(); });
    for (auto& t : threads) t.join();
    for (const auto& registry : seen) EXPECT_EQ(registry.get(), seen.front().get());
    EXPECT_FALSE(OidNameRegistry::instance()->lookup(OidTable::Eku, eku_oid));  // nothing sets a path
}

TEST(OidNameRegistry, ConcurrentLookupsWhileTheFileChanges) {
    ScratchDir dir;
    NameFile file(dir);
    file.write("[eku]\n\"1.2.3.4\" = \"v0\"\n", 0);
    OidNameRegistry names;
    names.set_path(file.path());
    // Readers may meet the file half-written (an empty document is a valid one); what matters is
    // that lookups and reloads never run over each other and the last version wins.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) (void)names.lookup(OidTable::Eku, "1.2.3.4");
        });
    for (int stamp = 1; stamp <= 50; ++stamp) file.write("[eku]\n\"1.2.3.4\" = \"v" + std::to_string(stamp) + "\"\n", stamp);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(names.lookup(OidTable::Eku, "1.2.3.4"), "v50");
}

}  // namespace
}  // namespace drelm::certinspect
