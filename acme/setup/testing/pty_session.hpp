#pragma once
// A prompter on a pseudo-terminal for tests: keys typed into one end are read by the prompter at
// the other, as the operator's terminal would give them (line editing and end-of-file characters
// included), and what the prompter shows is collected in memory.

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "acme/setup/prompts.hpp"

namespace drelm::acme::setup::testing {

// The pseudo-terminal.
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
    int typist() const { return typist_; }

    // What the terminal has echoed or been sent so far, without waiting for more.
    std::string shown() const {
        std::string out;
        char buffer[4096];
        for (;;) {
            struct pollfd ready {typist_, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) return out;
            const ssize_t n = ::read(typist_, buffer, sizeof buffer);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Waits (up to 10 s) until the reading side has turned off the given local modes.
    bool wait_for_mode_without(tcflag_t flags) const {
        for (int i = 0; i < 10000; ++i) {
            struct termios mode {};
            if (::tcgetattr(reader_, &mode) == 0 && (mode.c_lflag & flags) == 0) return true;
            ::usleep(1000);
        }
        return false;
    }
    tcflag_t local_modes() const {
        struct termios mode {};
        ::tcgetattr(reader_, &mode);
        return mode.c_lflag;
    }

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

}  // namespace drelm::acme::setup::testing
