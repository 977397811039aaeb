#pragma once
// SLH-DSA (FIPS 205), the stateless hash-based signature, for the SHA2 "small" parameter sets
// SLH-DSA-SHA2-128s, -192s and -256s, pure form (the message is signed as given, behind the
// domain separator and the context string).
//
// Encodings are the standard's raw ones: public key PK.seed || PK.root (2n bytes), secret key
// SK.seed || SK.prf || PK.seed || PK.root (4n bytes), signature R || SIG_FORS || SIG_HT.
//
// Key generation and signing spread their tree hashing over the machine's cores: each call
// starts up to 16 threads of its own and joins them before it returns (should none start, the
// calling thread does all the work). Every function may run on any number of threads at once.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace drelm::core::algo::slhdsa {

enum class ParameterSet { Sha2_128s, Sha2_192s, Sha2_256s };

std::size_t n(ParameterSet);                // security parameter: 16, 24, 32 bytes
std::size_t public_key_size(ParameterSet);  // 32, 48, 64
std::size_t secret_key_size(ParameterSet);  // 64, 96, 128
std::size_t signature_size(ParameterSet);   // 7856, 16224, 29792

// The longest context string the pure form admits.
inline constexpr std::size_t max_context_size = 255;

// Key generation from the three seeds (slh_keygen_internal). Each seed must be n bytes long;
// otherwise both outputs are left empty.
void key_gen_from_seeds(ParameterSet, base::ByteView sk_seed, base::ByteView sk_prf,
                        base::ByteView pk_seed, base::Bytes& public_key,
                        base::SecretBytes& secret_key);

// Key generation with seeds from the operating system's random source. Should the source fail,
// both outputs are left empty.
void key_gen(ParameterSet, base::Bytes& public_key, base::SecretBytes& secret_key);

// Pure SLH-DSA signing. Deterministic (opt_rand = PK.seed) unless `addrnd` points to n fresh
// random bytes. Returns the signature_size() bytes of the signature, or an EMPTY byte string when
// the secret key does not have secret_key_size() bytes or the context is longer than
// max_context_size: an empty result never verifies, so a caller that forgets to check fails
// closed.
base::Bytes sign(ParameterSet, base::ByteView secret_key, base::ByteView message,
                 base::ByteView context = {}, const std::uint8_t* addrnd = nullptr);

// Pure SLH-DSA verification. False for a public key or signature of the wrong size and for a
// context longer than max_context_size, as well as for a signature that does not verify.
bool verify(ParameterSet, base::ByteView public_key, base::ByteView message,
            base::ByteView signature, base::ByteView context = {});

}  // namespace drelm::core::algo::slhdsa
