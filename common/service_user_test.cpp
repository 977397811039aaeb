/*
 * Drives create_service_user with fake account tools and checks which command lines were started,
 * in what order, and what came back. The table test registers fakes with chosen exit statuses,
 * makes the call, then compares the recorded runs and the error text. The other test covers tools
 * that cannot be started at all.
 */
#include "common/service_user.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "base/testing/fake_programs.hpp"

namespace drelm::common {
namespace {

using base::testing::FakePrograms;
using ::testing::ElementsAre;

// Holds for a default SecurityConfig, which the table test relies on to name both the group and
// the user drelm.
const std::string kUseradd =
    "useradd --system --gid drelm --shell /usr/sbin/nologin --home-dir /nonexistent --no-create-home drelm";

struct Case {
    const char* name;
    // A status matters only if its program is reached: in the "groupadd refused" case id would
    // exit 1, but the call has already returned.
    int getent, groupadd, id, useradd;  // exit statuses
    std::vector<std::string> runs;
    std::optional<std::string> error;
};

TEST(CreateServiceUser, SettlesTheGroupBeforeTheUserAndStopsAtTheFirstFailure) {
    const std::vector<Case> cases = {
        {"both exist", 0, 0, 0, 0, {"getent group drelm", "id drelm"}, std::nullopt},
        {"group exists", 0, 0, 1, 0, {"getent group drelm", "id drelm", kUseradd}, std::nullopt},
        {"neither exists", 2, 0, 1, 0,
         {"getent group drelm", "groupadd --system drelm", "id drelm", kUseradd}, std::nullopt},
        {"groupadd refused", 2, 10, 1, 0, {"getent group drelm", "groupadd --system drelm"},
         "User/group error: groupadd failed for drelm"},
        {"useradd refused", 0, 0, 1, 9, {"getent group drelm", "id drelm", kUseradd},
         "User/group error: useradd failed for drelm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fakes;
        fakes.add("getent", c.getent);
        fakes.add("groupadd", c.groupadd);
        fakes.add("id", c.id);
        fakes.add("useradd", c.useradd);
        auto result = create_service_user(SecurityConfig{});
        EXPECT_EQ(fakes.runs(), c.runs);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.error().to_string();
        }
    }
}

TEST(CreateServiceUser, LookUpsThatCannotStartCountAsMissingAndAMissingToolIsReported) {
    FakePrograms fakes(FakePrograms::Path::FakesOnly);  // no getent, no groupadd
    // User and group get different names, so that swapping them would show in the recorded command
    // line.
    auto result = create_service_user(SecurityConfig{"svc", "svcgroup"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "User/group error: Failed to create group: No such file or directory");

    fakes.add("groupadd");  // the group can now be made; id and useradd are still missing
    result = create_service_user(SecurityConfig{"svc", "svcgroup"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "User/group error: Failed to create user: No such file or directory");
    // Spans both calls: only groupadd could start, so the failed attempts at getent, id and
    // useradd leave no entry.
    EXPECT_THAT(fakes.runs(), ElementsAre("groupadd --system svcgroup"));
}

}  // namespace
}  // namespace drelm::common
