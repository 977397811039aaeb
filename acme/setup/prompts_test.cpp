#include "acme/setup/prompts.hpp"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace drelm::acme::setup {
namespace {

// A pseudo-terminal the test types into; the prompter reads its other end, as it would the
// operator's terminal (line editing and end-of-file characters included).
class Terminal {
public:
    Terminal() {
        if (::openpty(&typist_, &reader_, nullptr, nullptr, nullptr) != 0) std::abort();
    }
    ~Terminal() {
        ::close(typist_);
        ::close(reader_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void type(std::string_view keys) const {
        if (::write(typist_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
    }
    int reader() const { return reader_; }

private:
    int typist_ = -1;
    int reader_ = -1;
};

// What the prompter writes, collected in memory.
class Questions {
public:
    Questions() : stream_(::open_memstream(&buffer_, &size_)) {}
    ~Questions() {
        std::fclose(stream_);
        std::free(buffer_);
    }
    Questions(const Questions&) = delete;
    Questions& operator=(const Questions&) = delete;

    std::FILE* stream() const { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

// A prompter on a fresh terminal into which `keys` have been typed.
struct Session {
    Terminal terminal;
    Questions questions;
    Prompter prompter{terminal.reader(), questions.stream()};

    explicit Session(std::string_view keys) { terminal.type(keys); }
};

TEST(Prompter, InputShowsTheDefaultAndTakesItForAnEmptyLine) {
    struct Case {
        const char* keys;
        std::optional<std::string_view> default_answer;
        const char* question;
        const char* answer;
    };
    const Case cases[] = {
        {"/srv/ca\n", "/opt/drelm-acme", "Directory [/opt/drelm-acme]: ", "/srv/ca"},
        {"\n", "/opt/drelm-acme", "Directory [/opt/drelm-acme]: ", "/opt/drelm-acme"},
        {"\n", std::nullopt, "Directory: ", ""},
        // Kept as typed, blanks included; only the line end goes. A terminal in raw mode ends
        // lines with a carriage return too.
        {" a b \n", std::nullopt, "Directory: ", " a b "},
        {"DELETE\r\n", std::nullopt, "Directory: ", "DELETE"},
        // The terminal's own line editing: the erase character takes back the last one.
        {"DELETEX\x7f\n", std::nullopt, "Directory: ", "DELETE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Session session(c.keys);
        const auto answer = session.prompter.input("Directory", c.default_answer);
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(session.questions.text(), c.question);
    }
}

TEST(Prompter, ConfirmAsksAgainUntilTheAnswerIsYesNoOrEmpty) {
    struct Case {
        const char* keys;
        bool default_answer;
        bool answer;
        int times_asked;
    };
    const Case cases[] = {
        {"y\n", false, true, 1},        {"YES\n", false, true, 1},  {" n \n", true, false, 1},
        {"No\n", true, false, 1},       {"\n", false, false, 1},    {"\n", true, true, 1},
        {"maybe\nyess\ny\n", false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Session session(c.keys);
        const auto answer = session.prompter.confirm("Delete /srv/ca and all contents?", c.default_answer);
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(*answer, c.answer);
        std::string expected;
        for (int i = 0; i < c.times_asked; ++i)
            expected += c.default_answer ? "Delete /srv/ca and all contents? [Y/n] " : "Delete /srv/ca and all contents? [y/N] ";
        EXPECT_EQ(session.questions.text(), expected);
    }
}

TEST(Prompter, EachAnswerTakesOnlyItsOwnLine) {
    Session session("y\nDELETE\n");
    const auto first = session.prompter.confirm("Sure?", false);
    const auto second = session.prompter.input("Type 'DELETE' to confirm");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(*first);
    EXPECT_EQ(*second, "DELETE");
}

TEST(Prompter, FailsWithoutATerminalOrAtTheEndOfInput) {
    // Not a terminal: nothing is shown and no default is taken.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "y\n", 2), 2);
    {
        Questions questions;
        Prompter prompter(pipe_fds[0], questions.stream());
        const auto answer = prompter.confirm("Sure?", true);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().to_string(), "Prompt failed: standard input is not a terminal");
        const auto line = prompter.input("Directory", "/opt/drelm-acme");
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(questions.text(), "");
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // The end-of-file character, at the start of a line or after a half-typed one: a
    // confirmation cut short is no answer.
    for (const char* keys : {"\x04", "DELETE\x04\x04"}) {
        SCOPED_TRACE(keys);
        Session session(keys);
        const auto answer = session.prompter.input("Type 'DELETE' to confirm");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().to_string(), "Prompt failed: end of input");
    }
}

}  // namespace
}  // namespace drelm::acme::setup
