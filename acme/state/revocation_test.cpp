/*
 * Exercises the saved revocation list and the CRL cache through their public functions. The file
 * tests mostly add records with add_revocation, which changes a map and its file together, then
 * compare the map, the text on disk, the captured log lines and what load_revocations reads back.
 * Failures come from real file system states: a directory in the file's place, a full disk, a size
 * limit, a killed writer. A refused save has to leave map and file as they were. Cases that change
 * mounts or process limits run in a child process.
 */
#include "acme/state/revocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using base::UtcTime;
using base::log::Level;
using base::testing::HasKind;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::server::revocation";

// Certificate bytes and time are fixed, so two records with the same serial and reason compare
// equal; the disk-refusal test relies on that to see that an old record survived. The time is
// 2025-06-01T08:15:02 UTC plus half a second, which makes the fraction show up in the saved text.
RevokedCertificate revoked(std::string serial, std::uint8_t reason = 1) {
    return RevokedCertificate{std::move(serial), base::Bytes{0x30, 0x03, 0x02, 0x01, 0x07},
                              UtcTime::from_unix(1748765702, 500'000'000), reason};
}

TEST(RevocationFile, SavedTextLoadsBackAndLeavesNoTemporary) {
    testing::ScratchDir state;
    fs::create_directories(state / "ca");
    RevocationMap map;
    ASSERT_THAT(add_revocation(map, revoked("0a1b"), state.path()), IsOk());
    // The whole text is compared, so field order, indentation, base64 padding, the three-digit
    // fraction and the absence of a final newline are all pinned. The bytes 30 03 02 01 07 become
    // "MAMCAQc=".
    EXPECT_EQ(testing::read_text(revocations_path(state.path())), R"([
  {
    "serial": "0a1b",
    "certificate_der": "MAMCAQc=",
    "revoked_at": "2025-06-01T08:15:02.500Z",
    "reason": 1
  }
])");
    ASSERT_THAT(add_revocation(map, revoked("c3\"d4", 4), state.path()), IsOk());
    ASSERT_THAT(add_revocation(map, revoked("0a1b", 5), state.path()), IsOk());  // the same serial again replaces it
    testing::LogCapture log;
    auto loaded = load_revocations(state.path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Three additions under two serials give two entries, and "0a1b" carries reason 5 from the
    // last addition.
    EXPECT_EQ(*loaded, map);
    EXPECT_EQ(loaded->at("0a1b").reason, 5);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 2 persisted revocations from disk"));
    EXPECT_EQ(testing::file_names(state / "ca"), std::vector<std::string>{"revocations.json"});

    ASSERT_THAT(save_revocations(state.path(), RevocationMap{}), IsOk());
    EXPECT_EQ(testing::read_text(revocations_path(state.path())), "[]");
}

TEST(RevocationFile, LoadingReadsWhatTheFileSays) {
    testing::ScratchDir state;
    testing::LogCapture log;
    // No file means no revocations yet: the load succeeds with an empty map and logs nothing,
    // whereas a file that exists but cannot be read is an error.
    auto none = load_revocations(state.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log.lines().empty());

    // The unknown member "by" is ignored, an empty certificate is accepted, and 0 and 255 are the
    // ends of an 8-bit reason. Three elements with two distinct serials load as two records.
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

    // A time with an offset is converted to UTC: 10:00 at +02:00 reads as 08:00Z. A whole second
    // prints without a fraction.
    testing::write_text(revocations_path(state.path()), R"([{"serial": "09", "certificate_der": "",
        "revoked_at": "2025-06-01T10:00:00+02:00", "reason": 0}])");
    EXPECT_EQ(base::format_rfc3339(load_revocations(state.path())->at("09").revoked_at), "2025-06-01T08:00:00Z");
}

// A revocation list that cannot be read must not come back as an empty one: the revocations in
// it would silently be undone at the next save.
TEST(RevocationFile, AnUnreadableFileStopsTheLoadAndIsLeftAsItIs) {
    // A valid element, so the cases built from it fail only for what surrounds it: trailing text,
    // no array, or an array cut off.
    const std::string element = R"({"serial": "01", "certificate_der": "AA==", "revoked_at": "2025-06-01T08:00:00Z", "reason": 1})";
    // Each pair is a file text and a part of the message it must produce. 256 is one above what
    // eight bits hold. "AB==" decodes to one byte with leftover bits that are not zero, and "AA"
    // lacks its padding.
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
    // A directory under the file's name fails when read, before there is text to parse, so the
    // kind is Io rather than Damaged.
    fs::create_directories(revocations_path(state.path()));
    auto unreadable = load_revocations(state.path());
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().to_string(), StartsWith("Failed to read revocation list "));
    EXPECT_EQ(unreadable.error().kind(), StateError::Kind::Io);
}

// A revocation whose save fails must not be in force in memory only: it would come undone at
// the next start although the caller was told it had been made.
TEST(RevocationFile, AFailedRenameIsReportedAndLeavesFileAndMapAsTheyWere) {
    testing::ScratchDir state;
    testing::LogCapture log;
    RevocationMap map;
    // The file's place is taken by a directory with something in it: the rename cannot replace it.
    fs::create_directories(revocations_path(state.path()) / "occupied");
    EXPECT_THAT(add_revocation(map, revoked("01"), state.path()),
                AllOf(HasKind(StateError::Kind::Io), IsErrWithText(StartsWith("Failed to rename revocations temp file: "))));
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to rename revocations temp file: "), 1u);
    EXPECT_TRUE(map.empty());
    // The directory in the way is the only entry left, so the temporary was removed after the
    // failed rename.
    EXPECT_EQ(testing::file_names(state / "ca"), std::vector<std::string>{"revocations.json"});

    ASSERT_THAT(add_revocation(map, revoked("02"), std::nullopt), IsOk());  // no state directory: memory only
    EXPECT_EQ(map.size(), 1u);
}

TEST(RevocationFile, AMissingCaFolderIsMadeAndTheRevocationSurvivesARestart) {
    testing::ScratchDir state;  // a state directory without ca/
    RevocationMap map;
    ASSERT_THAT(add_revocation(map, revoked("0a"), state.path()), IsOk());
    struct stat info {};
    ASSERT_EQ(::stat((state / "ca").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits. What remains gives the owner full access, lets the group
    // read and enter, and shuts others out.
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    auto reloaded = load_revocations(state.path());
    ASSERT_THAT(reloaded, IsOk());
    EXPECT_EQ(*reloaded, map);
    EXPECT_TRUE(reloaded->contains("0a"));

    // A ca/ that cannot be made a folder: the caller is told, and nothing is kept.
    testing::ScratchDir blocked;
    // A plain file named ca makes creating the directory fail, and the save reports that under the
    // prefix of its write step.
    testing::write_text(blocked / "ca", "a file where the folder should be");
    testing::LogCapture log;
    RevocationMap refused;
    EXPECT_THAT(add_revocation(refused, revoked("0b"), blocked.path()),
                AllOf(HasKind(StateError::Kind::Io),
                      IsErrWithText(StartsWith("Failed to write revocations temp file: cannot create directory"))));
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to write revocations temp file: "), 1u);
}

// Fills the file system under `dir` until it refuses another byte.
std::string fill_up(const fs::path& dir) {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // At most sixteen blocks fit into 64 KB. The bound of 100,000 blocks, some 410 MB, ends the
    // loop where no such limit exists.
    for (int i = 0; i < 100'000 && filler.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) {
    }
    // Buffered bytes may not have reached the disk yet, so a failure can first show here. A failed
    // stream is the wanted outcome and gives the empty string.
    filler.flush();
    return filler ? "the file system never filled up" : "";
}

// What the disk refusing a save does: the caller hears of it, and neither the map nor the file
// holds the refused revocation, nor the refused change to one already held. Each case runs in a
// child process, since it takes the disk away from it.
TEST(RevocationFile, ARevocationTheDiskRefusesIsReportedAndNotKept) {
    struct Case {
        const char* name;
        // Prepares the state directory before the first revocation ("skip: ..." when it cannot).
        std::function<std::string(const fs::path&)> prepare;
        // Makes the disk refuse the next, larger save.
        std::function<std::string(const fs::path&)> refuse;
    };
    const Case cases[] = {
        {"a full file system (tmpfs)",
         [](const fs::path& state) -> std::string {
             if (::geteuid() != 0) return "skip: mounting a small file system needs root";
             // The child leaves the shared mount namespace and marks its mounts private, so the
             // tmpfs does not appear in the parent's view and goes away with the namespace when
             // the child ends.
             if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                 return fmt::format("skip: no mount namespace of our own: {}", std::strerror(errno));
             if (::mount("tmpfs", state.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
                 return fmt::format("skip: cannot mount a tmpfs: {}", std::strerror(errno));
             return "";
         },
         fill_up},
        {"a file size limit",
         [](const fs::path&) -> std::string { return ""; },
         [](const fs::path&) -> std::string {
             ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
             // Reading the limit first preserves the hard limit; only the soft one is lowered. The
             // first list, with a five-byte certificate, stays below 2048 bytes, while the next
             // holds 3000 bytes that take 4000 base64 characters.
             rlimit limit{};
             ::getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = 2048;
             return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "setrlimit failed";
         }},
    };
    for (const Case& c : cases) {
        testing::ScratchDir state;
        // The returned string is the child's verdict, empty for success. A gtest check failing
        // inside a child would not count in the parent's result.
        const std::string report = testing::run_in_child([&]() -> std::string {
            if (auto prepared = c.prepare(state.path()); !prepared.empty()) return prepared;
            RevocationMap map;
            if (auto first = add_revocation(map, revoked("01"), state.path()); !first)
                return "the first revocation failed: " + first.error().to_string();
            if (auto refused = c.refuse(state.path()); !refused.empty()) return refused;

            RevokedCertificate large = revoked("02");
            large.certificate_der.assign(3000, 0x42);
            auto added = add_revocation(map, large, state.path());
            if (added) return "a revocation the disk refused was reported as saved";
            // The failure has to come from writing the temporary, before the rename, since the
            // rename is what would replace the good list.
            if (added.error().kind() != StateError::Kind::Io ||
                !added.error().to_string().starts_with("Failed to write revocations temp file: "))
                return "unexpected error: " + added.error().debug_string();
            if (map.size() != 1 || map.contains("02")) return "the map kept the refused revocation";

            // The same refusal for a serial already held: undoing it means putting the former
            // record back, not just erasing the key.
            large.serial = "01";
            large.reason = 4;
            if (add_revocation(map, large, state.path())) return "a refused change was reported as saved";
            if (map.at("01") != revoked("01")) return "the map kept the refused change";

            auto loaded = load_revocations(state.path());
            if (!loaded) return "the file no longer loads: " + loaded.error().to_string();
            if (*loaded != map) return "the file and the map disagree";
            return "";
        });
        if (report.starts_with("skip: ")) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << report << "\n";
            continue;
        }
        EXPECT_EQ(report, "") << c.name;
    }
}

// A save killed at any moment leaves the last complete list: every revocation saved before the
// kill is still there when the list is loaded again.
TEST(RevocationFile, ASaveKilledMidWriteLosesNoEarlierRevocation) {
    testing::ScratchDir state;
    fs::create_directories(state / "ca");
    RevocationMap map;
    for (int i = 0; i < 3; ++i) ASSERT_THAT(add_revocation(map, revoked(fmt::format("base{}", i)), state.path()), IsOk());

    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(testing::kill_writer_after(std::chrono::milliseconds(20 + 15 * round), [&] {
            // Each round grows a copy that starts from the three base entries, so a round's first
            // save drops the child entries of the round before.
            RevocationMap growing = map;
            for (int i = 0;; ++i) {
                RevokedCertificate record = revoked(fmt::format("child{}", i));
                // At 2000 bytes a record the file grows with every save, so the later writes take
                // longer. The fill byte wraps after 255.
                record.certificate_der.assign(2000, static_cast<std::uint8_t>(i));
                if (!add_revocation(growing, std::move(record), state.path())) ::_exit(3);
            }
        }));

        auto loaded = load_revocations(state.path());
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(loaded->contains(fmt::format("base{}", i)));
        // How many child entries were saved is left open, since the kill can fall anywhere; those
        // present must have their full 2000 bytes.
        for (const auto& [serial, record] : *loaded) {
            if (serial.starts_with("child")) {
                EXPECT_EQ(record.certificate_der.size(), 2000u);
            }
        }
    }
}

TEST(CrlCache, KeepsABuildOnlyWhenNoRevocationCameBetweenAndNeverAnOlderNumber) {
    CrlCache cache;
    EXPECT_FALSE(cache.get());
    const auto now = std::chrono::steady_clock::now();

    // A build that started before a revocation cleared the cache lacks that revocation.
    const CrlCache::Generation before_revocation = cache.generation();
    invalidate_crl_cache(cache);
    // The generation was noted before the build began and the invalidation has changed it since,
    // so the build is refused and the cache stays empty.
    EXPECT_FALSE(cache.put({base::Bytes{1}, 1, now}, before_revocation));
    EXPECT_FALSE(cache.get());

    // With a current generation the empty cache accepts number 3. After that 2 is refused and 4 is
    // taken.
    EXPECT_TRUE(cache.put({base::Bytes{2}, 3, now}, cache.generation()));
    // A slower build of a lower number finishing last does not replace it.
    EXPECT_FALSE(cache.put({base::Bytes{3}, 2, now}, cache.generation()));
    EXPECT_EQ(cache.get()->der, (base::Bytes{2}));
    EXPECT_TRUE(cache.put({base::Bytes{4}, 4, now}, cache.generation()));
    EXPECT_EQ(cache.get()->crl_number, 4u);

    invalidate_crl_cache(cache);
    EXPECT_FALSE(cache.get());
}

}  // namespace
}  // namespace drelm::acme::state
