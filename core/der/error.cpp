/*
 * Turns a DerError into text: to_string picks the prefix by kind and leaves the fault and its
 * offset to located.
 */
#include "core/der/error.hpp"

namespace drelm::core::der {

std::string DerError::located(const char* separator) const {
    if (!offset_) return description_;
    return description_ + separator + std::to_string(*offset_);
}

std::string DerError::to_string() const {
    const char* prefix = kind_ == Kind::InvalidValue ? "Encoding error: " : "Decoding error: ";
    return prefix + located();
}

}  // namespace drelm::core::der
