#pragma once
// The CA's serial counter on disk: the member "serial_counter" of the file the CA loader read it
// from (`LoadedCa::serial_counter_file`: the `config.json` of the CA's directory, or for a CA from
// the lockbox `ca/config.json` or the tier file `ca/issuing-config.json` / `ca/root-config.json`),
// which every issuance advances. Saving into the file the counter was read from, and no other, is
// what makes the next load start from the saved value in every layout.
//
// The stored counter never goes backwards and a saved value is never lost: writes are
// serialised (within the process and, through a lock on the file's directory, between
// processes), a write never replaces a larger stored value with a smaller one, and the file is
// replaced whole through a sibling temporary and one rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acme/state/state_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::state {

// The counter a document holds: its "serial_counter" member when the document is an object and
// the member a non-negative integer.
std::optional<std::uint64_t> serial_counter_of(const nlohmann::json& document);

// Sets "serial_counter" of `counter_file` to `counter`, keeping every other member (members come
// out sorted by name) and the file's permissions. When the file already holds a larger counter it
// is left as it is, and that is no error. The file is never created. Fails, writing nothing:
// NotFound "No config.json found" when the file does not exist, Io with the I/O error's text,
// Damaged with the JSON error's (a member named twice included), or Config "config.json is not a
// JSON object" for a document that has nowhere to keep the counter. Logs INFO "Persisted serial
// counter {} to {}" only for a value written.
base::Result<void, StateError> persist_serial_counter(const std::filesystem::path& counter_file,
                                                      std::uint64_t counter);

}  // namespace drelm::acme::state
