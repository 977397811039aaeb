#pragma once
// SLH-DSA (FIPS 205), the stateless hash-based signature, for the SHA2 "small" parameter sets
// SLH-DSA-SHA2-128s, -192s and -256s, pure form (the message is signed as given, behind the
// domain separator and the context string).
//
// Encodings are the standard's raw ones: public key PK.seed || PK.root (2n bytes), secret key
// SK.seed || SK.prf || PK.seed || PK.root (4n bytes), signature R || SIG_FORS || SIG_HT.
//
// Key generation, signing and the secret-key check spread their tree hashing over a thread pool:
// by default the process-wide one, or the one a caller hands in (a pool without workers keeps
// all the work on the calling thread). The result never depends on the pool. Every function may
// run on any number of threads at once.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "base/thread_pool.hpp"

namespace drelm::core::algo::slhdsa {

enum class ParameterSet { Sha2_128s, Sha2_192s, Sha2_256s };

[[nodiscard]] std::size_t n(ParameterSet);                // security parameter: 16, 24, 32 bytes
[[nodiscard]] std::size_t public_key_size(ParameterSet);  // 32, 48, 64
[[nodiscard]] std::size_t secret_key_size(ParameterSet);  // 64, 96, 128
[[nodiscard]] std::size_t signature_size(ParameterSet);   // 7856, 16224, 29792

// The longest context string the pure form admits.
inline constexpr std::size_t kMaxContextSize = 255;

// FIPS 205, Algorithm 18 (slh_keygen_internal): the key pair of the three seeds. Returns false,
// leaving both outputs empty, when a seed is not n bytes long.
[[nodiscard]] bool key_gen_from_seeds(ParameterSet, base::ByteView sk_seed, base::ByteView sk_prf,
                                      base::ByteView pk_seed, base::Bytes& public_key,
                                      base::SecretBytes& secret_key,
                                      base::ThreadPool& pool = base::default_thread_pool());

// FIPS 205, Algorithm 21 (slh_keygen): a key pair of seeds from the system's random source.
// Returns false, leaving both outputs empty, when the source fails.
[[nodiscard]] bool key_gen(ParameterSet, base::Bytes& public_key, base::SecretBytes& secret_key,
                           base::ThreadPool& pool = base::default_thread_pool());

// Checks a secret key loaded from storage: recomputes PK.root from SK.seed and PK.seed (the whole
// top tree, as costly as key generation) and gives the public key PK.seed || PK.root when it is
// the one the key holds. Returns false, leaving `public_key` empty, for a key of the wrong size
// and for one whose seeds or root were altered (such a key would make signatures that never
// verify). SK.prf cannot be checked: any value of it signs correctly.
[[nodiscard]] bool public_key_from_secret_key(ParameterSet, base::ByteView secret_key,
                                              base::Bytes& public_key,
                                              base::ThreadPool& pool = base::default_thread_pool());

// FIPS 205, Algorithm 22 (slh_sign): the pure SLH-DSA signature of `message` bound to `context`.
// Deterministic (opt_rand = PK.seed) unless `addrnd` points to n fresh random bytes. Returns the
// signature_size() bytes of the signature, or an EMPTY byte string when the secret key does not
// have secret_key_size() bytes or the context is longer than kMaxContextSize: an empty result never
// verifies, so a caller that forgets to check fails closed.
[[nodiscard]] base::Bytes sign(ParameterSet, base::ByteView secret_key, base::ByteView message,
                               base::ByteView context = {}, const std::uint8_t* addrnd = nullptr,
                               base::ThreadPool& pool = base::default_thread_pool());

// FIPS 205, Algorithm 24 (slh_verify): whether `signature` is a pure SLH-DSA signature of
// `message` bound to `context`. False for a public key or signature of the wrong size and for a
// context longer than kMaxContextSize, as well as for a signature that does not verify. Runs on
// the calling thread alone.
[[nodiscard]] bool verify(ParameterSet, base::ByteView public_key, base::ByteView message,
                          base::ByteView signature, base::ByteView context = {});

}  // namespace drelm::core::algo::slhdsa
