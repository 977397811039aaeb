#include "common/security_hardening.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/fake_programs.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/file_modes.hpp"

namespace drelm::common {
namespace {

using base::testing::FakePrograms;
using base::testing::LogCapture;
using base::testing::ScratchDir;
using ::testing::ElementsAre;

// Accounts every Debian system has, so the real chown can hand files over without this test
// creating one.
const SecurityConfig kNobody{"nobody", "nogroup"};

// "user:group mode", as `stat -c '%U:%G %a'` shows it (of a link itself, not its target).
std::string owner_and_mode(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "missing";
    const passwd* user = ::getpwuid(status.st_uid);
    const group* grp = ::getgrgid(status.st_gid);
    return fmt::format("{}:{} {:o}", user ? user->pw_name : "?", grp ? grp->gr_name : "?", status.st_mode & 07777);
}

// An installation as the setup leaves it, all root's, with permissions too wide.
struct Installation {
    ScratchDir dir;
    Installation() {
        for (const char* name : {"ca/root.key", "ca/issuing.key", "drelm.db", "keystore.db", "drelm-acme.env",
                                 "admin/superadmin.pfx", "admin/admins/ops.pfx", "api-key-secret",
                                 "acme-config.json", "ca/config.json", "bin/drelm-acme", "certificates/1.pem"})
            file(name, 0644);
        ::chmod(dir.path("bin/drelm-acme").c_str(), 0755);
        ::chmod(dir.path("bin").c_str(), 0775);
        ::chmod(dir.path().c_str(), 0755);
    }
    void file(const std::string& name, mode_t mode) const {
        dir.write(name, "x");
        ::chmod(dir.path(name).c_str(), mode);
    }
    std::string state(const std::string& name) const { return owner_and_mode(dir / name); }
};

class HardenInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "hands files to another account: needs root";
    }
};

TEST_F(HardenInstallation, HandsTheTreeToTheAccountButKeepsBinAndTheEnvironmentFileRoots) {
    FakePrograms fakes;  // the accounts exist: the look-ups succeed, the real chown runs
    fakes.add("getent");
    fakes.add("id");
    Installation install;
    LogCapture log;
    const HardeningReport report = harden_installation(install.dir.path(), kNobody);
    EXPECT_TRUE(report.success);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.files_secured, 10u);  // eight key files, two configuration files

    EXPECT_EQ(install.state(""), "nobody:nogroup 750");
    for (const char* key : {"ca/root.key", "ca/issuing.key", "drelm.db", "keystore.db", "admin/superadmin.pfx",
                            "admin/admins/ops.pfx", "api-key-secret"})
        EXPECT_EQ(install.state(key), "nobody:nogroup 600") << key;
    EXPECT_EQ(install.state("acme-config.json"), "nobody:nogroup 640");
    EXPECT_EQ(install.state("ca/config.json"), "nobody:nogroup 640");
    EXPECT_EQ(install.state("certificates/1.pem"), "nobody:nogroup 644");  // owner only
    EXPECT_EQ(install.state("bin"), "root:root 755");
    EXPECT_EQ(install.state("bin/drelm-acme"), "root:root 755");
    EXPECT_EQ(install.state("drelm-acme.env"), "root:root 600");
    EXPECT_EQ(log.count(base::log::Level::Debug, kSecurityLogTarget,
                        fmt::format("Set ownership of {} to nobody:nogroup", install.dir.path().string())),
              1u);
}

TEST_F(HardenInstallation, APlantedLinkIsRefusedAndItsTargetKeepsItsModeAndOwner) {
    FakePrograms fakes;
    fakes.add("getent");
    fakes.add("id");
    Installation install;
    ScratchDir outside;  // stands for /etc
    outside.write("shadow", "root:*:19000:0:99999:7:::\n");
    ::chmod(outside.path("shadow").c_str(), 0640);
    std::filesystem::create_directories(install.dir / "tls");
    std::filesystem::create_symlink(outside / "shadow", install.dir / "tls/server.key");
    std::filesystem::remove(install.dir / "drelm-acme.env");
    std::filesystem::create_symlink(outside / "shadow", install.dir / "drelm-acme.env");
    const std::string before = owner_and_mode(outside / "shadow");

    LogCapture log;
    const HardeningReport report = harden_installation(install.dir.path(), kNobody);
    const std::string refusal = "Permission error: Failed to set permissions on {}: is a symbolic link";
    const std::string key = (install.dir / "tls/server.key").string();
    const std::string environment = (install.dir / "drelm-acme.env").string();
    EXPECT_THAT(report.errors, ElementsAre("tls/server.key: " + fmt::format(fmt::runtime(refusal), key),
                                           "drelm-acme.env: " + fmt::format(fmt::runtime(refusal), environment)));
    EXPECT_FALSE(report.success);
    EXPECT_EQ(report.files_secured, 9u);
    EXPECT_EQ(owner_and_mode(outside / "shadow"), before);
    EXPECT_EQ(log.count(base::log::Level::Warn, kSecurityLogTarget,
                        fmt::format("Failed to harden {}: {}", key, fmt::format(fmt::runtime(refusal), key))),
              1u);
}

TEST_F(HardenInstallation, FailedStepsAreRecordedInOrderAndTheRestStillRuns) {
    FakePrograms fakes;
    fakes.add("getent", 2);     // no group yet
    fakes.add("groupadd", 10);  // and it cannot be made
    fakes.add("chown", 1);
    Installation install;
    LogCapture log;
    const HardeningReport report = harden_installation(install.dir.path(), SecurityConfig{});
    const std::string dir = install.dir.path().string();
    EXPECT_THAT(report.errors,
                ElementsAre("User creation: User/group error: groupadd failed for drelm",
                            "Ownership: Permission error: Failed to set ownership on " + dir,
                            "Ownership: Permission error: Failed to set ownership on " + dir + "/bin"));
    EXPECT_FALSE(report.success);
    EXPECT_EQ(report.files_secured, 10u);
    EXPECT_EQ(install.state(""), "root:root 750");
    EXPECT_EQ(install.state("ca/root.key"), "root:root 600");
    EXPECT_EQ(log.count(base::log::Level::Warn, kSecurityLogTarget,
                        "Failed to create user: User/group error: groupadd failed for drelm"),
              1u);
    EXPECT_EQ(log.count(base::log::Level::Warn, kSecurityLogTarget,
                        "Failed to set ownership: Permission error: Failed to set ownership on " + dir),
              1u);
}

TEST_F(HardenInstallation, AMissingDirectoryGetsOnlyTheAccountStep) {
    FakePrograms fakes;
    fakes.add("getent");
    fakes.add("id");
    fakes.add("chown");
    ScratchDir dir;
    const HardeningReport report = harden_installation(dir / "absent", SecurityConfig{});
    EXPECT_TRUE(report.success);
    EXPECT_EQ(report.files_secured, 0u);
    EXPECT_THAT(fakes.runs(), ElementsAre("getent group drelm", "id drelm"));
}

}  // namespace
}  // namespace drelm::common
