/*
 * Tests the account file format and both account stores. The format tests compare exact text, read
 * it back and check which fault a bad text reports. The store tests follow the thumbprint index
 * through key changes, reload a directory into a second store, remove the directory to make writes
 * fail, and start from a directory with duplicate, damaged and oddly named entries. Log lines are
 * checked along with the results.
 */
#include "acme/state/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/state/account_store.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::state {
namespace {

using base::UtcTime;
using base::log::Level;
using base::testing::HasKind;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Captured log lines are looked up by this target, so it has to equal the constant the stores log
// under.
constexpr std::string_view kTarget = "drelm_acme::account";

// Builds a valid account that differs between calls only in id and thumbprint; two calls with the
// same arguments compare equal. The thumbprint is free text, not computed from the key.
Account account_with(std::string id, std::string thumbprint) {
    Account account;
    account.id = std::move(id);
    account.contact = {"mailto:ops@example.org"};
    account.created_at = UtcTime::from_unix(1748765702);
    account.jwk_thumbprint = std::move(thumbprint);
    // The last two members are absent, and the expected file text below shows that an absent key
    // member is left out rather than written as null.
    account.jwk = Jwk{"EC", "P-256", "xx", "yy", std::nullopt, std::nullopt};
    return account;
}

TEST(AccountFile, WrittenTextHasEveryMemberKeyMembersInOrderAndSortedBinding) {
    testing::ScratchDir dir;
    Account account = account_with("7d444840-9dc0-41fd-a7e4-5d1a1d5b2e83", "tp");
    account.status = AccountStatus::Deactivated;
    account.terms_of_service_agreed = true;
    // Half a second on top of 08:15:02 shows up in the file as ".500Z"; a whole second is written
    // without a fraction.
    account.created_at = UtcTime::from_unix(1748765702, 500'000'000);
    // The members are given out of order at both levels: "protected", "payload", "b" must come out
    // as "b", "payload", "protected", and "z", "a" as "a", "z". The array keeps its order.
    account.external_account_binding = nlohmann::json::parse(R"({"protected": "p", "payload": "q", "b": [1, {"z": 1, "a": 2}]})");
    ASSERT_TRUE(write_account_file(dir.path(), account));
    EXPECT_EQ(testing::read_text(dir / "7d444840-9dc0-41fd-a7e4-5d1a1d5b2e83.json"), R"({
  "id": "7d444840-9dc0-41fd-a7e4-5d1a1d5b2e83",
  "status": "deactivated",
  "contact": [
    "mailto:ops@example.org"
  ],
  "terms_of_service_agreed": true,
  "external_account_binding": {
    "b": [
      1,
      {
        "a": 2,
        "z": 1
      }
    ],
    "payload": "q",
    "protected": "p"
  },
  "orders": null,
  "created_at": "2025-06-01T08:15:02.500Z",
  "jwk_thumbprint": "tp",
  "jwk": {
    "kty": "EC",
    "crv": "P-256",
    "x": "xx",
    "y": "yy"
  }
})");
    // The comparison covers every member, so a field written but not read back, or read with less
    // precision, fails here.
    auto back = parse_account_file(testing::read_text(dir / (account.id + ".json")));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, account);
}

TEST(AccountFile, OptionalMembersMissingOrNullReadAsAbsentAndComeBackAsNull) {
    // Covers both forms of absence: the terms and the binding are missing, while `jwk` and
    // `orders` are null. The unknown member must not cause a refusal, and the time carries an
    // offset to be converted.
    const std::string minimal = R"({"id": "a", "status": "revoked", "contact": [], "created_at": "2025-06-01T10:15:02+02:00",
        "jwk_thumbprint": "t", "jwk": null, "orders": null, "unknown": {"x": 1}})";
    auto account = parse_account_file(minimal);
    ASSERT_TRUE(account) << account.error().to_string();
    EXPECT_FALSE(account->terms_of_service_agreed || account->external_account_binding || account->orders || account->jwk);
    EXPECT_EQ(account->status, AccountStatus::Revoked);
    // `dump` without an indent puts no space after the colon, which the searched texts rely on.
    const std::string written = to_json(*account).dump();
    for (const char* member : {"terms_of_service_agreed", "external_account_binding", "orders", "jwk"})
        EXPECT_THAT(written, HasSubstr(std::string("\"") + member + "\":null"));
    // 10:15:02 at +02:00 is 08:15:02 in UTC, the form in which times are written.
    EXPECT_THAT(written, HasSubstr("\"created_at\":\"2025-06-01T08:15:02Z\""));
}

TEST(AccountFile, RefusalsNameTheFirstFault) {
    // Several texts have more than one fault, which pins down the one reported. The first lacks
    // `status`, `created_at` and `jwk_thumbprint`, and `status` is named because it comes first in
    // the field table. The text with two ids also lacks `contact`, yet the duplicate is reported.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"contact": [], "id": "a"})", "missing field `status`"},
        {R"({"id": "a", "status": "valid", "contact": [], "jwk_thumbprint": "t"})", "missing field `created_at`"},
        {R"({"id": "a", "status": "active", "contact": [], "created_at": "2025-01-01T00:00:00Z", "jwk_thumbprint": "t"})",
         "unknown variant `active`, expected one of `valid`, `deactivated`, `revoked`"},
        {R"({"id": "a", "id": "b", "status": "valid"})", "duplicate field `id`"},
        {R"({"id": "a", "status": "valid", "contact": "mailto:x", "created_at": "2025-01-01T00:00:00Z", "jwk_thumbprint": "t"})",
         "invalid type: string \"mailto:x\", expected a sequence"},
        {R"({"id": "a", "status": "valid", "contact": [], "created_at": "2025-01-01T00:00:00Z", "jwk_thumbprint": "t",
             "jwk": {"crv": "P-256"}})",
         "missing field `kty`"},
        {R"({"id": "a", "status": "valid", "contact": [], "created_at": "2025-01-01T00:00:00Z", "jwk_thumbprint": "t",
             "jwk": {"kty": "EC", "x": "1", "x": "2"}})",
         "duplicate field `x`"},
        {R"({"id": "a", "status": "valid", "contact": [], "created_at": "yesterday", "jwk_thumbprint": "t"})",
         "Invalid date-time"},
        {R"({"id": "a", "status": "valid", "contact": [], "created_at": "2025-01-01T00:00:00Z", "jwk_thumbprint": "t"} x)",
         "trailing characters"},
    };
    for (const auto& [text, message] : cases) {
        auto account = parse_account_file(text);
        ASSERT_FALSE(account) << text;
        EXPECT_EQ(account.error().kind(), StateError::Kind::Damaged) << text;
        // A substring is enough, since the message also carries the position of the fault.
        EXPECT_THAT(account.error().to_string(), HasSubstr(message)) << text;
    }
}

TEST(MemoryAccountStore, ThumbprintIndexFollowsKeyChanges) {
    MemoryAccountStore store;
    ASSERT_THAT(store.create(account_with("a", "old")), IsOk());
    ASSERT_THAT(store.create(account_with("b", "other")), IsOk());
    EXPECT_EQ(store.find_by_thumbprint("old")->id, "a");

    Account changed = *store.get("a");
    changed.jwk_thumbprint = "new";
    // The key changes together with the thumbprint, but the store goes by the thumbprint it is
    // given and does not derive one from the key.
    changed.jwk->x = "moved";
    ASSERT_THAT(store.update(changed), IsOk());
    // `update` has to drop the old entry itself; without that, "old" would still lead to account
    // a.
    EXPECT_FALSE(store.find_by_thumbprint("old"));
    EXPECT_EQ(store.find_by_thumbprint("new")->jwk->x, "moved");
    EXPECT_EQ(store.find_by_thumbprint("other")->id, "b");

    // A status change keeps the key, and with it the index entry.
    changed.status = AccountStatus::Deactivated;
    // With the thumbprint unchanged, `update` skips the erase and writes the same index entry
    // again.
    ASSERT_THAT(store.update(changed), IsOk());
    EXPECT_EQ(store.find_by_thumbprint("new")->status, AccountStatus::Deactivated);
    EXPECT_FALSE(store.get("c"));
    EXPECT_EQ(store.list().size(), 2u);
}

TEST(FileAccountStore, ReloadsWhatWasWrittenIncludingKeyChanges) {
    testing::ScratchDir state;
    // Capturing has to start before the first load, whose "Loaded 0 accounts" line is checked
    // below.
    testing::LogCapture log;
    {
        // This store ends with the block, so the one loaded afterwards can know only what reached
        // the files.
        auto store = load_accounts_from_dir(state.path());
        ASSERT_TRUE(store) << store.error().to_string();
        ASSERT_THAT((*store)->create(account_with("a", "old")), IsOk());
        // The same id means the same file, a.json. The update replaces it, which is why the second
        // load finds one account and no trace of "old".
        Account changed = account_with("a", "new");
        ASSERT_THAT((*store)->update(changed), IsOk());
    }
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 0 accounts from persistent storage"));
    auto store = load_accounts_from_dir(state.path());
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->find_by_thumbprint("old"));
    EXPECT_EQ((*store)->find_by_thumbprint("new")->id, "a");
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 1 accounts from persistent storage"));

    // Without its directory the store refuses every change it cannot write, and keeps its maps.
    std::filesystem::remove_all(state / "accounts");
    // The file is written before the maps change, so this failure must leave b unknown to the
    // store.
    EXPECT_THAT((*store)->create(account_with("b", "tb")),
                AllOf(HasKind(StateError::Kind::Io), IsErrWithText(StartsWith("Failed to persist account b: "))));
    EXPECT_FALSE((*store)->get("b"));
    // The thumbprint differs from the held one; an equal account would return early without trying
    // to write, and no error would show.
    EXPECT_THAT((*store)->update(account_with("a", "newer")),
                IsErrWithText(StartsWith("Failed to persist updated account a: ")));
    EXPECT_EQ((*store)->find_by_thumbprint("new")->id, "a");
    EXPECT_FALSE((*store)->find_by_thumbprint("newer"));
    // One line for each failure: the error is both logged and returned, but must not be logged
    // twice.
    EXPECT_EQ(log.count_starting(Level::Error, kTarget, "Failed to persist account b: "), 1u);
    EXPECT_EQ(log.count_starting(Level::Error, kTarget, "Failed to persist updated account a: "), 1u);
}

TEST(FileAccountStore, AnUpdateThatChangesNothingLeavesTheFileAlone) {
    testing::ScratchDir state;
    auto store = load_accounts_from_dir(state.path());
    ASSERT_TRUE(store);
    Account account = account_with("c", "tc");
    ASSERT_THAT((*store)->create(account), IsOk());
    const auto path = state / "accounts" / "c.json";
    // A rewrite puts a new file in place of the old one, which changes the inode number. An
    // unchanged number therefore shows that nothing was written, even if the text would have been
    // the same.
    const auto written = testing::inode_of(path);
    // Without a real number here, the equality below would prove nothing.
    ASSERT_NE(written, 0u);
    EXPECT_THAT((*store)->update(account), IsOk());
    EXPECT_EQ(testing::inode_of(path), written);
    // One differing member is enough to make the accounts unequal, so this update must reach the
    // disk.
    account.contact = {"mailto:other@example.org"};
    EXPECT_THAT((*store)->update(account), IsOk());
    EXPECT_NE(testing::inode_of(path), written);
    EXPECT_THAT(testing::read_text(path), HasSubstr("mailto:other@example.org"));
}

TEST(FileAccountStore, StartUpSkipsUnreadableFilesAndLetsALaterDuplicateWin) {
    testing::ScratchDir state;
    const auto dir = state / "accounts";
    std::filesystem::create_directories(dir);
    // This goes to a.json; copy.json below holds the same id with another contact, so the id
    // inside the file decides, not its name.
    ASSERT_TRUE(write_account_file(dir, account_with("a", "ta")));
    Account again = account_with("a", "ta");
    again.contact = {"mailto:second@example.org"};
    testing::write_text(dir / "copy.json", to_json(again).dump());
    testing::write_text(dir / "nodate.json",
                        R"({"id": "n", "status": "valid", "contact": [], "jwk_thumbprint": "tn"})");
    // None of these names counts as an account file. Each holds "{}", which would be refused for
    // its missing fields, so reading one by mistake would raise the count of warnings above 2.
    for (const char* ignored : {"a.JSON", "a.json.bak", ".json"}) testing::write_text(dir / ignored, "{}");
    // A directory whose name ends in ".json" passes the name check and fails on reading, which
    // must give a warning and not stop the load. The one named "plain" is passed over silently.
    std::filesystem::create_directories(dir / "folder.json");
    std::filesystem::create_directories(dir / "plain");

    testing::LogCapture log;
    auto store = load_accounts_from_dir(state.path());
    ASSERT_TRUE(store);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 1 accounts from persistent storage"));
    // One for nodate.json and one for folder.json.
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to load account from "), 2u);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget,
                                 "Failed to load account from " + (dir / "nodate.json").native() +
                                     ": missing field `created_at`"),
              1u);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to load account from " + (dir / "folder.json").native()),
              1u);
    const auto loaded = (*store)->get("a");
    ASSERT_TRUE(loaded);
    std::string later;  // of the two files of account a, the one the directory lists last
    // The order of a directory listing is unspecified, so the expected winner is found by listing
    // again; this relies on an unchanged directory being listed in the same order.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "a.json" || name == "copy.json") later = name;
    }
    EXPECT_EQ(loaded->contact.front(), later == "copy.json" ? "mailto:second@example.org" : "mailto:ops@example.org");
    // Both files of account a are read and logged, though a single account remains.
    EXPECT_EQ(log.count_starting(Level::Debug, kTarget, "Loaded account a from "), 2u);
    EXPECT_THAT((*store)->list().size(), 1u);
}

}  // namespace
}  // namespace drelm::acme::state
