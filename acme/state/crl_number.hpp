#pragma once
// The CRL number (RFC 5280 section 5.2.3): one counter per CA directory, `<state_dir>/ca/
// crl-number`, shared by every CRL the local CA signs, whether the server builds it on demand or
// the CRL regeneration command writes it. Relying parties take a CRL with a lower number than one
// they hold for a stale one, so the counter only ever moves forward: each CRL takes the next
// number, under an exclusive lock on `ca/crl-number.lock` that serialises the threads of a
// process and the processes alike (the server and a timer run of the command), and a file that
// does not hold a number is reported, never read as a fresh start.
//
// The file holds the last number issued as bare decimal digits, no line feed. Reading is lenient
// about what an operator may have typed: white space around the digits and one leading "+".
//
// Every call is synchronous file work: from the asynchronous server, run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "acme/state/state_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::state {

// `<state_dir>/ca/crl-number` and the lock file beside it.
std::filesystem::path crl_number_path(const std::filesystem::path& state_dir);
std::filesystem::path crl_number_lock_path(const std::filesystem::path& state_dir);

// The number a counter file's text holds, or nothing when the text is not one.
std::optional<std::uint64_t> parse_crl_number(std::string_view text);

// The last number issued; nothing when no CRL number has been issued yet (no file). A file that
// exists but cannot be read is Io "Failed to read CRL number file <path>: <detail>"; one that
// holds no number is Damaged "CRL number file <path> is damaged: it does not hold a decimal
// number".
base::Result<std::optional<std::uint64_t>, StateError> read_crl_number(const std::filesystem::path& state_dir);

// Takes the next number: under the lock, the stored number plus one (1 when there is no file) is
// written in place of the stored one (a sibling temporary and one rename: a crash leaves the old
// number or the new one) and returned. Creates `ca/` (mode 0750) when it is missing. Fails,
// leaving the stored number as it was: the errors of `read_crl_number`; Io "Failed to lock CRL
// number file <lock path>: <detail>"; Io "Failed to write CRL number file <path>: <detail>";
// Internal "CRL number file <path> holds the largest CRL number" when no next number exists.
base::Result<std::uint64_t, StateError> advance_crl_number(const std::filesystem::path& state_dir);

// The counter's lock, held for as long as the object lives, for a writer that must finish more
// than the number under it: CRL files written from numbers taken one after the other must also
// replace each other in that order, or a slower run would put an older CRL over a newer one.
// The lock is not re-entrant: no `advance_crl_number` on the same directory while one is held.
class CrlNumberLock {
public:
    // Creates `ca/` (mode 0750) when it is missing and waits for the lock. Fails with Io "Failed
    // to lock CRL number file <lock path>: <detail>" or the directory's write error.
    static base::Result<CrlNumberLock, StateError> acquire(const std::filesystem::path& state_dir);
    // As `advance_crl_number`, under this lock.
    base::Result<std::uint64_t, StateError> advance();

    ~CrlNumberLock();
    CrlNumberLock(CrlNumberLock&& other) noexcept;
    CrlNumberLock& operator=(CrlNumberLock&&) = delete;

private:
    CrlNumberLock(std::filesystem::path state_dir, int fd) : state_dir_(std::move(state_dir)), fd_(fd) {}
    std::filesystem::path state_dir_;
    int fd_;
};

}  // namespace drelm::acme::state
