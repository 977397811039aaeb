#include "acme/state/revocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using base::UtcTime;
using base::log::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::server::revocation";

RevokedCertificate revoked(std::string serial, std::uint8_t reason = 1) {
    return RevokedCertificate{std::move(serial), base::Bytes{0x30, 0x03, 0x02, 0x01, 0x07},
                              UtcTime::from_unix(1748765702, 500'000'000), reason};
}

TEST(RevocationFile, SavedTextLoadsBackAndLeavesNoTemporary) {
    testing::ScratchDir state;
    fs::create_directories(state / "ca");
    RevocationMap map;
    add_revocation(map, revoked("0a1b"), state.path());
    EXPECT_EQ(testing::read_text(revocations_path(state.path())), R"([
  {
    "serial": "0a1b",
    "certificate_der": "MAMCAQc=",
    "revoked_at": "2025-06-01T08:15:02.500Z",
    "reason": 1
  }
])");
    add_revocation(map, revoked("c3\"d4", 4), state.path());
    add_revocation(map, revoked("0a1b", 5), state.path());  // the same serial again replaces it
    testing::LogCapture log;
    auto loaded = load_revocations(state.path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, map);
    EXPECT_EQ(loaded->at("0a1b").reason, 5);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 2 persisted revocations from disk"));
    EXPECT_EQ(testing::file_names(state / "ca"), std::vector<std::string>{"revocations.json"});

    save_revocations(state.path(), RevocationMap{});
    EXPECT_EQ(testing::read_text(revocations_path(state.path())), "[]");
}

TEST(RevocationFile, LoadingReadsWhatTheFileSays) {
    testing::ScratchDir state;
    testing::LogCapture log;
    auto none = load_revocations(state.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.lines().empty());

    testing::write_text(revocations_path(state.path()), R"([
      {"serial": "01", "certificate_der": "", "revoked_at": "2025-06-01T10:00:00+02:00", "reason": 0, "by": "admin"},
      {"serial": "02", "certificate_der": "AA==", "revoked_at": "2025-06-01T08:00:00Z", "reason": 255},
      {"serial": "01", "certificate_der": "AQI=", "revoked_at": "2025-06-02T08:00:00Z", "reason": 3}
    ])");
    auto map = load_revocations(state.path());
    ASSERT_TRUE(map) << map.error().to_string();
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("01").certificate_der, (base::Bytes{1, 2}));  // the later element wins
    EXPECT_EQ(map->at("01").reason, 3);
    EXPECT_EQ(map->at("02").reason, 255);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 2 persisted revocations from disk"));

    testing::write_text(revocations_path(state.path()), R"([{"serial": "09", "certificate_der": "",
        "revoked_at": "2025-06-01T10:00:00+02:00", "reason": 0}])");
    EXPECT_EQ(base::format_rfc3339(load_revocations(state.path())->at("09").revoked_at), "2025-06-01T08:00:00Z");
}

// A revocation list that cannot be read must not come back as an empty one: the revocations in
// it would silently be undone at the next save.
TEST(RevocationFile, AnUnreadableFileStopsTheLoadAndIsLeftAsItIs) {
    const std::string element = R"({"serial": "01", "certificate_der": "AA==", "revoked_at": "2025-06-01T08:00:00Z", "reason": 1})";
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"serial": "01", "certificate_der": "AA==", "revoked_at": "2025-06-01T08:00:00Z", "reason": 256}])",
         "invalid value: integer `256`, expected u8"},
        {R"([{"serial": "01", "certificate_der": "AB==", "revoked_at": "2025-06-01T08:00:00Z", "reason": 1}])",
         "invalid base64"},
        {R"([{"serial": "01", "certificate_der": "AA", "revoked_at": "2025-06-01T08:00:00Z", "reason": 1}])",
         "invalid base64"},
        {R"([{"serial": "01", "certificate_der": "AA==", "reason": 1}])", "missing field `revoked_at`"},
        {R"([{"serial": "01", "serial": "02", "certificate_der": "AA==", "revoked_at": "2025-06-01T08:00:00Z", "reason": 1}])",
         "duplicate field `serial`"},
        {R"([{"serial": "01", "certificate_der": "AA==", "revoked_at": "June 1st", "reason": 1}])", "Invalid date-time"},
        {"[" + element + "] garbage", "trailing characters"},
        {element, "invalid type: map, expected a sequence"},
        {"[" + element + ",", "unexpected end of input"},
    };
    for (const auto& [text, message] : cases) {
        testing::ScratchDir state;
        testing::write_text(revocations_path(state.path()), text);
        testing::LogCapture log;
        auto map = load_revocations(state.path());
        ASSERT_FALSE(map) << text;
        EXPECT_THAT(map.error().to_string(),
                    StartsWith("Failed to parse revocation list " + revocations_path(state.path()).native() + ": "));
        EXPECT_EQ(map.error().kind(), StateError::Kind::Damaged) << text;
        EXPECT_THAT(map.error().detail(), HasSubstr(message)) << text;
        EXPECT_EQ(log.count_starting(Level::Error, kTarget, "Failed to parse revocations.json: "), 1u);
        EXPECT_EQ(testing::read_text(revocations_path(state.path())), text);
    }
    testing::ScratchDir state;
    fs::create_directories(revocations_path(state.path()));
    auto unreadable = load_revocations(state.path());
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().to_string(), StartsWith("Failed to read revocation list "));
    EXPECT_EQ(unreadable.error().kind(), StateError::Kind::Io);
}

TEST(RevocationFile, FailedSavesLeaveThePreviousFile) {
    testing::ScratchDir state;
    testing::LogCapture log;
    RevocationMap map;
    add_revocation(map, revoked("01"), state.path());  // there is no ca/ directory
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to write revocations temp file: "), 1u);
    EXPECT_FALSE(fs::exists(state / "ca"));
    EXPECT_EQ(map.size(), 1u);

    // The file's place is taken by a directory with something in it: the rename cannot replace it.
    fs::create_directories(revocations_path(state.path()) / "occupied");
    save_revocations(state.path(), map);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to rename revocations temp file: "), 1u);
    EXPECT_EQ(testing::file_names(state / "ca"), std::vector<std::string>{"revocations.json"});

    add_revocation(map, revoked("02"), std::nullopt);  // without a state directory: memory only
    EXPECT_EQ(map.size(), 2u);
}

// A save killed at any moment leaves the last complete list: every revocation saved before the
// kill is still there when the list is loaded again.
TEST(RevocationFile, ASaveKilledMidWriteLosesNoEarlierRevocation) {
    testing::ScratchDir state;
    fs::create_directories(state / "ca");
    RevocationMap map;
    for (int i = 0; i < 3; ++i) add_revocation(map, revoked(fmt::format("base{}", i)), state.path());

    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(testing::kill_writer_after(std::chrono::milliseconds(20 + 15 * round), [&] {
            RevocationMap growing = map;
            for (int i = 0;; ++i) {
                RevokedCertificate record = revoked(fmt::format("child{}", i));
                record.certificate_der.assign(2000, static_cast<std::uint8_t>(i));
                add_revocation(growing, std::move(record), state.path());
            }
        }));

        auto loaded = load_revocations(state.path());
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(loaded->contains(fmt::format("base{}", i)));
        for (const auto& [serial, record] : *loaded) {
            if (serial.starts_with("child")) {
                EXPECT_EQ(record.certificate_der.size(), 2000u);
            }
        }
    }
}

TEST(CrlCache, InvalidationDropsTheCachedCrl) {
    CrlCache cache;
    EXPECT_FALSE(cache.get());
    cache.put(base::Bytes{1, 2, 3});
    EXPECT_EQ(cache.get(), (base::Bytes{1, 2, 3}));
    invalidate_crl_cache(cache);
    EXPECT_FALSE(cache.get());
}

}  // namespace
}  // namespace drelm::acme::state
