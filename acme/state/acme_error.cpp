/*
 * Renders an engine error as text, putting "Internal error: " before an internal detail.
 */
#include "acme/state/acme_error.hpp"

namespace drelm::acme::state {

std::string AcmeError::to_string() const {
    switch (kind_) {
    case Kind::Internal: return "Internal error: " + detail_;
    }
    return detail_;
}

}  // namespace drelm::acme::state
