/*
 * Forwards the kind name lookup to what StoreError inherits from its base.
 */
#include "db/store_error.hpp"

namespace drelm::db {

std::string_view kind_name(StoreError::Kind kind) { return StoreError::name_of(kind); }

}  // namespace drelm::db
