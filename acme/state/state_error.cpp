/*
 * Turns file and lockbox errors into the state layer's own error, choosing the kind from the cause
 * and carrying along the message it is given.
 */
#include "acme/state/state_error.hpp"

#include "base/json_file.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::state {

StateError StateError::from_file(const base::FileError& error) { return from_file(error, error.to_string()); }

StateError StateError::from_file(const base::FileError& error, std::string message) {
    // Only a JSON error means damaged content; every other file error counts as Io.
    const Kind kind = error.kind == base::FileErrorKind::Json ? Kind::Damaged : Kind::Io;
    return {kind, std::move(message)};
}

StateError StateError::from_lockbox(const common::LockboxError& cause, std::string message) {
    using Cause = common::LockboxError::Kind;
    switch (cause.kind()) {
    case Cause::WrongPassphrase: return wrong_passphrase(std::move(message));
    case Cause::KeyNotFound: return not_found(std::move(message));
    case Cause::Encryption: return damaged(std::move(message));
    case Cause::Io: return io(std::move(message));
    case Cause::Sqlite: break;
    }
    // Reached for Sqlite causes, which keep the general lockbox kind.
    return lockbox(std::move(message));
}

std::string_view kind_name(StateError::Kind kind) { return StateError::name_of(kind); }

}  // namespace drelm::acme::state
