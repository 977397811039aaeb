#pragma once
// The replies of the ACME resources: a problem document for every failure, the success shape
// (a JSON body with an ordered list of header fields on top), and the one fresh nonce that every
// ACME reply carries, success or failure alike.

#include <cstdint>
#include <string>
#include <vector>

#include "acme/engine/acme_error.hpp"
#include "acme/http/http_message.hpp"

namespace drelm::acme::endpoints {

// The problem reply of an ACME failure: the error's status, "application/problem+json", the
// problem document as body, then `Replay-Nonce` with the nonce issued for this request. It never
// fails: text of the error that is not UTF-8 is written as U+FFFD.
http::Response acme_error_response(const engine::AcmeError& error, std::string nonce);

// A reply with `body` and, applied in order over the JSON body's own content type, the given
// header fields (each replacing a field of the same name).
http::Response json_reply(std::uint16_t status, std::string body, std::vector<http::HeaderField> headers);

}  // namespace drelm::acme::endpoints
