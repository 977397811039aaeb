#pragma once
// SubjectPublicKeyInfo framing, and what the key inside says about itself: the RSAPublicKey,
// the named curve of an EC key and the size of any key. One reading for every caller: requests,
// certificates, the CA loader and the inspector.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/core_error.hpp"
#include "core/der/oid.hpp"

namespace drelm::core::algo {

struct SpkiParts {
    der::Oid algorithm;
    bool has_parameters = false;
    base::ByteView parameters;  // the parameters element as encoded (tag, length, contents); empty when absent
    base::ByteView key_bits;    // the subjectPublicKey BIT STRING without its unused-bits byte
    std::uint8_t unused_bits = 0;
};

// Reads a DER SubjectPublicKeyInfo (strictly; nothing may follow it). Errors are Decoding
// "SPKI decode: {description} at DER byte {offset}".
base::Result<SpkiParts, CoreError> read_spki(base::ByteView der);

// SEQUENCE { SEQUENCE { algorithm }, BIT STRING key_bits }.
base::Bytes write_spki(const der::Oid& algorithm, base::ByteView key_bits);

// An RSAPublicKey (RFC 8017): the contents of its two INTEGERs as encoded, so a modulus whose top
// bit is set keeps its leading 00.
struct RsaPublicKeyParts {
    base::ByteView modulus;
    base::ByteView exponent;
};
// Reads the subjectPublicKey bits of an RSA key: SEQUENCE { modulus, publicExponent }, strictly,
// nothing after it. Nothing when the bits are not that.
std::optional<RsaPublicKeyParts> read_rsa_public_key(base::ByteView key_bits);

// The parameters of a key read as one named-curve OBJECT IDENTIFIER; nothing when they are
// absent or anything else (NULL, explicit curve parameters).
std::optional<der::Oid> curve_parameter(const SpkiParts& spki);

// The size of a public key in bits, from the key itself: the exact bit length of an RSA modulus
// (rsaEncryption and id-RSASSA-PSS keys; a 2047-bit modulus is 2047), the size of a named curve
// (see named_curve), 256 for Ed25519 and 456 for Ed448. Nothing for keys without such a size
// (ML-DSA, SLH-DSA, composites), for an unknown curve, and for a key that does not read.
std::optional<std::uint32_t> public_key_bits(const SpkiParts& spki);
std::optional<std::uint32_t> public_key_bits(base::ByteView spki_der);

}  // namespace drelm::core::algo
