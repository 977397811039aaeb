#include "core/algo/spki.hpp"

#include "core/der/reader.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::algo {

namespace {

base::Result<SpkiParts, der::DerError> read(base::ByteView input) {
    auto top = DRELM_TRY(der::Reader::open(input));
    auto spki = DRELM_TRY(top.read_sequence());
    DRELM_TRY_VOID(top.expect_end());
    auto algorithm = DRELM_TRY(spki.read_sequence());
    SpkiParts parts;
    parts.algorithm = DRELM_TRY(algorithm.read_oid());
    parts.has_parameters = !algorithm.empty();
    if (parts.has_parameters) DRELM_TRY_VOID(algorithm.read_element());
    DRELM_TRY_VOID(algorithm.expect_end());
    auto bits = DRELM_TRY(spki.read_bit_string());
    DRELM_TRY_VOID(spki.expect_end());
    parts.key_bits = bits.bytes;
    parts.unused_bits = bits.unused_bits;
    return parts;
}

}  // namespace

base::Result<SpkiParts, CoreError> read_spki(base::ByteView der) {
    auto parts = read(der);
    if (!parts) return base::Err(CoreError::decoding("SPKI decode: " + parts.error().located(" at DER byte ")));
    return std::move(parts).value();
}

base::Bytes write_spki(const der::Oid& algorithm, base::ByteView key_bits) {
    der::Writer w;
    w.sequence([&] {
        w.sequence([&] { w.oid(algorithm); });
        w.bit_string(key_bits);
    });
    // An Oid value is always valid: the writer cannot fail here.
    return std::move(w).finish().value();
}

}  // namespace drelm::core::algo
