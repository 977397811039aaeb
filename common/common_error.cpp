/*
 * Gives the error kinds' name lookup a free-function form.
 */
#include "common/common_error.hpp"

namespace drelm::common {

std::string_view kind_name(CommonError::Kind kind) { return CommonError::name_of(kind); }

}  // namespace drelm::common
