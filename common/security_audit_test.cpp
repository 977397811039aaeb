#include "common/security_audit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/fake_programs.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::common {
namespace {

using base::testing::FakePrograms;
using base::testing::ScratchDir;

constexpr uid_t kNobody = 65534;

// An installation directory that passes: owned by someone other than root.
struct Installation {
    ScratchDir dir;
    Installation() { EXPECT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0); }

    void file(const std::string& name, mode_t mode) const {
        dir.write(name, "x");
        ASSERT_EQ(::chmod(dir.path(name).c_str(), mode), 0);
    }
    SecurityAudit audit() const { return audit_security(dir.path(), SecurityConfig{}); }
};

std::vector<std::string> messages(const SecurityAudit& audit) {
    std::vector<std::string> out;
    for (const SecurityIssue& issue : audit.issues) {
        out.push_back(std::string(severity_label(issue.severity)) + " " + issue.message);
    }
    return out;
}

TEST(AuditSecurity, ComparesPermissionBitsNotNumbers) {
    struct Case {
        mode_t mode;
        bool key_passes;
        bool config_passes;
    };
    const Case cases[] = {
        {0600, true, true},  {0400, true, true},   {0644, false, false}, {0477, false, false},
        {0407, false, false}, {0640, false, true}, {0606, false, false},
    };
    FakePrograms fakes;
    fakes.add("id");
    for (const Case& c : cases) {
        const std::string bits = fmt::format("{:o}", c.mode);
        SCOPED_TRACE(bits);
        Installation install;
        install.file("tls/server.key", c.mode);
        install.file("acme-config.json", c.mode);
        const SecurityAudit audit = install.audit();
        std::vector<std::string> expected;
        if (!c.key_passes) expected.push_back("HIGH Sensitive file tls/server.key has permissions " + bits + ", should be 600");
        if (!c.config_passes)
            expected.push_back("MEDIUM Config file acme-config.json has permissions " + bits + ", should be 640 or less");
        EXPECT_EQ(messages(audit), expected);
        // Only a High finding fails the audit.
        EXPECT_EQ(audit.passed(), c.key_passes);
    }
}

TEST(AuditSecurity, LooksAtEveryFileThatHoldsASecretInOrder) {
    FakePrograms fakes;
    fakes.add("id");
    Installation install;
    for (const char* name : {"api-key-secret", "admin/admins/b.pfx", "admin/admins/a.pfx", "admin/superadmin.pfx",
                             "drelm-acme.env", "keystore.db", "scep/ra.key", "est/enrollment.key", "drelm.db",
                             "ca/issuing.key", "ca/root.key"})
        install.file(name, 0644);
    install.file("admin/admins/a.json", 0644);  // a record, not a secret
    install.file("admin/admins/c.pfx", 0600);
    install.file("ca/config.json", 0660);
    const std::vector<std::string> expected = {
        "HIGH Sensitive file ca/root.key has permissions 644, should be 600",
        "HIGH Sensitive file ca/issuing.key has permissions 644, should be 600",
        "HIGH Sensitive file drelm.db has permissions 644, should be 600",
        "HIGH Sensitive file est/enrollment.key has permissions 644, should be 600",
        "HIGH Sensitive file scep/ra.key has permissions 644, should be 600",
        "HIGH Sensitive file keystore.db has permissions 644, should be 600",
        "HIGH Sensitive file drelm-acme.env has permissions 644, should be 600",
        "HIGH Sensitive file admin/superadmin.pfx has permissions 644, should be 600",
        "HIGH Sensitive file admin/admins/a.pfx has permissions 644, should be 600",
        "HIGH Sensitive file admin/admins/b.pfx has permissions 644, should be 600",
        "HIGH Sensitive file api-key-secret has permissions 644, should be 600",
        "MEDIUM Config file ca/config.json has permissions 660, should be 640 or less",
    };
    EXPECT_EQ(messages(install.audit()), expected);
}

TEST(AuditSecurity, ARootOwnedDirectoryIsAMediumFindingAndMissingFilesAreSkipped) {
    FakePrograms fakes;
    fakes.add("id", 1);
    ScratchDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    const SecurityAudit audit = audit_security(dir.path(), SecurityConfig{"svc", "svc"});
    EXPECT_EQ(messages(audit), std::vector<std::string>{"MEDIUM State directory owned by root, should be owned by svc"});
    EXPECT_TRUE(audit.passed());
    EXPECT_FALSE(audit.user_exists);
    EXPECT_EQ(audit.running_as_root, ::geteuid() == 0);
    EXPECT_EQ(fakes.runs(), std::vector<std::string>{"id svc"});

    // An installation directory that is not there has no findings at all.
    EXPECT_TRUE(audit_security(dir / "absent", SecurityConfig{}).issues.empty());
}

TEST(AuditSecurity, TheAccountExistsOnlyWhenIdRunsAndSucceeds) {
    Installation install;
    {
        FakePrograms fakes;
        fakes.add("id");
        EXPECT_TRUE(install.audit().user_exists);
    }
    FakePrograms fakes(FakePrograms::Path::FakesOnly);  // no id at all
    EXPECT_FALSE(install.audit().user_exists);
}

}  // namespace
}  // namespace drelm::common
