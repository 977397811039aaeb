/*
 * Exercises the counter on real files in scratch directories: the first numbers, the texts it
 * accepts or refuses, the errors at its limits, and many threads and processes advancing it at
 * once. The failure cases also read the file back, since an advance that fails must leave the
 * stored number untouched.
 */
#include "acme/state/crl_number.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using base::testing::HasKind;
using base::testing::IsErrWithText;
using testing::ScratchDir;

TEST(CrlNumber, AMissingFileStartsAtOneAndEachAdvanceWritesTheBareDigits) {
    ScratchDir state;  // no ca/ directory yet: the counter makes it
    // Reading alone reports no number; it is the first advance below that creates the directory
    // and the file.
    EXPECT_EQ(read_crl_number(state.path()).value(), std::nullopt);
    EXPECT_EQ(advance_crl_number(state.path()).value(), 1u);
    EXPECT_EQ(testing::read_text(crl_number_path(state.path())), "1");
    EXPECT_EQ(advance_crl_number(state.path()).value(), 2u);
    EXPECT_EQ(testing::read_text(crl_number_path(state.path())), "2");
    EXPECT_EQ(read_crl_number(state.path()).value(), 2u);
    EXPECT_EQ(fs::status(state / "ca").permissions() & fs::perms::all, fs::perms(0750));
}

TEST(CrlNumber, ReadsWhatAnOperatorMayHaveTypedAndRefusesADamagedFileNamingIt) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> next;  // none: damaged
    };
    // Each accepted text is paired with the number after it, so " 41\n" gives 42. The largest
    // accepted text is one below the 64-bit maximum, which leaves room for exactly one more
    // advance; the text one above that maximum does not parse at all. The last case gives its
    // length explicitly so that the zero byte is part of the text.
    const Case cases[] = {
        {" 41\n", 42},
        {"+7", 8},
        {"0", 1},
        {"\t 18446744073709551614 \r\n", 18446744073709551615u},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"++7", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {std::string("4\0", 2), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir state;
        // The file is planted before any advance has run, so its directory has to be made by hand.
        fs::create_directory(state / "ca");
        testing::write_text(crl_number_path(state.path()), c.text);
        auto advanced = advance_crl_number(state.path());
        if (c.next) {
            EXPECT_EQ(advanced.value(), *c.next);
            EXPECT_EQ(testing::read_text(crl_number_path(state.path())), std::to_string(*c.next));
            continue;
        }
        EXPECT_THAT(advanced, HasKind(StateError::Kind::Damaged));
        EXPECT_THAT(advanced, IsErrWithText(fmt::format("CRL number file {} is damaged: it does not hold a decimal number",
                                                        crl_number_path(state.path()).native())));
        // Never a restart: the file stays as it was.
        EXPECT_EQ(testing::read_text(crl_number_path(state.path())), c.text);
    }
}

TEST(CrlNumber, TheLargestNumberAndAnUnreadableFileAreErrorsThatLeaveTheFile) {
    ScratchDir state;
    fs::create_directory(state / "ca");
    const fs::path file = crl_number_path(state.path());
    // This is a valid number, so reading succeeds and the refusal comes from the check before the
    // addition.
    testing::write_text(file, "18446744073709551615");
    EXPECT_THAT(advance_crl_number(state.path()),
                IsErrWithText(fmt::format("CRL number file {} holds the largest CRL number", file.native())));
    EXPECT_EQ(testing::read_text(file), "18446744073709551615");

    fs::remove(file);
    // A directory in the file's place passes the existence check, so the failure must come from
    // the read and not be taken for a missing file.
    fs::create_directory(file);  // exists, cannot be read as a file
    auto unreadable = advance_crl_number(state.path());
    EXPECT_THAT(unreadable, HasKind(StateError::Kind::Io));
    EXPECT_THAT(unreadable, IsErrWithText(::testing::StartsWith(fmt::format("Failed to read CRL number file {}: ", file.native()))));
}

// Each of `workers` advances the counter `rounds` times; returns every number they were given.
std::vector<std::uint64_t> advance_from_threads(const fs::path& state_dir, int workers, int rounds) {
    // One list per worker, sized before the threads start: each thread appends only to its own, so
    // the lists need no lock.
    std::vector<std::vector<std::uint64_t>> got(static_cast<std::size_t>(workers));
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i) {
                auto number = advance_crl_number(state_dir);
                // A failed advance is recorded as 0, a number the counter never issues, so the
                // caller's check against 1 upwards catches it.
                got[static_cast<std::size_t>(w)].push_back(number ? *number : 0);
            }
        });
    }
    // The lists may be read only once every thread has finished.
    for (auto& thread : threads) thread.join();
    std::vector<std::uint64_t> all;
    for (const auto& numbers : got) all.insert(all.end(), numbers.begin(), numbers.end());
    return all;
}

TEST(CrlNumber, ConcurrentAdvancesFromThreadsAndProcessesNeverRepeatANumber) {
    ScratchDir state;
    constexpr int kProcesses = 4;
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;

    // Child processes, each with threads of its own, write the numbers they got into a file each.
    std::vector<pid_t> children;
    // All children are forked before this process starts threads of its own. A forked child keeps
    // only the calling thread, so a lock held by another thread at that moment would stay locked
    // in it.
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child hands its numbers over through a file, as its memory is separate, and leaves
        // with _exit so that it neither unwinds the copied test state nor goes on to later tests.
        if (child == 0) {
            std::string out;
            for (std::uint64_t n : advance_from_threads(state.path(), kThreads, kRounds)) out += fmt::format("{}\n", n);
            testing::write_text(state / fmt::format("child-{}.txt", p), out);
            ::_exit(0);
        }
        children.push_back(child);
    }
    // The parent competes as well, without waiting for the children first, so threads and
    // processes contend for the same lock.
    std::vector<std::uint64_t> all = advance_from_threads(state.path(), kThreads, kRounds);
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // The child writes its file before exiting with 0, so its numbers are read only after this
        // check.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        std::istringstream lines(testing::read_text(state / fmt::format("child-{}.txt", p)));
        for (std::uint64_t n; lines >> n;) all.push_back(n);
    }

    // Four children and the parent, each with 4 threads of 10 rounds: 5 * 4 * 10 = 200 numbers.
    constexpr std::size_t kTotal = (kProcesses + 1) * kThreads * kRounds;
    ASSERT_EQ(all.size(), kTotal);
    // Numbers arrive grouped by worker, so they are sorted before being compared with 1, 2, 3 and
    // so on.
    std::sort(all.begin(), all.end());
    // Every number from 1 to the total exactly once: none repeated, none failed (0), none skipped.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
    // The stored number must match the count too: the last advance wrote 200.
    EXPECT_EQ(read_crl_number(state.path()).value(), kTotal);
}

}  // namespace
}  // namespace drelm::acme::state
