#pragma once
// Random (version 4) UUIDs, the ids of ACME orders and accounts.

#include <string>

namespace drelm::acme::state {

// 36 characters of lower-case hexadecimal with hyphens (8-4-4-4-12), from 16 bytes of the
// operating system's random source with the RFC 4122 version and variant bits set. The process
// stops with "Error: ..." when the random source fails: an id must never repeat.
std::string new_uuid_v4();

}  // namespace drelm::acme::state
