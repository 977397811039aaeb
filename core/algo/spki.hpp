#pragma once
// SubjectPublicKeyInfo framing for the keys OpenSSL does not know: ML-DSA, SLH-DSA and the
// composites, whose identifiers take no parameters.

#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/core_error.hpp"
#include "core/der/oid.hpp"

namespace drelm::core::algo {

struct SpkiParts {
    der::Oid algorithm;
    bool has_parameters = false;
    base::ByteView key_bits;  // the subjectPublicKey BIT STRING without its unused-bits byte
    std::uint8_t unused_bits = 0;
};

// Reads a DER SubjectPublicKeyInfo (strictly; nothing may follow it).
base::Result<SpkiParts, CoreError> read_spki(base::ByteView der);

// SEQUENCE { SEQUENCE { algorithm }, BIT STRING key_bits }.
base::Bytes write_spki(const der::Oid& algorithm, base::ByteView key_bits);

}  // namespace drelm::core::algo
