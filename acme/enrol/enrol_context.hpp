#pragma once
// What the EST and SCEP handlers take from the running server. Nothing here is a copy: the
// record only points at the objects the server's application state already owns, so that
// enrolment issues with the same CA, under the same lock and domain policy, into the same
// certificate store and database as ACME finalization does.
//
// Through `engine` (see acme/engine/engine_state.hpp for the locks and their order):
//   domain_policy                   the allowed and denied name patterns
//   signer                          the external CA signer, when one is configured
//   cached_ca, cached_ca_mutex      the local CA loaded at start-up, behind its blocking lock
//   certificates, db, settings      where issued certificates are kept and the serial counter
//                                   is saved (the local-issuance settings of finalization)
//   blocking                        the blocking pool: Argon2, CA signatures, database statements
//
// The record is built once, when the routes are registered, and lives as long as the server.

#include <utility>  // before any Asio header

#include <optional>

#include "acme/engine/engine_state.hpp"
#include "acme/http/admin_credentials.hpp"

namespace drelm::acme::enrol {

struct EnrolContext {
    engine::EngineState& engine;
    // The admin Basic user and password hash; absent when none is configured, and then every
    // enrolment that needs them is refused.
    const std::optional<http::AdminCredentials>& admin_credentials;
};

}  // namespace drelm::acme::enrol
