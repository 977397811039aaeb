/*
 * Looks up a kind's code name through the KindError base.
 */
#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

std::string_view kind_name(CoreError::Kind kind) { return CoreError::name_of(kind); }

}  // namespace drelm::core::algo
