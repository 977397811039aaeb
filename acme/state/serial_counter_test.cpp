/*
 * Checks how the serial counter is written into an existing JSON file: what is kept, what is
 * refused, and what many writers at once leave behind. The tests call persist_serial_counter on a
 * config.json in a scratch directory, then look at the stored value, the raw text or the log. A
 * "Persisted" message stands for one real write, so counting them tells skipped and shared writes
 * from performed ones. The concurrent tests use threads, forked children and a directory lock held
 * by the test itself.
 */
#include "acme/state/serial_counter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::server::issuance";

// Gives 0 when the member is missing or unfit, which no test here expects, so a lost counter shows
// as a mismatch.
std::uint64_t stored_counter(const fs::path& file) {
    return serial_counter_of(nlohmann::json::parse(testing::read_text(file))).value_or(0);
}

TEST(PersistSerialCounter, RewritesTheMemberKeepingTheRestSortedAndPermissions) {
    testing::ScratchDir state;
    const fs::path file = state / "ca" / "config.json";
    testing::write_text(file, R"({"type": "imported", "serial_counter": 3, "nested": {"b": 1, "a": [true]}})");
    ::chmod(file.c_str(), 0640);
    testing::LogCapture log;
    // The largest unsigned 64-bit value does not fit a signed integer, so it would come out wrong
    // if the counter passed through one.
    ASSERT_TRUE(persist_serial_counter(file, 18446744073709551615u));
    EXPECT_EQ(testing::read_text(file), R"({
  "nested": {
    "a": [
      true
    ],
    "b": 1
  },
  "serial_counter": 18446744073709551615,
  "type": "imported"
})");
    // The write puts a new file in place of the old one, so the mode 0640 survives only because it
    // is copied over.
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Persisted serial counter 18446744073709551615 to " + file.native()));
    EXPECT_EQ(testing::file_names(state / "ca"), std::vector<std::string>{"config.json"});

    testing::write_text(file, "{}");
    ASSERT_TRUE(persist_serial_counter(file, 5));
    EXPECT_EQ(testing::read_text(file), "{\n  \"serial_counter\": 5\n}");
}

TEST(PersistSerialCounter, RefusesToWriteWhereItCannotKeepTheCounter) {
    {
        testing::ScratchDir state;
        fs::create_directories(state / "ca");
        auto missing = persist_serial_counter(state / "ca" / "config.json", 9);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().to_string(), "No config.json found");
        EXPECT_EQ(missing.error().kind(), StateError::Kind::NotFound);
        EXPECT_TRUE(fs::is_empty(state / "ca"));
    }
    // With 30 and 3 under one name, a parser that keeps the last would see 3 and let 9 replace 30,
    // so the repeated name is refused.
    const std::pair<const char*, StateError::Kind> refused[] = {
        {"[1, 2]", StateError::Kind::Config},
        {"{\"serial_counter\": ", StateError::Kind::Damaged},
        {"\"text\"", StateError::Kind::Config},
        {R"({"serial_counter": 30, "serial_counter": 3})", StateError::Kind::Damaged},
    };
    for (const auto& [text, kind] : refused) {
        testing::ScratchDir state;
        const fs::path file = state / "ca" / "config.json";
        testing::write_text(file, text);
        testing::LogCapture log;
        EXPECT_THAT(persist_serial_counter(file, 9), base::testing::HasKind(kind)) << text;
        EXPECT_EQ(testing::read_text(state / "ca" / "config.json"), text);
        EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Persisted serial counter"), 0u) << text;
    }
}

TEST(PersistSerialCounter, NeverLowersTheStoredValue) {
    testing::ScratchDir state;
    const fs::path file = state / "ca" / "config.json";
    testing::write_text(file, R"({"serial_counter": 10})");
    testing::LogCapture log;
    // 4 is below the stored 10, so the call succeeds without writing; 11 further down goes
    // through.
    ASSERT_TRUE(persist_serial_counter(file, 4));
    EXPECT_EQ(stored_counter(file), 10u);
    EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Persisted serial counter"), 0u);
    EXPECT_TRUE(log.has(Level::Info, kTarget,
                        "Serial counter not persisted: the file holds a larger one counter=4 path=" + file.native() +
                            " stored=10"));
    ASSERT_TRUE(persist_serial_counter(file, 11));
    EXPECT_EQ(stored_counter(file), 11u);
}

// Issuances racing each other, in threads and in processes, leave the highest value written.
TEST(PersistSerialCounter, ConcurrentWritersEndAtTheHighestValue) {
    testing::ScratchDir state;
    const fs::path file = state / "ca" / "config.json";
    testing::write_text(file, R"({"serial_counter": 1})");

    std::vector<std::uint64_t> values(400);
    std::iota(values.begin(), values.end(), 2);
    // The values 2 to 401 are mixed so that small ones also arrive after larger ones; the seed is
    // fixed to make runs repeatable.
    std::shuffle(values.begin(), values.end(), std::mt19937(7));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes every eighth value from index t, fifty each, with none left out or
            // given twice.
            for (std::size_t i = static_cast<std::size_t>(t); i < values.size(); i += 8)
                EXPECT_TRUE(persist_serial_counter(file, values[i]));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored_counter(file), 401u);

    std::vector<pid_t> children;
    for (std::uint64_t c = 0; c < 4; ++c) {
        // The threads were joined before the first fork, so no child copies a lock held by a
        // thread it does not have.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child writes fifty values four apart; child 3 ends at 1199, the highest of all.
            for (std::uint64_t v = 1000 + c; v < 1200; v += 4) {
                if (!persist_serial_counter(file, v)) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(stored_counter(file), 1199u);
    EXPECT_EQ(testing::file_names(state / "ca"), std::vector<std::string>{"config.json"});
}

// While one write waits for the directory lock, the callers that arrive meanwhile are carried by
// one following write of the highest counter instead of writing one after another.
TEST(PersistSerialCounter, CallersThatWaitShareOneWrite) {
    testing::ScratchDir state;
    const fs::path file = state / "ca" / "config.json";
    testing::write_text(file, R"({"serial_counter": 1})");
    testing::LogCapture log;

    // A flock belongs to the open file description, so this descriptor also blocks the writer in
    // the same process, which opens the directory anew.
    const int dir = ::open((state / "ca").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::flock(dir, LOCK_EX), 0);  // as another process would hold it
    std::vector<std::thread> callers;
    callers.emplace_back([&] { EXPECT_TRUE(persist_serial_counter(file, 2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::uint64_t counter = 3; counter < 11; ++counter)
        callers.emplace_back([&, counter] { EXPECT_TRUE(persist_serial_counter(file, counter)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(dir);  // releases the lock
    for (auto& caller : callers) caller.join();

    EXPECT_EQ(stored_counter(file), 10u);
    // Nine callers took part, so fewer than nine writes means that some shared one. The bound is
    // loose because timing decides who arrives while the first still waits.
    EXPECT_LT(log.count_starting(Level::Info, kTarget, "Persisted serial counter"), 9u);
}

}  // namespace
}  // namespace drelm::acme::state
