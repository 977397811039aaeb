/*
 * Turns errors of the SCEP layer into text and DER faults into InvalidCms errors.
 */
#include "core/cms/scep_error.hpp"

namespace drelm::core::cms {

ScepError ScepError::from_der_error(const der::DerError& error) {
    // The separator appears only when the fault has an offset.
    return invalid_cms(error.located(" at DER byte "));
}

std::string ScepError::to_string() const {
    switch (kind_) {
        case Kind::Http: return "HTTP error: " + detail_;
        case Kind::ServerFailure: return "SCEP server returned failure: " + detail_;
        case Kind::InvalidCms: return "invalid CMS message: " + detail_;
        case Kind::Pending: return "certificate not yet issued (pending)";
        case Kind::Configuration: return "configuration error: " + detail_;
        case Kind::Crypto: return "crypto error: " + detail_;
    }
    // Each enumerator returns above, so only a value outside them gets here.
    return detail_;
}

}  // namespace drelm::core::cms
