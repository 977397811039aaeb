/*
 * Reads and writes the DER wrapper around a public key and works out the key's size from it. The
 * strict readers in the unnamed namespace stop at the first DER error; read_spki turns that into a
 * CoreError with its offset, while the other readers reduce it to nothing. The parts they return
 * are views, so the encoded input must outlive them.
 */
#include "core/algo/spki.hpp"

#include <bit>

#include "core/algo/algorithm_id.hpp"
#include "core/der/reader.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::algo {

using namespace der::literals;

namespace {

// Only the size of these keys is known here; algorithm_from_public_key refuses this OID.
constexpr der::Oid kEd448 = "1.3.101.113"_oid;

base::Result<SpkiParts, der::DerError> read(base::ByteView input) {
    auto top = DRELM_TRY(der::Reader::open(input));
    auto spki = DRELM_TRY(top.read_sequence());
    DRELM_TRY_VOID(top.expect_end());
    auto algorithm = DRELM_TRY(spki.read_sequence());
    SpkiParts parts;
    parts.algorithm = DRELM_TRY(algorithm.read_oid());
    parts.has_parameters = !algorithm.empty();
    // The element is kept whole, tag included, so that curve_parameter can open it with a reader
    // of its own. A second element would fail the expect_end below.
    if (parts.has_parameters) parts.parameters = DRELM_TRY(algorithm.read_element()).encoding;
    DRELM_TRY_VOID(algorithm.expect_end());
    auto bits = DRELM_TRY(spki.read_bit_string());
    DRELM_TRY_VOID(spki.expect_end());
    parts.key_bits = bits.bytes;
    parts.unused_bits = bits.unused_bits;
    return parts;
}

base::Result<RsaPublicKeyParts, der::DerError> read_rsa(base::ByteView key_bits) {
    der::Reader top(key_bits);
    auto key = DRELM_TRY(top.read_sequence());
    DRELM_TRY_VOID(top.expect_end());
    RsaPublicKeyParts parts;
    parts.modulus = DRELM_TRY(key.read_integer_bytes());
    parts.exponent = DRELM_TRY(key.read_integer_bytes());
    DRELM_TRY_VOID(key.expect_end());
    return parts;
}

// The OID does not tell the modulus size, so one id of each RSA family stands for all its sizes.
bool is_rsa_key(const der::Oid& oid) {
    return oid == public_key_oid(AlgorithmId::Rsa2048) || oid == public_key_oid(AlgorithmId::Rsa3072Pss);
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
        // No parameters follow the OID, not even a NULL for RSA, so reading the result back gives
        // has_parameters false.
        w.sequence([&] { w.oid(algorithm); });
        w.bit_string(key_bits);
    });
    // An Oid value is always valid: the writer cannot fail here.
    return std::move(w).finish().value();
}

std::optional<RsaPublicKeyParts> read_rsa_public_key(base::ByteView key_bits) {
    auto parts = read_rsa(key_bits);
    if (!parts) return std::nullopt;
    return *parts;
}

std::optional<der::Oid> curve_parameter(const SpkiParts& spki) {
    if (!spki.has_parameters) return std::nullopt;
    der::Reader r(spki.parameters);
    auto curve = r.read_oid();
    // Explicit curve parameters start with a SEQUENCE, so read_oid fails on them.
    if (!curve || !r.empty()) return std::nullopt;
    return *curve;
}

std::optional<std::uint32_t> public_key_bits(const SpkiParts& spki) {
    if (is_rsa_key(spki.algorithm)) {
        auto rsa = read_rsa_public_key(spki.key_bits);
        if (!rsa) return std::nullopt;
        base::ByteView n = rsa->modulus;
        while (!n.empty() && n.front() == 0) n = n.subspan(1);
        // A zero modulus has no bytes left here, and front() below needs one.
        if (n.empty()) return std::nullopt;
        // For 256 bytes with top byte 0x41, which is 7 bits wide, this gives 255 * 8 + 7 = 2047.
        return static_cast<std::uint32_t>((n.size() - 1) * 8 + std::bit_width(n.front()));
    }
    // EC keys on every curve share this OID, so the size comes from the curve in the parameters.
    if (spki.algorithm == public_key_oid(AlgorithmId::EcdsaP256)) {
        auto oid = curve_parameter(spki);
        const NamedCurve* curve = oid ? named_curve(*oid) : nullptr;
        if (curve == nullptr) return std::nullopt;
        return curve->bits;
    }
    if (spki.algorithm == public_key_oid(AlgorithmId::Ed25519)) return 256;
    if (spki.algorithm == kEd448) return 456;
    return std::nullopt;
}

std::optional<std::uint32_t> public_key_bits(base::ByteView spki_der) {
    auto spki = read_spki(spki_der);
    if (!spki) return std::nullopt;
    return public_key_bits(*spki);
}

}  // namespace drelm::core::algo
