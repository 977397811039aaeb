/*
 * Runs detect_installation_in over three candidate directories inside a scratch directory and
 * checks which one it picks and what it reports about configuration, CA markers and the service.
 * Each test builds a Candidates first and a StubSystemctl second, because the stub writes its
 * script into the scratch directory of the former and replaces PATH until the test or loop round
 * ends. Files are then written under that same scratch directory, with relative names such as
 * "opt/..." that match the entries of dirs.
 */
#include "acme/setup/installation.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;
using base::testing::ScratchDir;

// PATH holds only a `systemctl` that prints `output` (none: no systemctl at all) for the test.
class StubSystemctl {
public:
    // PATH is replaced, not extended, so the machine's own systemctl cannot answer. With no output
    // the bin directory stays empty and the command cannot be found.
    explicit StubSystemctl(const ScratchDir& scratch, const std::optional<std::string>& output)
        : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const fs::path bin = scratch / "bin";
        fs::create_directories(bin);
        if (output) {
            // The output stands between single quotes, so its newlines reach printf unchanged; it
            // must not hold a single quote itself. The '%s' keeps a percent sign in it from being
            // read as a format.
            scratch.write("bin/systemctl", "#!/bin/sh\nprintf '%s' '" + *output + "'\n");
            ::chmod((bin / "systemctl").c_str(), 0755);
        }
        ::setenv("PATH", bin.c_str(), 1);
    }
    ~StubSystemctl() { ::setenv("PATH", old_path_.c_str(), 1); }

private:
    // A copy, because setenv may invalidate the pointer getenv returned.
    std::string old_path_;
};

// The scratch directory must stay the first member: dirs and unit are built from it. None of their
// paths exists at first, and the order of dirs is the order of preference.
struct Candidates {
    ScratchDir scratch{"drelm-detect"};
    std::vector<fs::path> dirs{scratch / "opt", scratch / "var-lib", scratch / "usr-local"};
    fs::path unit = scratch / "drelm-acme.service";

    std::optional<InstallationInfo> detect() const { return detect_installation_in(dirs, unit); }
};

TEST(DetectInstallation, TakesTheFirstCandidateWithConfigurationOrCaMarkers) {
    Candidates c;
    StubSystemctl systemctl(c.scratch, "inactive\n");
    EXPECT_FALSE(c.detect());

    // An empty directory and a ca/ without markers are no installation.
    fs::create_directories(c.dirs[0] / "ca");
    fs::create_directories(c.dirs[1]);
    EXPECT_FALSE(c.detect());

    fs::create_directories(c.dirs[2] / "ca");
    // The marker is empty, so its presence alone has to count.
    c.scratch.write("usr-local/ca/issuing-ca.crt", "");
    auto found = c.detect();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, c.dirs[2]);
    EXPECT_TRUE(found->initialized);
    // Without acme-config.json these three stay unset, which is no obstacle to detection.
    EXPECT_FALSE(found->port || found->external_url || found->version);
    EXPECT_FALSE(found->service_installed);
    EXPECT_FALSE(found->service_running);

    // A configuration file marks an installation even when ca/ holds no marker.
    c.scratch.write("var-lib/acme-config.json", R"({"port": 8443, "external_url": "https://ca.test", "version": "0.5.2"})");
    c.scratch.write("drelm-acme.service", "");
    found = c.detect();
    ASSERT_TRUE(found);
    // The third directory still qualifies, yet the second now wins because it comes earlier in
    // dirs.
    EXPECT_EQ(found->path, c.dirs[1]);
    EXPECT_FALSE(found->initialized);
    EXPECT_EQ(found->port, 8443);
    EXPECT_EQ(found->external_url, "https://ca.test");
    EXPECT_EQ(found->version, "0.5.2");
    EXPECT_TRUE(found->service_installed);
}

TEST(DetectInstallation, ReadsOnlyWellTypedConfigurationMembers) {
    struct Case {
        std::string config;
        std::optional<std::uint16_t> port;
        std::optional<std::string> url;
    };
    // 70000 does not fit 16 bits and is expected as 70000 - 65536 = 4464. A string, a negative
    // number or a fraction gives no port, and a mistyped external_url does not spoil the port
    // beside it. Text that is no JSON object still marks an installation, only without values.
    const std::vector<Case> cases = {
        {R"({"port": 70000})", 4464, std::nullopt},
        {R"({"port": "8443"})", std::nullopt, std::nullopt},
        {R"({"port": -1})", std::nullopt, std::nullopt},
        {R"({"port": 8443.5})", std::nullopt, std::nullopt},
        {R"({"external_url": 5, "port": 0})", 0, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
        {R"([1, 2])", std::nullopt, std::nullopt},
    };
    for (const Case& row : cases) {
        Candidates c;
        StubSystemctl systemctl(c.scratch, std::nullopt);
        fs::create_directories(c.dirs[0]);
        c.scratch.write("opt/acme-config.json", row.config);
        auto found = c.detect();
        ASSERT_TRUE(found) << row.config;
        EXPECT_EQ(found->port, row.port) << row.config;
        EXPECT_EQ(found->external_url, row.url) << row.config;
        EXPECT_FALSE(found->service_running) << "systemctl is missing";
    }
}

TEST(DetectInstallation, ServiceRunsOnlyWhenSystemctlSaysActive) {
    struct Case {
        std::optional<std::string> output;
        bool running;
    };
    // Surrounding white space is ignored, but the rest must be exactly "active". The last two rows
    // differ: one systemctl prints nothing, the other does not exist.
    const std::vector<Case> cases = {
        {"active\n", true}, {"  active  ", true}, {"inactive\n", false},
        {"active waiting\n", false}, {"", false}, {std::nullopt, false},
    };
    for (const Case& row : cases) {
        Candidates c;
        StubSystemctl systemctl(c.scratch, row.output);
        fs::create_directories(c.dirs[0]);
        c.scratch.write("opt/acme-config.json", "{}");
        auto found = c.detect();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->service_running, row.running) << row.output.value_or("<no systemctl>");
    }
}

TEST(DetectInstallation, DanglingLinkCountsAsMissing) {
    Candidates c;
    StubSystemctl systemctl(c.scratch, std::nullopt);
    // The link's target is never created, so the first candidate has a directory entry but nothing
    // behind it. The search has to move on to the second without failing.
    fs::create_symlink(c.scratch / "nowhere", c.dirs[0]);
    fs::create_directories(c.dirs[1] / "ca");
    c.scratch.write("var-lib/ca/root-config.json", "{}");
    auto found = c.detect();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, c.dirs[1]);
}

}  // namespace
}  // namespace drelm::acme::setup
