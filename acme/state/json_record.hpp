#pragma once
// The records of the state directory are read with base's strict JSON reader; in this layer
// `json::` names it (json::parse, json::read_struct, json::Field, ...).

#include "base/json_reader.hpp"

namespace drelm::acme::state {
namespace json = base::json;
}  // namespace drelm::acme::state
