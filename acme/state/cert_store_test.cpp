/*
 * Checks that the memory and file certificate stores agree with their contract on lookup by id and
 * by serial, eviction, restart, failed writes and concurrent reads. Small helpers build bundles
 * whose summary, or lack of one, decides whether a serial is indexed and whether eviction may take
 * them. The file store tests work in a scratch directory and often write or remove files directly,
 * so that cache, serial index and disk can be made to disagree on purpose. Log lines are part of
 * what is checked, so a changed message text or level in the store fails here too.
 */
#include "acme/state/cert_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"
#include "base/dir_walk.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using base::UtcTime;
using base::log::Level;
using base::testing::HasKind;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::StartsWith;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The target under which the store's log lines are expected. It differs from the C++ namespace,
// and each log assertion below matches on it.
constexpr std::string_view kTarget = "drelm_acme::server::types";

// Without a time the bundle gets no summary at all, so `serial` is dropped: such a bundle is
// indexed under no serial and eviction never takes it. With a time, callers that leave out
// `serial` all share "01".
PersistentCertBundle bundle_issued_at(std::optional<std::int64_t> unix_seconds, std::string pem = "PEM\n",
                                      std::string serial = "01") {
    PersistentCertBundle bundle{std::move(pem), "CHAIN\n", std::nullopt};
    if (unix_seconds) {
        CertificateMetadata m;
        m.serial = std::move(serial);
        m.issued_at = UtcTime::from_unix(*unix_seconds);
        bundle.metadata = m;
    }
    return bundle;
}

// Copies the ids, because the listed entries are views that last only until the store changes. The
// order is the map's, so callers compare without regard to order.
std::vector<std::string> ids_of(const CertStore& store) {
    std::vector<std::string> ids;
    for (const CertStoreEntry& e : store.list()) ids.emplace_back(e.id);
    return ids;
}

// The PEM text repeats the serial, so a reader can tell from the bundle alone whether its parts
// belong together. It has to be built before `serial` is moved from.
PersistentCertBundle with_serial(std::string serial, std::int64_t issued_at = 1) {
    std::string pem = "PEM " + serial;
    return bundle_issued_at(issued_at, std::move(pem), std::move(serial));
}

TEST(MemoryCertStore, NamesTheIdsOfASerialAsBundlesComeAndGo) {
    MemoryCertStore store;
    ASSERT_THAT(store.store("c1", with_serial("0a")), IsOk());
    ASSERT_THAT(store.store("c2", with_serial("0b")), IsOk());
    ASSERT_THAT(store.store("c3", with_serial("0a")), IsOk());  // the same serial twice
    // No summary, so the helper's default serial "01" is not recorded for c4.
    ASSERT_THAT(store.store("c4", bundle_issued_at(std::nullopt)), IsOk());
    EXPECT_THAT(store.ids_with_serial("0a"), ::testing::ElementsAre("c1", "c3"));
    EXPECT_THAT(store.ids_with_serial("0b"), ::testing::ElementsAre("c2"));
    EXPECT_TRUE(store.ids_with_serial("0A").empty());  // exact text only
    EXPECT_TRUE(store.ids_with_serial("").empty());
    EXPECT_TRUE(store.ids_with_serial("0").empty());

    // A replacement moves the id to its new serial; one without a summary takes it off.
    ASSERT_THAT(store.store("c1", with_serial("0b")), IsOk());
    // c1 has just left "0a" and c3 leaves it here, which empties that serial; c4 then takes it up
    // again below.
    ASSERT_THAT(store.store("c3", bundle_issued_at(std::nullopt)), IsOk());
    EXPECT_TRUE(store.ids_with_serial("0a").empty());
    EXPECT_THAT(store.ids_with_serial("0b"), ::testing::ElementsAre("c1", "c2"));
    ASSERT_THAT(store.store("c4", with_serial("0a")), IsOk());
    EXPECT_THAT(store.ids_with_serial("0a"), ::testing::ElementsAre("c4"));
}

// The file store names every bundle it has on disk, whether its cache still holds it or not.
TEST(FileCertStore, NamesTheIdsOfASerialForEveryFileCachedOrNot) {
    testing::ScratchDir state;
    const fs::path dir = state / "certificates";
    // Written before the store is opened, so d0's serial can only come from the start-up load.
    testing::write_text(cert_bundle_path(dir, "d0"), to_json(with_serial("aa", 10)).dump());
    auto store = FileCertStore::open(dir);
    ASSERT_TRUE(store);
    EXPECT_THAT((*store)->ids_with_serial("aa"), ::testing::ElementsAre("d0"));  // loaded at start-up
    ASSERT_THAT((*store)->store("d1", with_serial("bb", 1)), IsOk());
    ASSERT_THAT((*store)->store("d2", with_serial("bb", 2)), IsOk());
    ASSERT_THAT((*store)->store("d3", bundle_issued_at(std::nullopt)), IsOk());

    // Evicted from memory: still named, and read back from its file.
    EXPECT_EQ(evict_cached_certificates(**store), 3u);
    EXPECT_THAT(ids_of(**store), UnorderedElementsAre("d3"));
    EXPECT_THAT((*store)->ids_with_serial("bb"), ::testing::ElementsAre("d1", "d2"));
    EXPECT_THAT((*store)->ids_with_serial("aa"), ::testing::ElementsAre("d0"));
    // A miss that reads the file and caches d2 again, while d1 stays out of the cache for the
    // replacement below.
    ASSERT_TRUE((*store)->get("d2"));
    EXPECT_EQ((*store)->get("d2")->certificate_pem, "PEM bb");

    // Replacing an evicted bundle moves its id to the new serial.
    ASSERT_THAT((*store)->store("d1", with_serial("cc", 3)), IsOk());
    EXPECT_THAT((*store)->ids_with_serial("bb"), ::testing::ElementsAre("d2"));
    EXPECT_THAT((*store)->ids_with_serial("cc"), ::testing::ElementsAre("d1"));

    // A bundle whose file could not be written is not named.
    testing::write_text(dir / "e0", "a file where the shard directory should be");
    EXPECT_FALSE((*store)->store("e0e0", with_serial("dd")));
    EXPECT_TRUE((*store)->ids_with_serial("dd").empty());

    // A file written behind the store's back is named once a lookup by id has read it.
    testing::write_text(cert_bundle_path(dir, "f0"), to_json(with_serial("ee")).dump());
    // Asking by serial reads no files, so f0 stays unknown until the `get` below loads it.
    EXPECT_TRUE((*store)->ids_with_serial("ee").empty());
    ASSERT_TRUE((*store)->get("f0"));
    EXPECT_THAT((*store)->ids_with_serial("ee"), ::testing::ElementsAre("f0"));

    // After a restart, and in a store made from a map its caller loaded.
    auto reopened = FileCertStore::open(dir);
    ASSERT_TRUE(reopened);
    EXPECT_THAT((*reopened)->ids_with_serial("bb"), ::testing::ElementsAre("d2"));
    EXPECT_THAT((*reopened)->ids_with_serial("cc"), ::testing::ElementsAre("d1"));
    EXPECT_THAT((*reopened)->ids_with_serial("ee"), ::testing::ElementsAre("f0"));
    CertMap map;
    map.emplace("g0", with_serial("ff"));
    // g0 has no file in `dir`: this constructor takes its serials from the map alone and does not
    // look at the directory.
    FileCertStore made(dir, std::move(map));
    EXPECT_THAT(made.ids_with_serial("ff"), ::testing::ElementsAre("g0"));
}

TEST(CertBundlePath, ShardsByCharacters) {
    const fs::path dir = "/s/certificates";
    // The accented case tells characters from bytes: é and è take two bytes each in UTF-8, so
    // cutting by bytes would give é/è instead of éè/ab. The empty id pads both shards and leaves a
    // file named just ".json".
    const std::pair<std::string, std::string> cases[] = {
        {"abcdef", "/s/certificates/ab/cd/abcdef.json"}, {"abc", "/s/certificates/ab/c_/abc.json"},
        {"ab", "/s/certificates/ab/__/ab.json"},         {"a", "/s/certificates/a_/__/a.json"},
        {"", "/s/certificates/__/__/.json"},             {"éèab", "/s/certificates/éè/ab/éèab.json"},
    };
    for (const auto& [id, path] : cases) EXPECT_EQ(cert_bundle_path(dir, id).native(), path) << id;
}

TEST(CertBundleFile, FixedTextAndStrictReading) {
    testing::ScratchDir dir;
    PersistentCertBundle bundle{"-----BEGIN CERTIFICATE-----\nAA==\n", "", std::nullopt};
    // Pins the stored text: the field order, an empty chain written as "" and a missing summary
    // written as null instead of being left out.
    EXPECT_EQ(to_json(bundle).dump(2), R"({
  "certificate_pem": "-----BEGIN CERTIFICATE-----\nAA==\n",
  "chain_pem": "",
  "metadata": null
})");
    // One case for each kind of refusal: a field left out, a field given twice, text after the
    // object, and a summary that is present but incomplete. A summary is optional as a whole, not
    // in its parts.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"certificate_pem": "x"})", "missing field `chain_pem`"},
        {R"({"certificate_pem": "x", "chain_pem": "y", "chain_pem": "z"})", "duplicate field `chain_pem`"},
        {R"({"certificate_pem": "x", "chain_pem": "y"} [])", "trailing characters"},
        {R"({"certificate_pem": "x", "chain_pem": "y", "metadata": {"serial": "01"}})", "missing field `subject`"},
    };
    for (const auto& [text, message] : refused) {
        testing::write_text(dir / "b.json", text);
        auto read = read_cert_bundle(dir / "b.json");
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().kind(), StateError::Kind::Damaged) << text;
        EXPECT_THAT(read.error().to_string(), HasSubstr(message));
    }
    // Unknown fields are ignored and an absent `metadata` reads as no summary, unlike the absent
    // `chain_pem` refused above.
    testing::write_text(dir / "0a1b.json", R"({"certificate_pem": "x", "chain_pem": "y", "other": 1})");
    auto read = read_cert_bundle(dir / "0a1b.json");
    ASSERT_TRUE(read) << read.error().to_string();
    // The id comes from the file name; nothing inside the file repeats it.
    EXPECT_EQ(read->first, "0a1b");
    EXPECT_FALSE(read->second.metadata);
}

TEST(FileCertStore, StoresReloadsAndReadsFilesItDidNotLoad) {
    testing::ScratchDir state;
    const fs::path dir = state / "certificates";
    testing::LogCapture log;
    {
        auto store = FileCertStore::open(dir);
        ASSERT_TRUE(store) << store.error().to_string();
        ASSERT_THAT((*store)->store("c35a01", bundle_issued_at(100, "first")), IsOk());
        ASSERT_THAT((*store)->store("c35a01", bundle_issued_at(100, "second")), IsOk());
        EXPECT_EQ((*store)->get("c35a01")->certificate_pem, "second");
    }
    // Reads the file without the store, to show that the replacement reached the disk and not just
    // the cache.
    EXPECT_EQ(read_cert_bundle(dir / "c3" / "5a" / "c35a01.json")->second.certificate_pem, "second");
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "Saved certificate c35a01 to " + (dir / "c3/5a/c35a01.json").native()));

    // A flat file and a file that does not parse, present at start-up.
    testing::write_text(dir / "flat01.json", to_json(bundle_issued_at(std::nullopt, "flat")).dump());
    testing::write_text(dir / "ba" / "d0" / "bad0.json", R"({"certificate_pem": "x"})");
    auto store = FileCertStore::open(dir);
    ASSERT_TRUE(store);
    // Only bundles that could be read are counted: c35a01 and flat01. The damaged bad0 gets a
    // warning and does not make `open` fail.
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 2 certificates from persistent storage"));
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to load certificate from " + (dir / "ba/d0/bad0.json").native()),
              1u);
    EXPECT_THAT(ids_of(**store), UnorderedElementsAre("c35a01", "flat01"));
    EXPECT_EQ((*store)->get("flat01")->certificate_pem, "flat");

    // Written behind the store's back: found on a cache miss, sharded path first.
    testing::write_text(dir / "ne" / "w0" / "new0.json", to_json(bundle_issued_at(5, "sharded")).dump());
    testing::write_text(dir / "new0.json", to_json(bundle_issued_at(5, "flat")).dump());
    log.clear();
    EXPECT_EQ((*store)->get("new0")->certificate_pem, "sharded");
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "Cache miss for cert new0, loaded from disk"));
    // The damaged file is tried again on a lookup by id, with its own warning text, and the caller
    // gets null as if there were no bundle.
    EXPECT_FALSE((*store)->get("bad0"));
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to load cert bad0 from disk: missing field `chain_pem`"), 1u);
    EXPECT_FALSE((*store)->get("absent"));
    // Joined to the directory, this id would lead back to the real flat01.json. It must find
    // nothing, since an id may not work as a path.
    EXPECT_FALSE((*store)->get("../certificates/flat01"));
    // Files are counted, not ids or readable bundles: c35a01, flat01, the damaged bad0, and new0
    // twice, once sharded and once flat.
    EXPECT_EQ((*store)->count_on_disk(), 5u);
}

// Start-up may load the bundle files itself and hand the filled map to the store.
TEST(FileCertStore, MadeFromAMapLoadedByTheCaller) {
    testing::ScratchDir state;
    const fs::path dir = state / "certificates";
    testing::write_text(cert_bundle_path(dir, "0a0b0c"), to_json(bundle_issued_at(7, "loaded")).dump());
    // The walk must be recursive because bundle files lie two shard directories down.
    const auto files = base::list_json_files(dir, base::WalkDepth::Recursive);
    ASSERT_TRUE(files);
    CertMap map;
    for (const fs::path& file : *files) {
        auto loaded = read_cert_bundle(file);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        // Should two files carry the same id, the one read later wins.
        map.insert_or_assign(std::move(loaded->first), std::move(loaded->second));
    }
    FileCertStore store(dir, std::move(map));
    EXPECT_EQ(store.cached(), 1u);
    EXPECT_EQ(store.get("0a0b0c")->certificate_pem, "loaded");
    ASSERT_THAT(store.store("ffee", bundle_issued_at(8, "stored")), IsOk());
    EXPECT_EQ(read_cert_bundle(dir / "ff" / "ee" / "ffee.json")->second.certificate_pem, "stored");
    // One file written by the test and one by `store`: the count walks the directory and does not
    // depend on the map handed in.
    EXPECT_EQ(store.count_on_disk(), 2u);
}

// A certificate whose bundle was not written is reported and never served: finalization must not
// answer "valid" for a certificate a restart would lose.
TEST(FileCertStore, ABundleThatCouldNotBeWrittenIsReportedAndNotServed) {
    testing::ScratchDir state;
    const fs::path dir = state / "certificates";
    auto store = FileCertStore::open(dir);
    ASSERT_TRUE(store);
    ASSERT_THAT((*store)->store("cdef", bundle_issued_at(1, "kept")), IsOk());
    // Blocks the shard directory ab/cd that the id abcd needs.
    testing::write_text(dir / "ab", "a file where the shard directory should be");
    // Takes away the file of the bundle already stored and blocks its shard directory too, so
    // replacing cdef must fail while the first bundle lives on in the cache alone.
    fs::remove_all(dir / "cd");
    testing::write_text(dir / "cd", "and another");
    testing::LogCapture log;
    EXPECT_THAT((*store)->store("abcd", bundle_issued_at(1)),
                AllOf(HasKind(StateError::Kind::Io), IsErrWithText(StartsWith("Failed to persist certificate abcd: "))));
    // Refused because of the id itself, hence Internal and not Io. The check that no "a" exists at
    // the end shows that the refusal comes before any directory is made: the first shard would be
    // "a/".
    EXPECT_THAT((*store)->store("a/b", bundle_issued_at(1)),
                AllOf(HasKind(StateError::Kind::Internal),
                      IsErrWithText("Failed to persist certificate a/b: the id cannot name a file")));
    // The failed replacement must not touch the cached bundle, so the text "kept" is still served
    // below.
    EXPECT_THAT((*store)->store("cdef", bundle_issued_at(2, "replacement")), HasKind(StateError::Kind::Io));
    EXPECT_EQ(log.count_starting(Level::Error, kTarget, "Failed to persist certificate abcd: "), 1u);
    EXPECT_TRUE(log.has(Level::Error, kTarget, "Failed to persist certificate a/b: the id cannot name a file"));
    EXPECT_FALSE((*store)->get("abcd"));
    EXPECT_FALSE((*store)->get("a/b"));
    EXPECT_EQ((*store)->get("cdef")->certificate_pem, "kept");  // the one whose file was written
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(CertEviction, OldestBundlesWithSummariesGoFirstAndFilesStay) {
    CertMap bundles;
    // m0 is the newest and m125009 the oldest. A full batch of 125,000 therefore removes m10 to
    // m125009 and leaves m0 to m9 beside the five bundles without a summary, 15 in all.
    for (std::int64_t i = 0; i < 125'010; ++i) bundles.emplace(fmt::format("m{}", i), bundle_issued_at(1'000'000 - i));
    for (int i = 0; i < 5; ++i) bundles.emplace(fmt::format("n{}", i), bundle_issued_at(std::nullopt));
    EXPECT_EQ(evict_oldest_certificates(bundles), 125'000u);
    ASSERT_EQ(bundles.size(), 15u);
    for (std::int64_t i = 0; i < 10; ++i) EXPECT_TRUE(bundles.contains(fmt::format("m{}", i))) << i;  // the newest
    std::vector<std::string> told;
    // Fewer than a batch can go now: the ten with a summary are removed and the callback hears of
    // each one once.
    EXPECT_EQ(evict_oldest_certificates(bundles, [&](std::string_view id) { told.emplace_back(id); }), 10u);
    EXPECT_EQ(told.size(), 10u);
    for (const std::string& id : told) EXPECT_FALSE(bundles.contains(id)) << id;
    EXPECT_EQ(evict_oldest_certificates(bundles), 0u);  // bundles without a summary are never evicted
    EXPECT_EQ(bundles.size(), 5u);

    // Among bundles issued at the same moment, the smaller ids go first.
    CertMap same_time;
    // Ids are inserted from the largest down, so insertion order cannot pass for id order. The
    // zero padding makes text order match number order.
    for (int i = 0; i < 125'003; ++i) same_time.emplace(fmt::format("t{:06}", 125'002 - i), bundle_issued_at(50));
    // Older by one second, so it goes first in spite of the largest id. The other 124,999 places
    // in the batch go to t000000 to t124998, which leaves four.
    same_time.emplace("t999999", bundle_issued_at(49));
    EXPECT_EQ(evict_oldest_certificates(same_time), 125'000u);
    EXPECT_THAT(same_time, ::testing::UnorderedElementsAre(::testing::Key("t124999"), ::testing::Key("t125000"),
                                                           ::testing::Key("t125001"), ::testing::Key("t125002")));

    testing::ScratchDir state;
    auto store = FileCertStore::open(state / "certificates");
    ASSERT_TRUE(store);
    ASSERT_THAT((*store)->store("aa01", bundle_issued_at(1)), IsOk());
    ASSERT_THAT((*store)->store("aa02", bundle_issued_at(2)), IsOk());
    ASSERT_THAT((*store)->store("aa03", bundle_issued_at(std::nullopt)), IsOk());
    testing::LogCapture log;
    EXPECT_EQ(evict_cached_certificates(**store), 2u);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Evicted 2 certificates from memory cache (1 remain, files preserved on disk)"));
    EXPECT_THAT(ids_of(**store), UnorderedElementsAre("aa03"));
    EXPECT_EQ((*store)->count_on_disk(), 3u);
    // The lookup puts aa01 back in the cache, which is why the next eviction finds one bundle to
    // remove and the one after it none. An eviction that removes nothing logs nothing.
    EXPECT_TRUE((*store)->get("aa01"));  // back from its file
    log.clear();
    EXPECT_EQ(evict_cached_certificates(**store), 1u);
    EXPECT_EQ(evict_cached_certificates(**store), 0u);
    EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Evicted"), 1u);
}

// A directory holding more bundles than the cache may: start-up still learns every serial, but
// keeps only the bundles without a summary and the newest others; the rest stay on disk.
TEST(FileCertStore, OpenCachesAtMostItsLimitNewestFirstAndNamesEverySerial) {
    testing::ScratchDir state;
    const fs::path dir = state / "certificates";
    // Issued at 1..8, with "b3" and "c3" at the same time; "n1" and "n2" without a summary.
    const std::pair<std::string, std::optional<std::int64_t>> files[] = {
        {"a1", 1}, {"a2", 2}, {"c3", 3}, {"b3", 3}, {"a5", 5}, {"a6", 6}, {"a7", 7}, {"a8", 8}, {"n1", {}}, {"n2", {}},
    };
    for (const auto& [id, issued] : files)
        testing::write_text(cert_bundle_path(dir, id), to_json(bundle_issued_at(issued, "PEM " + id, "s" + id)).dump());
    const struct {
        std::size_t limit;
        std::vector<std::string> cached;
    } cases[] = {
        {10, {"a1", "a2", "b3", "c3", "a5", "a6", "a7", "a8", "n1", "n2"}},
        {7, {"c3", "a5", "a6", "a7", "a8", "n1", "n2"}},  // of the two issued at 3, the larger id stays
        {5, {"a6", "a7", "a8", "n1", "n2"}},
        {1, {"n1", "n2"}},  // bundles without a summary are never evicted
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        auto store = FileCertStore::open(dir, c.limit);
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_THAT(ids_of(**store), ::testing::UnorderedElementsAreArray(c.cached)) << c.limit;
        // The count is of files read, not of bundles kept, so it is 10 at every limit.
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 10 certificates from persistent storage")) << c.limit;
        // Nothing is left out at limit 10, and then no eviction line may appear.
        const std::size_t left = 10 - c.cached.size();
        EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Evicted"), left > 0 ? 1u : 0u) << c.limit;
        if (left > 0) {
            EXPECT_TRUE(log.has(Level::Info, kTarget,
                                fmt::format("Evicted {} certificates from memory cache ({} remain, files preserved on disk)",
                                            left, c.cached.size())))
                << c.limit;
        }
        // Ids are looked up by serial whether or not this limit left them in the cache; n1 and n2
        // have no serial to ask for.
        for (const auto& [id, issued] : files) {
            if (!issued) continue;
            EXPECT_THAT((*store)->ids_with_serial("s" + id), ::testing::ElementsAre(id)) << c.limit;
        }
        EXPECT_EQ((*store)->count_on_disk(), 10u);
    }

    // A bundle left on disk is served from its file, and the limit holds for the cache's fills
    // and commits afterwards: over it, the next insert evicts the oldest with a summary.
    auto store = FileCertStore::open(dir, 5);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->get("a1"));
    // Five bundles were cached, which is not more than the limit of 5, so a1 went in without an
    // eviction and made six.
    EXPECT_EQ((*store)->cached(), 6u);
    // Six is over the limit, so this fill evicts first. A batch is far larger than the cache, so
    // all four with a summary go (a1, a6, a7, a8), not just enough to get back to the limit, and
    // then a2 is added.
    EXPECT_EQ((*store)->read("a2")->certificate_pem, "PEM a2");
    EXPECT_THAT(ids_of(**store), UnorderedElementsAre("n1", "n2", "a2"));
    // Three bundles are cached, so this commit adds a fourth without evicting.
    ASSERT_THAT((*store)->store("z9", bundle_issued_at(9, "PEM z9", "sz9")), IsOk());
    EXPECT_THAT(ids_of(**store), UnorderedElementsAre("n1", "n2", "a2", "z9"));
    EXPECT_THAT((*store)->ids_with_serial("sa1"), ::testing::ElementsAre("a1"));
}

// `read` is the download path: it runs under the store's shared lock, many at once, and must
// give what `get` gives, filling the file store's cache from disk just as `get` does.
TEST(CertStoreRead, GivesWhatGetGivesAndFillsTheCacheFromManyReadersAtOnce) {
    testing::ScratchDir state;
    auto opened = FileCertStore::open(state / "certificates");
    ASSERT_TRUE(opened);
    FileCertStore& files = **opened;
    MemoryCertStore memory;
    constexpr int kBundles = 64;
    for (int i = 0; i < kBundles; ++i) {
        // The serials run from 00 to 07, so each is shared by eight ids, and the issue times from
        // 1 to 64.
        const std::string id = fmt::format("r{:03}", i);
        ASSERT_THAT(files.store(id, with_serial(fmt::format("{:02x}", i % 8), i + 1)), IsOk());
        ASSERT_THAT(memory.store(id, with_serial(fmt::format("{:02x}", i % 8), i + 1)), IsOk());
    }
    // Every bundle but the newest leaves the cache; its file and its serial stay.
    ASSERT_EQ(evict_cached_certificates(files), static_cast<std::size_t>(kBundles));
    // Stored after the eviction, so the readers start with one id that is a hit and 64 that must
    // come from disk.
    ASSERT_THAT(files.store("r999", with_serial("ff", 1000)), IsOk());
    ASSERT_EQ(files.cached(), 1u);
    testing::write_text(state / "certificates" / "ba" / "d0" / "bad0.json", R"({"certificate_pem": "x"})");

    testing::LogCapture log;
    // Apart from r999, these ids must give nothing: one has no file, one has a damaged file and
    // one is a path to an existing bundle. None of the three starts with "r", which is how the
    // readers tell what to expect.
    std::vector<std::string> ids = {"r999", "absent", "bad0", "../certificates/r001"};
    for (int i = 0; i < kBundles; ++i) ids.push_back(fmt::format("r{:03}", i));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t k = 0; k < ids.size(); ++k) {
                    // Each thread starts seven ids further on than the one before, so that
                    // different ids are missed at the same time while the threads still cross the
                    // same ones.
                    const std::string& id = ids[(k + static_cast<std::size_t>(t) * 7) % ids.size()];
                    const auto got = files.read(id);
                    const bool present = id.starts_with("r");
                    if (got.has_value() != present) ++wrong;
                    // PEM and serial were stored as a matching pair, so a copy mixed from two
                    // bundles would show up here.
                    if (got && got->certificate_pem != "PEM " + got->metadata->serial) ++wrong;
                }
            }
        });
    }
    // All readers must be done before the calls to `get` below, which need the store to
    // themselves.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each of the 64 bundles was cached under its id however many readers missed it together, and
    // the three failing ids added nothing.
    EXPECT_EQ(files.cached(), static_cast<std::size_t>(kBundles) + 1);
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "Cache miss for cert r000, loaded from disk"));
    EXPECT_GE(log.count_starting(Level::Warn, kTarget, "Failed to load cert bad0 from disk"), 1u);

    // Against `get`, on both stores, once the cache is warm.
    for (const std::string& id : ids) {
        const PersistentCertBundle* from_get = files.get(id);
        EXPECT_EQ(files.read(id), from_get ? std::optional(*from_get) : std::nullopt) << id;
        const PersistentCertBundle* from_memory = memory.get(id);
        EXPECT_EQ(memory.read(id), from_memory ? std::optional(*from_memory) : std::nullopt) << id;
    }
    EXPECT_THAT(files.ids_with_serial("07"), ::testing::ElementsAre("r007", "r015", "r023", "r031", "r039", "r047",
                                                                   "r055", "r063"));
}

// Half a million bundles; only with DRELM_SLOW_TESTS=1.
TEST(MemoryCertStore, AFullStoreEvictsAQuarterBeforeItInserts) {
    // Skipped unless the variable is set; its value is not looked at.
    if (std::getenv("DRELM_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set DRELM_SLOW_TESTS=1";
    MemoryCertStore store;
    // The last insert finds 499,999 bundles, which is not more than the threshold, so all 500,000
    // fit without an eviction. Two serials shared by everything make the sets of ids in the index
    // very large.
    for (std::int64_t i = 0; i < 500'000; ++i)
        ASSERT_THAT(store.store(fmt::format("{}", i), bundle_issued_at(i, "PEM", fmt::format("{:x}", i % 2))), IsOk());
    ASSERT_EQ(store.size(), 500'000u);
    testing::LogCapture log;
    // Now 500,000 is over the threshold: the oldest 125,000, ids 0 to 124999, go first and then
    // "new" is added, giving 375,001.
    ASSERT_THAT(store.store("new", bundle_issued_at(std::nullopt)), IsOk());
    EXPECT_EQ(store.size(), 375'001u);
    EXPECT_FALSE(store.get("124999"));
    EXPECT_TRUE(store.get("125000"));
    // An evicted bundle is gone from the memory store, so its serial no longer names it.
    const auto even = store.ids_with_serial("0");
    const auto odd = store.ids_with_serial("1");
    // One less than the store's size, because "new" has no summary and so no serial.
    EXPECT_EQ(even.size() + odd.size(), 375'000u);
    for (const auto* ids : {&even, &odd})
        for (const std::string& id : *ids) ASSERT_TRUE(store.get(id)) << id;
    // The memory store evicts silently; the eviction line belongs to the file store.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(store.count_on_disk(), std::nullopt);
}

}  // namespace
}  // namespace drelm::acme::state
