#pragma once
// The error of the server's state: the stores and their files, the revocation list, the serial
// counter, loading the CA and reaching the lockbox.
//
// The kind says what went wrong, so that a caller can branch on it (a wrong passphrase, a missing
// CA, a damaged file, a full disk); the detail is the whole message, written where the fault
// occurs ("Failed to open lockbox: Wrong passphrase", "No config.json found"). Every kind shows
// as its detail alone: those messages are what operators and the layers above read, and a layer
// that reports a state error under its own kind ("Internal error: {}") puts `to_string()` into it.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/kind_error.hpp"

namespace drelm::base {
struct FileError;
}
namespace drelm::common {
class LockboxError;
}

namespace drelm::acme::state {

struct StateErrorKinds {
    enum class Kind {
        NotFound,              // the CA, the counter file or a lockbox entry is not there
        Damaged,               // a file or stored value that cannot be read as what it should hold
        Io,                    // the operating system refused a read, write, listing or rename
        WrongPassphrase,       // the lockbox refused the passphrase
        LockboxLocked,         // no passphrase to be had: no variable set and no terminal to ask on
        Lockbox,               // the lockbox database itself failed (busy, not a database, ...)
        InvalidCertificate,    // a CA certificate that cannot be decoded
        InvalidKey,            // a CA private key that cannot be decoded
        UnsupportedAlgorithm,  // a CA key of an algorithm the issuer cannot sign with
        Config,                // a configuration file that has no place for what must be kept in it
        Internal,              // a value that cannot be written out, a request no file can hold
    };
    static constexpr std::array<base::ErrorKindText, 11> kTexts{{
        {"NotFound", "{}"},
        {"Damaged", "{}"},
        {"Io", "{}"},
        {"WrongPassphrase", "{}"},
        {"LockboxLocked", "{}"},
        {"Lockbox", "{}"},
        {"InvalidCertificate", "{}"},
        {"InvalidKey", "{}"},
        {"UnsupportedAlgorithm", "{}"},
        {"Config", "{}"},
        {"Internal", "{}"},
    }};
};

// `to_string()` is the message; `debug_string()` adds the kind: `NotFound("No config.json found")`.
class StateError : public base::KindError<StateErrorKinds> {
public:
    using KindError::KindError;

    static StateError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
    static StateError damaged(std::string message) { return {Kind::Damaged, std::move(message)}; }
    static StateError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static StateError wrong_passphrase(std::string message) { return {Kind::WrongPassphrase, std::move(message)}; }
    static StateError lockbox_locked(std::string message) { return {Kind::LockboxLocked, std::move(message)}; }
    static StateError lockbox(std::string message) { return {Kind::Lockbox, std::move(message)}; }
    static StateError invalid_certificate(std::string message) {
        return {Kind::InvalidCertificate, std::move(message)};
    }
    static StateError invalid_key(std::string message) { return {Kind::InvalidKey, std::move(message)}; }
    static StateError unsupported_algorithm(std::string message) {
        return {Kind::UnsupportedAlgorithm, std::move(message)};
    }
    static StateError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static StateError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

    // A file operation's failure: Damaged for text that is not the JSON it should be, Io for the
    // rest. The message is `message` when given, else the file error's own text ("I/O error: ...").
    static StateError from_file(const base::FileError& error);
    static StateError from_file(const base::FileError& error, std::string message);

    // A lockbox failure reported with `message`, its kind following the lockbox's: a wrong
    // passphrase, a missing entry (NotFound), a value that cannot be opened (Damaged), a failing
    // database (Lockbox).
    static StateError from_lockbox(const common::LockboxError& cause, std::string message);
};

// The kind's name as written in code ("WrongPassphrase").
std::string_view kind_name(StateError::Kind kind);

}  // namespace drelm::acme::state
