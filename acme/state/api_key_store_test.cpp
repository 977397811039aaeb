/*
 * Exercises the key store against real files in a scratch directory: a test writes a secret and a
 * key file, loads a store from them, presents keys and then checks the returned record, the file
 * on disk and the captured log lines. Expected digests come from Python, so the store's HMAC is
 * checked against a second implementation. Simple tests drive one coroutine at a time on a private
 * io_context, with the rewrite done before the call returns. The ordering tests pass their own
 * offload, which holds rewrites back or moves them to a thread pool. The secret has to be set
 * before a digest is computed, and the files written before the store is loaded.
 */
#include <utility>  // before any Asio header

#include "acme/state/api_key_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::state {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using testing::LogCapture;
using testing::ScratchDir;

// The log target passed to every check of a captured line, next to its level and its text.
constexpr std::string_view kTarget = "drelm_acme::server::api_keys";

// Runs one coroutine to its end on the calling thread and returns its value. The operation must
// finish by returning a value, since the result is taken out of `out` unconditionally.
template <typename T>
T run(asio::awaitable<T> operation) {
    asio::io_context context;
    // An optional, so that T needs no default constructor; the coroutine fills it in place.
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                   asio::detached);
    // Returns once the context has no work left, which is after the spawned coroutine has stored
    // its result.
    context.run();
    return std::move(*out);
}

// Passes no offload, so the rewrite runs on this thread and the key file can be inspected as soon
// as this returns.
std::optional<ApiKey> validate(ApiKeyStore& store, std::string key) { return run(store.validate(std::move(key))); }

// The permission bits alone; the mask drops the file type that `st_mode` also carries.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// HMAC-SHA256 by Python's own hmac module, the digest an operator's tool writes into a record.
std::string python_digest(base::ByteView secret, std::string_view key) {
    // The secret travels as hexadecimal because raw bytes could not pass through a command line.
    // The key is quoted for the shell, so an empty key or one with a space still arrives as a
    // single argument.
    const auto result = base::testing::run_command(
        fmt::format("/usr/bin/python3 -c 'import hmac,hashlib,sys; "
                    "print(hmac.new(bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), hashlib.sha256).hexdigest())' "
                    "{} {}",
                    base::hex_encode(secret), base::testing::shell_quote(key)),
        base::testing::Stderr::Inherited);
    EXPECT_TRUE(result.ok()) << result.output;
    // SHA-256 gives 32 bytes, hence 64 hex digits; the cut removes the newline that `print` adds.
    return result.output.substr(0, 64);
}

// One record as JSON text. `last_used` is pasted in raw: the default is the bare word null, and a
// caller who wants a string must bring its quotes, as in "\"yesterday\"". Nothing is escaped, so
// the arguments must be plain text.
std::string record_json(std::string_view id, std::string_view scope, std::string_view hash,
                        std::string_view last_used = "null") {
    // Doubled braces are literal ones to fmt; the single pairs are the placeholders. The id is
    // used twice, so that id "k0" gets the name "key k0".
    return fmt::format(R"({{"id": "{}", "name": "key {}", "scope": "{}", "hash": "{}",
                          "created_at": "2024-01-02T03:04:05Z", "last_used": {}}})",
                       id, id, scope, hash, last_used);
}

// Keeps a scratch state directory and a copy of the secret written there, from which `digest`
// computes record hashes. GoogleTest builds a new fixture for each test, so nothing carries over
// between them. Call `put_secret` before `digest`: a digest taken earlier belongs to whatever
// `secret_` held then.
class ApiKeyStoreTest : public ::testing::Test {
protected:
    // The state directory's secret: `size` bytes, every one 0x42.
    void put_secret(std::size_t size) {
        secret_ = base::Bytes(size, 0x42);
        dir_.write("api-key-secret", base::ByteView(secret_));
        ::chmod((dir_ / "api-key-secret").c_str(), 0600);
    }
    void put_keys(const std::string& text) { dir_.write("api-keys.json", text); }
    std::string digest(std::string_view key) const { return python_digest(base::ByteView(secret_), key); }
    std::shared_ptr<ApiKeyStore> load() { return ApiKeyStore::load(dir_.path()); }

    ScratchDir dir_{"api-keys"};
    base::Bytes secret_;
};

// Follows one key from an operator's file through two uses and a restart, checking what is
// returned, what is written and what is read back.
TEST_F(ApiKeyStoreTest, KeyFileRoundTripsAndEachUseRewritesItWithTheNewLastUse) {
    const std::string key = "drelm_monitoring-3f9a";
    put_secret(48);
    std::string upper = digest(key);
    // The cast keeps the argument in the range `toupper` accepts, where a negative char would be
    // undefined behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 48 bytes of secret are used whole; the matching record's hash is written in upper case and
    // has no last_used member at all.
    put_keys("[" + record_json("k-enroll", "enroll", digest("drelm_other")) + "," +
                    R"({"id": "k-read", "name": "monitoring", "scope": "read", "hash": ")" + upper +
                    R"(", "created_at": "2024-01-02T03:04:05.5Z", "extra": 1})" + "]");
    LogCapture log;
    auto store = load();
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 2 API keys from disk"));

    // Taken before the first use, as a lower bound for the `last_used` that this use writes.
    const base::UtcTime before = base::UtcTime::now();
    const std::optional<ApiKey> first = validate(*store, key);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, "k-read");
    EXPECT_EQ(first->scope, ApiKeyScope::Read);
    EXPECT_EQ(first->last_used, std::nullopt) << "the copy is taken before this use is recorded";
    // The temporary file becomes the key file by a rename, so none is left after a successful
    // rewrite.
    EXPECT_FALSE(fs::exists(dir_ / "api-keys.json.tmp"));
    // The key file holds digests, no secret: it gets the ordinary mode of a new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mask can only be read by setting it, hence the swap to 0 and back above. With a mask of
    // 022 the expected mode is 0644.
    EXPECT_EQ(mode_of(dir_ / "api-keys.json"), 0666u & ~mask);

    // The rewritten file: pretty, two-space indentation, members in record order, the unknown
    // member gone, the other record untouched.
    const std::string text = dir_.read_text("api-keys.json");
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"k-enroll\",\n    \"name\": \"key k-enroll\",\n")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text.find("extra"), std::string::npos);
    const auto records = parse_api_keys(text);
    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].last_used, std::nullopt);
    // The hash keeps the operator's upper case: matching accepts either case, and the rewrite does
    // not normalise it.
    EXPECT_EQ((*records)[1].hash, upper);
    // 1704164645 is 2024-01-02T03:04:05Z in Unix seconds, and ".5" is 500,000,000 nanoseconds, so
    // the fraction has to survive the rewrite.
    EXPECT_EQ((*records)[1].created_at, base::UtcTime::from_unix(1704164645, 500'000'000));
    ASSERT_TRUE((*records)[1].last_used.has_value());
    EXPECT_GE(*(*records)[1].last_used, before);
    // The unused record is written with an explicit null, although `last_used` may also be left
    // out of a file.
    EXPECT_NE(text.find("\"last_used\": null"), std::string::npos);

    // The next use returns the previous last use; a restart reads back what was written.
    const std::optional<ApiKey> second = validate(*store, key);
    ASSERT_TRUE(second.has_value());
    // One side comes from memory and the other was parsed from the file, so equality also demands
    // that the written time loses no precision.
    EXPECT_EQ(second->last_used, (*records)[1].last_used);
    auto reloaded = load();
    // Compares whole records, field by field, after the second use has been written too.
    EXPECT_EQ(run(reloaded->records()), run(store->records()));
}

TEST_F(ApiKeyStoreTest, OnlyPrefixedKeysWhoseDigestMatchesARecordValidate) {
    // Every record's hash is the digest of one of the presented texts, those without the prefix
    // included: the prefix alone decides that they are refused.
    put_secret(32);
    // Index i becomes the id, so "drelm_good" is k0. The other five lack the exact prefix: wrong
    // start, no underscore, empty, upper case, or a hyphen in its place.
    const std::vector<std::string> texts = {"drelm_good", "nodrelm_x", "drelm", "", "DRELM_good", "drelm-good"};
    std::string keys = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) keys += ",";
        keys += record_json(fmt::format("k{}", i), "admin", digest(texts[i]));
    }
    // A record whose hash is no usable digest never matches and hides nothing after it.
    keys += "," + record_json("odd", "read", "abc") + "," + record_json("short", "read", "abcd") + "]";
    put_keys(keys);
    auto store = load();

    struct Case {
        std::string presented;
        std::optional<std::string> id;
    };
    // The last two cases do carry the prefix but differ from k0's text by one character, a missing
    // "d" and a trailing space. They reach the digest comparison and fail there, which shows that
    // the key is hashed whole and not trimmed.
    const std::vector<Case> cases = {
        {"drelm_good", "k0"}, {"nodrelm_x", std::nullopt},  {"drelm", std::nullopt},     {"", std::nullopt},
        {"DRELM_good", std::nullopt}, {"drelm-good", std::nullopt}, {"drelm_goo", std::nullopt},
        {"drelm_good ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presented);
        const std::optional<ApiKey> got = validate(*store, c.presented);
        EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.id);
    }
}

// Checks the ranking both at equality and across levels, then sends each scope's text through the
// parser to show that `to_string` and parsing agree.
TEST(ApiKeyScopeTest, ScopesRankReadEnrollAdminAndReadOnlyTheirLowerCaseNames) {
    EXPECT_TRUE(scope_meets(ApiKeyScope::Admin, ApiKeyScope::Read));
    EXPECT_TRUE(scope_meets(ApiKeyScope::Enroll, ApiKeyScope::Enroll));
    EXPECT_FALSE(scope_meets(ApiKeyScope::Enroll, ApiKeyScope::Admin));
    EXPECT_FALSE(scope_meets(ApiKeyScope::Read, ApiKeyScope::Enroll));
    for (const ApiKeyScope scope : {ApiKeyScope::Read, ApiKeyScope::Enroll, ApiKeyScope::Admin}) {
        // The hash "00" is enough here, because the parser does not insist on 64 digits.
        const auto parsed = parse_api_keys("[" + record_json("k", to_string(scope), "00") + "]");
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->at(0).scope, scope);
    }
    EXPECT_EQ(api_key_scope_from_string("Admin"), std::nullopt);
    EXPECT_FALSE(parse_api_keys("[" + record_json("k", "Admin", "00") + "]").has_value());
}

// Each case breaks the file in a different way and expects the same result: no records, one
// warning, no "Loaded" line and the file's text unchanged.
TEST_F(ApiKeyStoreTest, ADamagedKeyFileGivesAnEmptyStoreWithAWarning) {
    const std::string good = record_json("good", "read", "00");
    struct Case {
        std::string name;
        std::string text;
        std::string warning;  // the start of the WARN message
    };
    // The record without its hash follows a good one, so the empty store also shows that a single
    // bad record discards its valid neighbours. The byte 0xff can occur nowhere in UTF-8; that
    // case is reported as a failure to read, not to parse.
    const std::vector<Case> cases = {
        {"not JSON", "[{", "Failed to parse api-keys.json: "},
        {"not an array", good, "Failed to parse api-keys.json: invalid type: map"},
        {"a record without its hash", "[" + good + R"(,{"id":"x","name":"n","scope":"read","created_at":"2024-01-01T00:00:00Z"}])",
         "Failed to parse api-keys.json: missing field `hash`"},
        {"a member given twice", R"([{"id":"x","id":"y","name":"n","scope":"read","hash":"00","created_at":"2024-01-01T00:00:00Z"}])",
         "Failed to parse api-keys.json: duplicate field `id`"},
        {"an unknown scope", "[" + record_json("x", "root", "00") + "]", "Failed to parse api-keys.json: unknown variant"},
        {"a bad time", "[" + record_json("x", "read", "00", "\"yesterday\"") + "]", "Failed to parse api-keys.json: "},
        {"not UTF-8", "[\"\xff\"]", "Failed to read api-keys.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid secret is in place before the capture starts, so that the only trouble the load
        // meets is the key file.
        put_secret(32);
        put_keys(c.text);
        LogCapture log;
        auto store = load();
        EXPECT_TRUE(run(store->records()).empty());
        EXPECT_EQ(log.count_starting(Level::Warn, kTarget, c.warning), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Loaded"), 0u);
        EXPECT_EQ(dir_.read_text("api-keys.json"), c.text) << "a damaged file is left for the operator";
    }
}

TEST_F(ApiKeyStoreTest, LaterRecordsReplaceEarlierOnesOfTheSameIdAndAnEmptyOrMissingFileLoadsNothing) {
    put_secret(32);
    // Both records have the id "same" but different digests, so the key that validates tells which
    // record survived: "drelm_b", from the later one. The logged count is 1 because it is taken
    // after the merge by id.
    put_keys("[" + record_json("same", "read", digest("drelm_a")) + "," + record_json("same", "admin", digest("drelm_b")) + "]");
    {
        LogCapture log;
        auto store = load();
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 1 API keys from disk"));
        EXPECT_EQ(validate(*store, "drelm_a"), std::nullopt);
        ASSERT_TRUE(validate(*store, "drelm_b").has_value());
    }
    put_keys("[]");
    {
        LogCapture log;
        load();
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 0 API keys from disk"));
    }
    // A missing file differs from an empty array: "[]" logs that 0 keys were loaded, while no file
    // logs nothing at all.
    fs::remove(dir_ / "api-keys.json");
    {
        LogCapture log;
        auto store = load();
        EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
        EXPECT_FALSE(fs::exists(dir_ / "api-keys.json")) << "loading writes no key file";
    }
}

// Covers the two ways to a new secret: no file, which gives only the INFO line, and a file one
// byte under the 32-byte minimum, which gives a WARN as well.
TEST_F(ApiKeyStoreTest, AMissingOrShortSecretIsReplacedByANewOneThatOldRecordsDoNotMatch) {
    // Absent: generated quietly but for its INFO line, 32 bytes, 0600.
    {
        LogCapture log;
        auto store = load();
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Generated new API key HMAC secret"));
        EXPECT_EQ(dir_.read("api-key-secret").size(), 32u);
        EXPECT_EQ(mode_of(dir_ / "api-key-secret"), 0600u);
    }
    // 31 bytes: refused with a WARN and replaced; the record made under it no longer matches.
    put_secret(31);
    // The digest is made under the 31-byte secret, so the record is well formed and fails to match
    // only because the secret was replaced. The file's mode is then loosened to 0644, so that
    // finding 0600 later shows the replacement set it.
    put_keys("[" + record_json("k", "read", digest("drelm_key")) + "]");
    ::chmod((dir_ / "api-key-secret").c_str(), 0644);
    LogCapture log;
    auto store = load();
    EXPECT_TRUE(log.has(Level::Warn, kTarget,
                        "api-key-secret is missing or too short, regenerating (existing keys will be invalid)"));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Generated new API key HMAC secret"));
    const base::Bytes replaced = dir_.read("api-key-secret");
    EXPECT_EQ(replaced.size(), 32u);
    EXPECT_NE(replaced, base::Bytes(32, 0x42));
    EXPECT_EQ(mode_of(dir_ / "api-key-secret"), 0600u);
    EXPECT_EQ(validate(*store, "drelm_key"), std::nullopt);
    // The new secret is what later records are made under.
    EXPECT_EQ(api_key_digest(base::ByteView(replaced), "drelm_key"), python_digest(base::ByteView(replaced), "drelm_key"));
}

// Makes each of the two steps of a rewrite fail in turn, writing the temporary and renaming it,
// and checks that the key is accepted all the same.
TEST_F(ApiKeyStoreTest, AFailedRewriteIsLoggedAndTheKeyStillValidates) {
    put_secret(32);
    const ApiKey record{"k", "n", ApiKeyScope::Read, digest("drelm_key"), base::UtcTime::from_unix(0), std::nullopt};
    struct Case {
        std::string name;
        std::string blocker;  // made a non-empty directory so that the step fails
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"temporary cannot be written", "api-keys.json.tmp", "Failed to write api-keys.json.tmp: "},
        {"temporary cannot be renamed", "api-keys.json", "Failed to rename api-keys.json.tmp: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both paths are cleared for each case. Otherwise the directory that blocks the temporary
        // in the first case would still be there in the second, and the rewrite would stop before
        // its rename.
        fs::remove_all(dir_ / "api-keys.json");
        fs::remove_all(dir_ / "api-keys.json.tmp");
        // A directory in the way makes the step fail even for root, which a read-only mode would
        // not.
        fs::create_directories(dir_ / c.blocker / "inside");
        ApiKeyStore store(base::SecretBytes(base::ByteView(secret_)), dir_ / "api-keys.json", {{"k", record}});
        LogCapture log;
        // Two uses must give two warnings: a failed rewrite is tried again at the next use, unlike
        // a file changed on disk, which ends rewriting.
        for (int use = 0; use < 2; ++use) ASSERT_TRUE(validate(store, "drelm_key").has_value());
        EXPECT_EQ(log.count_starting(Level::Warn, kTarget, c.warning), 2u) << ::testing::PrintToString(log.lines());
        const auto records = run(store.records());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].last_used.has_value()) << "memory keeps the use";
    }
}

// Even the line about a generated secret must be absent, since without a directory nothing is
// logged.
TEST(ApiKeyStoreWithoutStateDirTest, RefusesEveryKeyAndWritesNothing) {
    LogCapture log;
    auto store = ApiKeyStore::load(std::nullopt);
    EXPECT_EQ(store->keys_file(), std::nullopt);
    EXPECT_EQ(run(store->validate("drelm_anything")), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

// Blocking work handed over by the store and held back until the test lets it run.
struct Parked {
    // The store's rewrite, a copy that the test runs when it chooses.
    std::function<void()> work;
    // Completes the wait inside `park`, so that `validate` goes on. Call it once, after `work`,
    // because the handler is moved out by the call.
    std::function<void()> resume;
};

// An offload that does no work: it suspends the caller and appends the work and the means to
// resume to `parked`, which must outlive the suspended coroutine.
asio::awaitable<void> park(std::vector<Parked>& parked, std::function<void()> work) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&parked, &work](auto handler) {
            // The handler can only be moved, while `std::function` needs a copyable target; the
            // shared pointer makes the lambda below copyable.
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            parked.push_back({work, [held] { std::move (*held)(); }});
        },
        asio::use_awaitable);
}

// Runs two held-back rewrites in reverse order and checks that the file ends with both uses in it.
TEST_F(ApiKeyStoreTest, ARewriteThatFinishesLastNeverPutsBackAnOlderSnapshot) {
    put_secret(32);
    put_keys("[" + record_json("k0", "read", digest("drelm_k0")) + "," + record_json("k1", "read", digest("drelm_k1")) + "]");
    auto store = load();

    // Two uses whose rewrites are held back, then run newest first, as a slow pool may do.
    asio::io_context context;
    std::vector<Parked> parked;
    const ApiKeyStore::Offload offload = [&parked](std::function<void()> work) { return park(parked, std::move(work)); };
    int accepted = 0;
    for (const char* key : {"drelm_k0", "drelm_k1"}) {
        asio::co_spawn(
            context,
            [&, key]() -> asio::awaitable<void> {
                // `key` is captured by value because the coroutine runs after the loop has moved
                // on; the other captures refer to locals that outlive the context's run.
                if (co_await store->validate(key, offload)) ++accepted;
            },
            asio::detached);
    }
    // Runs both coroutines until they wait in `park`. Both uses are then recorded in memory and
    // neither is in the file.
    context.poll();
    ASSERT_EQ(parked.size(), 2u);
    // The rewrite for use 2 writes the newest snapshot, which holds both uses. The one for use 1
    // then finds its generation already written (1 is not above 2) and writes nothing.
    parked[1].work();
    parked[0].work();
    for (Parked& p : parked) p.resume();
    // `run` returns at once on a stopped context, so that state is cleared before the remaining
    // steps are run.
    context.restart();
    context.run();

    EXPECT_EQ(accepted, 2);
    const auto in_file = parse_api_keys(dir_.read_text("api-keys.json"));
    ASSERT_TRUE(in_file.has_value()) << in_file.error();
    ASSERT_EQ(in_file->size(), 2u);
    EXPECT_TRUE((*in_file)[0].last_used.has_value());
    EXPECT_TRUE((*in_file)[1].last_used.has_value()) << "the older snapshot, written last, was dropped";
    EXPECT_EQ(*in_file, run(store->records()));
}


// Checks the merging by count: eight recorded uses, one rewrite.
TEST_F(ApiKeyStoreTest, UsesWaitingForARewriteAreMergedIntoOne) {
    put_secret(32);
    std::string keys = "[";
    for (int i = 0; i < 8; ++i) {
        if (i > 0) keys += ",";
        keys += record_json(fmt::format("k{}", i), "read", digest(fmt::format("drelm_k{}", i)));
    }
    keys += "]";
    put_keys(keys);
    auto store = load();

    // Eight uses whose rewrites all wait for the pool: the first to run writes every use.
    asio::io_context context;
    std::vector<Parked> parked;
    const ApiKeyStore::Offload offload = [&parked](std::function<void()> work) { return park(parked, std::move(work)); };
    int accepted = 0;
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(
            context,
            [&, i]() -> asio::awaitable<void> {
                auto found = co_await store->validate(fmt::format("drelm_k{}", i), offload);
                if (found) ++accepted;
            },
            asio::detached);
    }
    context.poll();
    ASSERT_EQ(parked.size(), 8u);
    // All eight uses are recorded by now, so the first call writes the snapshot of generation 8.
    // The other seven find their use already in the file and drop out, which leaves the rewrite
    // count at 1.
    for (Parked& p : parked) p.work();
    for (Parked& p : parked) p.resume();
    context.restart();
    context.run();

    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(store->rewrites(), 1u);
    const auto in_file = parse_api_keys(dir_.read_text("api-keys.json"));
    ASSERT_TRUE(in_file.has_value()) << in_file.error();
    EXPECT_EQ(*in_file, run(store->records()));
    for (const ApiKey& key : *in_file) EXPECT_TRUE(key.last_used.has_value()) << key.id;
}

// Runs 200 uses on four threads with rewrites on four others, while a reader keeps parsing the
// file to catch it half written.
TEST_F(ApiKeyStoreTest, ConcurrentUsesOnManyThreadsAlwaysLeaveAWholeFile) {
    put_secret(32);
    put_keys("[" + record_json("a", "read", digest("drelm_a")) + "," + record_json("b", "admin", digest("drelm_b")) + "]");
    auto store = load();
    asio::thread_pool workers(4);
    asio::thread_pool blocking(4);
    const asio::any_io_executor pool = blocking.get_executor();
    // This lambda is itself a coroutine, so its captured `pool` lives in the closure that
    // `offload` holds. That closure has to outlive each call, which joining the pools before the
    // test ends ensures.
    const ApiKeyStore::Offload offload = [pool](std::function<void()> work) -> asio::awaitable<void> {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [pool, &work](auto handler) {
                // Holding `work` by reference is sound because it is a parameter in the suspended
                // coroutine's frame, and that frame cannot end before the handler is posted, after
                // the work is done.
                asio::post(pool, [&work, handler = std::move(handler)]() mutable {
                    work();
                    // The coroutine's own executor is looked up before the handler is moved from.
                    // Posting there resumes the coroutine on `workers` and keeps the blocking
                    // thread free for other rewrites.
                    auto home = asio::get_associated_executor(handler);
                    asio::post(home, std::move(handler));
                });
            },
            asio::use_awaitable);
    };
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::error_code ec;
            if (!fs::exists(dir_ / "api-keys.json", ec)) continue;
            // A rename swaps the file in one step, so a read should see the whole old text or the
            // whole new one; a text that does not parse counts as torn.
            if (!parse_api_keys(dir_.read_text("api-keys.json")).has_value()) ++torn;
        }
    });
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(
            workers,
            [&, i]() -> asio::awaitable<void> {
                // Odd numbers use "drelm_a" and even ones "drelm_b", 100 uses each.
                auto found = co_await store->validate(i % 2 ? "drelm_a" : "drelm_b", offload);
                if (found) ++accepted;
            },
            asio::detached);
    }
    // The workers are joined first: their coroutines still need the blocking pool to finish, and
    // work posted to a pool after its join would not run.
    workers.join();
    blocking.join();
    // Set only after both pools are done, so that the reader covers the whole run, and before the
    // join, which would otherwise wait for ever.
    done = true;
    reader.join();
    EXPECT_EQ(accepted, 200);
    EXPECT_EQ(torn, 0);
    // Only an upper bound can be checked, since the number of merged rewrites depends on timing.
    EXPECT_LE(store->rewrites(), 200u);
    EXPECT_FALSE(fs::exists(dir_ / "api-keys.json.tmp"));
    const auto in_file = parse_api_keys(dir_.read_text("api-keys.json"));
    ASSERT_TRUE(in_file.has_value()) << in_file.error();
    EXPECT_EQ(*in_file, run(store->records())) << "the last rewrite holds the newest uses";
}

// Covers both ways a file can differ from what the store knows: its text was edited, or it
// appeared where there was none.
TEST_F(ApiKeyStoreTest, AnOperatorsEditIsNeverOverwritten) {
    put_secret(32);
    put_keys("[" + record_json("keep", "read", digest("drelm_keep")) + "," +
             record_json("gone", "read", digest("drelm_gone")) + "]");
    auto store = load();
    // This use rewrites the file, so the edit below is compared with the store's own last text and
    // not with the one it loaded.
    ASSERT_TRUE(validate(*store, "drelm_keep").has_value());
    ASSERT_EQ(store->rewrites(), 1u);

    // The operator removes a key while the server runs: later uses must not bring it back.
    const std::string edited = "[" + record_json("keep", "read", digest("drelm_keep")) + "]";
    put_keys(edited);
    LogCapture log;
    // Every use still validates, but the first one to find the edit sets the flag that stops
    // rewriting, so three uses give one warning and the count stays at 1.
    for (int use = 0; use < 3; ++use) ASSERT_TRUE(validate(*store, "drelm_keep").has_value());
    EXPECT_EQ(dir_.read_text("api-keys.json"), edited);
    EXPECT_EQ(store->rewrites(), 1u);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "api-keys.json changed on disk; not overwriting it until restart"), 1u)
        << ::testing::PrintToString(log.lines());
    const auto records = run(store->records());
    EXPECT_EQ(records.size(), 2u) << "memory stays authoritative until the restart";

    // A file made by the operator where the store found none is left alone too.
    fs::remove(dir_ / "api-keys.json");
    // Built while no key file exists, so the store's known state is "no file". The "[]" written
    // next differs from that, although it holds no records.
    ApiKeyStore fresh(base::SecretBytes(base::ByteView(secret_)), dir_ / "api-keys.json",
                      {{"keep", ApiKey{"keep", "n", ApiKeyScope::Read, digest("drelm_keep"), base::UtcTime::from_unix(0), {}}}});
    put_keys("[]");
    ASSERT_TRUE(validate(fresh, "drelm_keep").has_value());
    EXPECT_EQ(dir_.read_text("api-keys.json"), "[]");
}

TEST_F(ApiKeyStoreTest, AnUnreadableSecretIsLeftInPlaceAndNoKeyValidates) {
    // A directory where the secret should be: it exists, but reading it fails.
    fs::create_directories(dir_ / "api-key-secret");
    // Set directly, because `put_secret` would write to the path the directory occupies. It only
    // serves to give the record a well-formed digest.
    secret_ = base::Bytes(32, 0x42);
    put_keys("[" + record_json("k", "admin", digest("drelm_key")) + "]");
    LogCapture log;
    auto store = load();
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to read api-key-secret: "), 1u)
        << ::testing::PrintToString(log.lines());
    // No new secret may be announced: replacing one that merely could not be read would invalidate
    // every key made under it.
    EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Generated new API key HMAC secret"), 0u);
    const auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) {
        return line.find("; API keys will not validate") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    EXPECT_TRUE(fs::is_directory(dir_ / "api-key-secret"));
    EXPECT_EQ(validate(*store, "drelm_key"), std::nullopt);
}

}  // namespace
}  // namespace drelm::acme::state
