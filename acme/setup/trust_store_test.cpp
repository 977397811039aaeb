#include "acme/setup/trust_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/fake_programs.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

using base::testing::FakePrograms;
using base::testing::ScratchDir;

// Only the anchor directories are replaced, so the real command names, arguments and failure texts
// stay under test. Neither directory exists until a test creates it. root must be declared first,
// since the two paths are built from it.
struct Machine {
    ScratchDir root;
    std::filesystem::path debian = root / "ca-certificates";
    std::filesystem::path redhat = root / "anchors";
    std::vector<TrustStoreFamily> families() const {
        auto list = system_trust_stores();
        list[0].anchor_dir = debian;
        list[1].anchor_dir = redhat;
        return list;
    }
};

TEST(InstallCaTrust, PrefersTheDebianLayoutAndRunsOnlyItsUpdate) {
    Machine machine;
    std::filesystem::create_directories(machine.debian);
    std::filesystem::create_directories(machine.redhat);
    FakePrograms fakes;
    fakes.add("update-ca-certificates");
    fakes.add("update-ca-trust");
    const std::string first = machine.root.write("first.crt", "FIRST");
    ::chmod(first.c_str(), 0640);
    ASSERT_TRUE(install_ca_trust(first, machine.families()));
    // The second install must overwrite the first copy and run the update again, hence two
    // recorded runs.
    ASSERT_TRUE(install_ca_trust(machine.root.write("second.crt", "SECOND"), machine.families()));
    EXPECT_EQ(base::testing::read_text(machine.debian / "drelm-ca.crt"), "SECOND");
    EXPECT_FALSE(std::filesystem::exists(machine.redhat / "drelm-ca.crt"));
    EXPECT_EQ(fakes.runs(), (std::vector<std::string>{"update-ca-certificates", "update-ca-certificates"}));
}

TEST(InstallCaTrust, FallsBackToRedHatAndKeepsTheSourceMode) {
    Machine machine;
    std::filesystem::create_directories(machine.redhat);
    FakePrograms fakes;
    fakes.add("update-ca-trust");
    const std::string source = machine.root.write("ca.crt", "CA");
    ::chmod(source.c_str(), 0640);
    ASSERT_TRUE(install_ca_trust(source, machine.families()));
    struct stat st {};
    ASSERT_EQ(::stat((machine.redhat / "drelm-ca.crt").c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions to compare with the source's
    // 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(fakes.runs(), std::vector<std::string>{"update-ca-trust extract"});
}

// The steps build on one another: no anchor directory, then a directory but no source file, then a
// good copy followed by an update exiting with 1. The check for no runs must come before the last
// call, which does run the command.
TEST(InstallCaTrust, FailuresAndWhatTheyLeave) {
    Machine machine;
    FakePrograms fakes;
    fakes.add("update-ca-certificates", 1);
    const std::string source = machine.root.write("ca.crt", "CA");

    auto none = install_ca_trust(source, machine.families());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Could not find system CA trust store");

    std::filesystem::create_directories(machine.debian);
    auto missing = install_ca_trust(machine.root / "absent.crt", machine.families());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_TRUE(fakes.runs().empty()) << "no update after a failed copy";

    auto refused = install_ca_trust(source, machine.families());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "update-ca-certificates failed");
    EXPECT_TRUE(std::filesystem::exists(machine.debian / "drelm-ca.crt")) << "the copy stays";
}

}  // namespace
}  // namespace drelm::acme::setup
