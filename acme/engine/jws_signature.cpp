/*
 * Decides whether a parsed JWS was signed by a given public key. The algorithm named in the header
 * selects the ECDSA or the RSA path, and each path first checks the key's type and members, then
 * obtains an OpenSSL key, and last verifies the signature over the protected and payload members
 * as received. An unusable key or unknown algorithm is an error, while a well-formed signature
 * that does not match gives false; require_valid_signature turns that false into an error too. The
 * one piece of shared state is a process-wide cache of built keys, guarded by a mutex.
 */
#include "acme/engine/jws_signature.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/algo/openssl_key.hpp"

namespace drelm::acme::engine {
namespace ossl = core::algo::openssl;

namespace {

struct BnFree {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
// Also frees the two numbers the signature holds, which is why ecdsa_der must give up its own
// pointers once they are handed over.
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};
// Only for arrays made by OSSL_PARAM_BLD_to_param. The EC path builds its array on the stack,
// which must not be passed here.
struct ParamFree {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};

// For faults in the request or its key. Where a step fails after those checks have passed, the
// callers use AcmeError::internal instead.
AcmeError refuse(std::string text) { return AcmeError::invalid_jws(std::move(text)); }

// An algorithm outside the three is refused as such, not as a malformed request: the problem
// document then lists the algorithms a client may use instead (RFC 8555 section 6.2).
AcmeError unsupported_algorithm(std::string_view alg) {
    return AcmeError::bad_signature_algorithm(fmt::format("Unsupported algorithm: {}", alg));
}

// A public key from parameters, or null when OpenSSL will not build it.
ossl::PkeyPtr key_from_params(const char* type, const OSSL_PARAM* params) {
    // The two null arguments select the default library context and no property query. Only the
    // public part of a key is imported below.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) <= 0)
        key = nullptr;
    // OpenSSL queues errors per thread. A refused key would otherwise leave entries behind that a
    // later, unrelated call on this thread could report as its own.
    ERR_clear_error();
    return ossl::PkeyPtr(key);
}

// Building an OpenSSL key from its parameters costs about a third of a verification (an EC key
// checks its point, an RSA key sets up its Montgomery form), and an account signs every request
// with the same key: the keys built are kept, by their parameters, for the requests that follow.
// The keys are public and OpenSSL's keys may verify on many threads at once. Bounded: when full,
// the cache starts afresh.
class PublicKeyCache {
public:
    // Returns the key stored under id, or runs build and stores its result. The caller owns one
    // reference either way, so its key stays valid even if the cache is emptied meanwhile. The id
    // must determine the key fully, since a hit returns the stored key without comparing anything
    // else.
    template <typename Build>
    ossl::PkeyPtr get_or_build(std::string id, Build build) {
        {
            std::lock_guard lock(mutex_);
            // The extra reference has to be taken while the lock is held; after it is released,
            // another thread may clear the map and free the key.
            if (const auto found = keys_.find(id); found != keys_.end()) return shared(found->second.get());
        }
        // Runs without the lock, so a slow build does not hold up other requests. Two threads may
        // therefore build the same key at the same time.
        ossl::PkeyPtr built = build();
        // Failures are not stored, so a bad key takes no place in the cache and is tried anew each
        // time.
        if (!built) return built;
        std::lock_guard lock(mutex_);
        // Drops only the cache's own references. With 4096 keys stored, the next one built empties
        // the map and becomes its single entry.
        if (keys_.size() >= kCapacity) keys_.clear();
        // If another thread stored this id first, its entry stays and the key built here is freed
        // on return; both threads then use the stored one.
        const auto [entry, inserted] = keys_.try_emplace(std::move(id), std::move(built));
        return shared(entry->second.get());
    }

private:
    static constexpr std::size_t kCapacity = 4096;
    // Adds a reference and wraps it in an owning pointer, so cache and caller each release their
    // own.
    static ossl::PkeyPtr shared(EVP_PKEY* key) {
        EVP_PKEY_up_ref(key);
        return ossl::PkeyPtr(key);
    }
    std::mutex mutex_;
    std::unordered_map<std::string, ossl::PkeyPtr> keys_;
};

PublicKeyCache& public_key_cache() {
    // Initialization of a local static is thread-safe, so the first requests may arrive here
    // together.
    static PublicKeyCache* const cache = new PublicKeyCache();  // never destroyed: used until exit
    return *cache;
}

// The parameters in one text that no other parameters give (each part preceded by its length).
std::string cache_id(std::string_view kind, base::ByteView first, base::ByteView second = {}) {
    // The parts are raw bytes and may contain ":" themselves, so the separators alone could not
    // tell where one ends. A P-256 key gives "prime256v1:65:", its 65 point bytes, then ":0:"; an
    // RSA key gives the length and bytes of n, then those of e.
    return fmt::format("{}:{}:{}:{}:{}", kind, first.size(), base::as_text(first), second.size(), base::as_text(second));
}

// Builds the text the client signed. The dot is there even for an empty payload, so `eyJ9` with no
// payload gives `eyJ9.`.
std::string signing_input(const ParsedJws& jws) {
    std::string input;
    input.reserve(jws.protected_b64.size() + 1 + jws.payload_b64.size());
    return input.append(jws.protected_b64).append(".").append(jws.payload_b64);
}

// ---- ES256 / ES384 ----

struct EcScheme {
    std::string_view alg;
    std::string_view curve;
    // OpenSSL's name for the curve, as a C string because the parameter array takes one. It also
    // starts the cache id, which keeps points of the two curves apart.
    const char* group;
    // Bytes in each of x, y, r and s. A signature is twice this long: 64 bytes for ES256 and 96
    // for ES384.
    std::size_t coordinate_size;
    ossl::Digest digest;
    // The order n of the curve's base point, big-endian, coordinate_size bytes.
    std::array<std::uint8_t, 48> order;
};

constexpr EcScheme kEs256{
    "ES256", "P-256", "prime256v1", 32, ossl::Digest::Sha256,
    {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51}};
constexpr EcScheme kEs384{
    "ES384", "P-384", "secp384r1", 48, ossl::Digest::Sha384,
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC7, 0x63, 0x4D, 0x81, 0xF4, 0x37, 0x2D, 0xDF,
     0x58, 0x1A, 0x0D, 0xB2, 0x48, 0xB0, 0xA7, 0x7A, 0xEC, 0xEC, 0x19, 0x6A, 0xCC, 0xC5, 0x29, 0x73}};

// 1 <= value <= n - 1, for a big-endian value as long as the order.
bool in_scalar_range(base::ByteView value, const EcScheme& scheme) {
    // The array has room for the larger curve, so for P-256 its last 16 bytes are zero filler and
    // must be cut off. Otherwise a value equal to n would be a proper prefix of the array, compare
    // as less and be accepted.
    const base::ByteView order(scheme.order.data(), scheme.coordinate_size);
    const bool zero = std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
    // For big-endian values of equal length, byte order is numeric order. With P-256, a value
    // ending in 50 where n ends in 51 is n - 1 and passes; n itself does not.
    return !zero && std::lexicographical_compare(value.begin(), value.end(), order.begin(), order.end());
}

// The JWS form r || s as the DER Ecdsa-Sig-Value OpenSSL verifies.
std::optional<base::Bytes> ecdsa_der(base::ByteView r, base::ByteView s) {
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    BnPtr r_bn(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr));
    BnPtr s_bn(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Until then the smart pointers
    // own them, so each failure here still frees them, and the releases below have to follow at
    // once to avoid a double free.
    if (!sig || !r_bn || !s_bn || ECDSA_SIG_set0(sig.get(), r_bn.get(), s_bn.get()) != 1) return std::nullopt;
    (void)r_bn.release();  // now owned by sig
    (void)s_bn.release();
    // The first call only measures, because the DER length varies with the leading bits of r and
    // s. The second call writes and advances the pointer it is given, hence the separate variable
    // `out`.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) return std::nullopt;
    base::Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != length) return std::nullopt;
    return der;
}

// Checks run in the order type, curve, x, y, key, signature, and the first fault decides the
// message. True or false comes only from the final verification; everything before it either
// passes or returns an error.
AcmeResult<bool> verify_ecdsa(const ParsedJws& jws, const Jwk& key, const EcScheme& scheme) {
    if (key.kty != "EC") return base::Err(refuse(fmt::format("Expected EC key for {}", scheme.alg)));
    if (!key.crv) return base::Err(refuse("Missing curve"));
    if (*key.crv != scheme.curve) return base::Err(refuse(fmt::format("Expected {} curve, got {}", scheme.curve, *key.crv)));
    if (!key.x) return base::Err(refuse("Missing x coordinate"));
    const base::Bytes x = DRELM_TRY(b64url_decode(*key.x));
    if (!key.y) return base::Err(refuse("Missing y coordinate"));
    const base::Bytes y = DRELM_TRY(b64url_decode(*key.y));

    const auto invalid_key = [&] { return base::Err(refuse(fmt::format("Invalid {} public key", scheme.curve))); };
    // Both coordinates must have their full width, leading zeros included: a P-256 x of 31 bytes
    // is refused, not padded.
    if (x.size() != scheme.coordinate_size || y.size() != scheme.coordinate_size) return invalid_key();
    // 04 marks an uncompressed point, followed by x and then y: 65 bytes for P-256, 97 for P-384.
    base::Bytes point{0x04};
    base::append(point, x);
    base::append(point, y);
    // The entries point at the group name and at `point` without copying, so both must outlive the
    // key building below. The length 0 tells OpenSSL to measure the string itself.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(scheme.group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL refuses a point that is not on the curve.
    const ossl::PkeyPtr public_key = public_key_cache().get_or_build(
        cache_id(scheme.group, point), [&] { return key_from_params("EC", params); });
    if (!public_key) return invalid_key();

    const base::ByteView signature(jws.signature);
    // Has to come before the split below, since taking the first and last halves requires at least
    // that many bytes, and only the exact length keeps them from overlapping or leaving a gap.
    if (signature.size() != 2 * scheme.coordinate_size) {
        return base::Err(refuse(fmt::format("Invalid {} signature length: expected {}, got {}", scheme.alg,
                                            2 * scheme.coordinate_size, signature.size())));
    }
    const base::ByteView r = signature.first(scheme.coordinate_size);
    const base::ByteView s = signature.last(scheme.coordinate_size);
    // A zero or an r or s of n or more is reported as a format error, not as a signature that does
    // not match.
    if (!in_scalar_range(r, scheme) || !in_scalar_range(s, scheme))
        return base::Err(refuse(fmt::format("Invalid {} signature format: signature error", scheme.alg)));
    const auto der = ecdsa_der(r, s);
    if (!der) return base::Err(AcmeError::internal("Cannot encode an ECDSA signature"));

    const std::string input = signing_input(jws);
    return ossl::verify(public_key.get(), scheme.digest, ossl::Padding::KeyDefault, base::as_bytes(input), *der);
}

// ---- RS256 ----

base::ByteView without_leading_zeros(const base::Bytes& value) {
    // Returns a view into value, which must stay alive while the view is used. 00 01 00 01 becomes
    // 01 00 01, and a value of only zeros becomes empty.
    const auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    return base::ByteView(value).subspan(static_cast<std::size_t>(first - value.begin()));
}

std::size_t bit_length(base::ByteView value) {
    if (value.empty()) return 0;
    // Correct only when the first byte is not zero. 01 00 01 gives 2 * 8 + 1 = 17 bits.
    return (value.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(value.front()));
}

// a < b for big-endian values without leading zeros.
bool less_than(base::ByteView a, base::ByteView b) {
    // The longer value is the larger one only because leading zeros are gone; callers must strip
    // them first.
    if (a.size() != b.size()) return a.size() < b.size();
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The reason a modulus and exponent do not make a usable key, or nothing.
std::optional<std::string_view> rsa_key_fault(base::ByteView n, base::ByteView e) {
    // The order of the tests decides which reason the client sees. Both arguments must already be
    // free of leading zeros.
    if (bit_length(n) > 4096) return "modulus too large";
    // Also keeps the loop below within 64 bits, as it shifts in eight bits per byte.
    if (e.size() > 8) return "public exponent too large";
    // An empty modulus fails here as well, because nothing is less than it. An exponent at least
    // as large as the modulus is reported as a fault of the modulus.
    if (!less_than(e, n)) return "invalid modulus";
    if (n.empty() || (n.back() & 1) == 0) return "invalid modulus";
    // An exponent of zero has become empty by now and is caught here, before back() would read
    // from an empty view.
    if (e.empty() || (e.back() & 1) == 0) return "invalid exponent";
    std::uint64_t exponent = 0;
    // 01 00 01 runs through 1 and 256 to 65537.
    for (const std::uint8_t b : e) exponent = exponent << 8 | b;
    // Even values are gone already, so only 1 is refused here. The upper limit leaves 2^33 - 1 as
    // the largest accepted exponent.
    if (exponent < 2) return "public exponent too small";
    if (exponent >= (std::uint64_t{1} << 33)) return "public exponent too large";
    return std::nullopt;
}

ossl::PkeyPtr rsa_public_key(base::ByteView n, base::ByteView e) {
    // The casts to int cannot overflow, since rsa_key_fault has limited n to 512 bytes and e to 8.
    BnPtr n_bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    BnPtr e_bn(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!n_bn || !e_bn || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n_bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e_bn.get()) != 1)
        return nullptr;
    // The builder holds only pointers to the two numbers until this call copies their values, so
    // n_bn and e_bn must still be alive here.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    return key_from_params("RSA", params.get());
}

AcmeResult<bool> verify_rsa(const ParsedJws& jws, const Jwk& key) {
    if (key.kty != "RSA") return base::Err(refuse("Expected RSA key for RS256"));
    if (!key.n) return base::Err(refuse("Missing RSA modulus (n)"));
    const base::Bytes n_bytes = DRELM_TRY(b64url_decode(*key.n));
    if (!key.e) return base::Err(refuse("Missing RSA exponent (e)"));
    const base::Bytes e_bytes = DRELM_TRY(b64url_decode(*key.e));

    // Stripping gives one form per number, so the same key sent with and without a leading zero
    // byte shares one cache entry. Both views refer to the decoded bytes above.
    const base::ByteView n = without_leading_zeros(n_bytes);
    const base::ByteView e = without_leading_zeros(e_bytes);
    if (const auto fault = rsa_key_fault(n, e)) return base::Err(refuse(fmt::format("Invalid RSA public key: {}", *fault)));
    if (n.size() < 256) return base::Err(refuse("RSA key must be at least 2048 bits"));

    // The build function runs only on a miss and before this call returns, so capturing the local
    // views by reference is valid.
    const ossl::PkeyPtr public_key =
        public_key_cache().get_or_build(cache_id("RSA", n, e), [&] { return rsa_public_key(n, e); });
    // An internal error, because the modulus and exponent have passed the checks above.
    if (!public_key) return base::Err(AcmeError::internal("Cannot build an RSA public key"));
    // A signature of another length than the modulus, or out of range, simply does not verify.
    const std::string input = signing_input(jws);
    // Unlike ECDSA, the RSA signature is passed on in its received form, with no conversion to
    // DER.
    return ossl::verify(public_key.get(), ossl::Digest::Sha256, ossl::Padding::Pkcs1, base::as_bytes(input),
                        jws.signature);
}

}  // namespace

std::string_view name_of(JwsAlgorithm algorithm) {
    switch (algorithm) {
    case JwsAlgorithm::ES256: return "ES256";
    case JwsAlgorithm::ES384: return "ES384";
    case JwsAlgorithm::RS256: return "RS256";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

std::optional<JwsAlgorithm> jws_algorithm_from_name(std::string_view name) {
    // Searches the accepted list, so an algorithm with a name above but missing from that list is
    // not recognized. The match is exact: "es256" and "none" find nothing.
    for (const JwsAlgorithm algorithm : kAcceptedJwsAlgorithms)
        if (name_of(algorithm) == name) return algorithm;
    return std::nullopt;
}

// The header chooses the algorithm, but the key must fit it: RS256 with an EC key is an error from
// verify_rsa, not a result of false. Nonce and url are not looked at here.
AcmeResult<bool> verify_jws_signature(const ParsedJws& jws, const Jwk& key) {
    const auto algorithm = jws_algorithm_from_name(jws.header.alg);
    if (!algorithm) return base::Err(unsupported_algorithm(jws.header.alg));
    switch (*algorithm) {
    case JwsAlgorithm::ES256: return verify_ecdsa(jws, key, kEs256);
    case JwsAlgorithm::ES384: return verify_ecdsa(jws, key, kEs384);
    case JwsAlgorithm::RS256: return verify_rsa(jws, key);
    }
    return base::Err(unsupported_algorithm(jws.header.alg));
}

AcmeResult<void> require_valid_signature(const ParsedJws& jws, const Jwk& key) {
    // Errors from the check pass through unchanged; this text is used only when the key and
    // signature were well formed and did not match.
    if (!DRELM_TRY(verify_jws_signature(jws, key))) return base::Err(refuse("JWS signature verification failed"));
    return base::Ok{};
}

}  // namespace drelm::acme::engine
