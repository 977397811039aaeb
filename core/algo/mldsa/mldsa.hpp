#pragma once
// ML-DSA (FIPS 204), the module-lattice signature scheme, in its three parameter sets.
//
// Keys are handled in their standard byte encodings: the public key (rho || t1) and the expanded
// secret key (rho || K || tr || s1 || s2 || t0). Signing is the pure variant with a context
// string; no pre-hash variant is offered.
//
// Every function is a pure function of its arguments and may run on any number of threads at
// once, on any thread whatever its stack size: the large working values live in a heap block
// and the stack holds no more than some 20 KiB. Each thread keeps its block (136 KiB) from its
// first operation until it ends. Secret values, in that block and on the stack, are wiped
// before a function returns.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace drelm::core::algo::mldsa {

enum class ParameterSet { MlDsa44, MlDsa65, MlDsa87 };

// Encoded sizes in bytes.
[[nodiscard]] std::size_t public_key_size(ParameterSet set);  // 1312, 1952, 2592
[[nodiscard]] std::size_t secret_key_size(ParameterSet set);  // 2560, 4032, 4896
[[nodiscard]] std::size_t signature_size(ParameterSet set);   // 2420, 3309, 4627

// The length of the key-generation seed xi.
inline constexpr std::size_t kSeedSize = 32;
// The length of the per-signature randomness rnd.
inline constexpr std::size_t kRandomnessSize = 32;
// The longest context string a signature may be bound to.
inline constexpr std::size_t kMaxContextSize = 255;

// FIPS 204, Algorithm 6 (ML-DSA.KeyGen_internal): the key pair of a 32-byte seed xi
// (deterministic: the same seed always gives the same pair). Returns false, leaving both outputs
// empty, when the seed is not kSeedSize bytes long.
[[nodiscard]] bool key_gen(ParameterSet set, base::ByteView seed, base::Bytes& public_key,
                           base::SecretBytes& secret_key);

// Recomputes the public key of an expanded secret key (t = A*s1 + s2, then t1), for keys that
// were loaded without their seed. Returns false, leaving `public_key` empty, when the secret key
// is malformed: wrong size, a coefficient of s1 or s2 outside [-eta, eta], a t0 that is not the
// recomputed one, or a tr that is not the hash of the recomputed public key.
[[nodiscard]] bool public_key_from_secret_key(ParameterSet set, base::ByteView secret_key,
                                              base::Bytes& public_key);

// FIPS 204, Algorithm 2 (ML-DSA.Sign): signs `message` bound to `context`. Without `rnd` the
// signature is the deterministic variant (rnd = 32 zero bytes); with it, `rnd` must point to
// kRandomnessSize bytes of fresh randomness (the hedged variant).
// Returns an empty buffer, never a partial signature, when the context is longer than
// kMaxContextSize bytes or the secret key is not of the set's size; otherwise exactly
// signature_size(set) bytes.
[[nodiscard]] base::Bytes sign(ParameterSet set, base::ByteView secret_key, base::ByteView message,
                               base::ByteView context = {}, const std::uint8_t* rnd = nullptr);

// The matrix A-hat of one key, expanded (ExpandA) once from the public seed rho so that a key
// that signs many times does not expand it again for every signature. Public data: it is freed
// without a wipe. Immutable, so it may be shared by any number of threads.
struct ExpandedMatrix;

// A-hat of the key whose public key or expanded secret key is given (both begin with rho), or
// null when the key is too short to hold rho.
[[nodiscard]] std::shared_ptr<const ExpandedMatrix> expand_matrix(ParameterSet set, base::ByteView key);

// sign() with the key's expanded matrix, the same signature as without it. A matrix of another
// set or of another rho is not used (the matrix is expanded afresh), so a mismatch costs time,
// never a wrong signature.
[[nodiscard]] base::Bytes sign(ParameterSet set, base::ByteView secret_key, const ExpandedMatrix* matrix,
                               base::ByteView message, base::ByteView context = {},
                               const std::uint8_t* rnd = nullptr);

// FIPS 204, Algorithm 3 (ML-DSA.Verify): whether `signature` is a pure ML-DSA signature of
// `message` bound to `context`. False for any fault: wrong key or signature size, a malformed
// hint encoding, a context longer than kMaxContextSize bytes, or a signature that does not match.
[[nodiscard]] bool verify(ParameterSet set, base::ByteView public_key, base::ByteView message,
                          base::ByteView signature, base::ByteView context = {});

// Whether `signature` has the set's size and decodes (Algorithm 27, sigDecode): its hint must be
// well formed (indices strictly increasing within each polynomial, at most omega in all, zero
// padding). Lets a caller tell a malformed signature from one that merely does not verify; verify()
// applies the same checks.
[[nodiscard]] bool signature_decodes(ParameterSet set, base::ByteView signature);

}  // namespace drelm::core::algo::mldsa
