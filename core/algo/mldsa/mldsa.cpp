#include "core/algo/mldsa/mldsa.hpp"

#include <cstring>
#include <initializer_list>

#include "core/algo/keccak/keccak.hpp"
#include "core/algo/mldsa/encoding.hpp"
#include "core/algo/mldsa/field.hpp"
#include "core/algo/mldsa/params.hpp"
#include "core/algo/mldsa/poly.hpp"
#include "core/algo/mldsa/sampling.hpp"

namespace drelm::core::algo::mldsa {
namespace {

using keccak::Shake256;

// Overwrites `Size` bytes of the stack below the caller's frame. The frames of functions that
// have returned keep their contents until overwritten, and the compiler spills secret values
// there (registers, temporaries of the transforms and of Keccak) that no named buffer covers;
// key generation and signing end with this, sized to reach below everything they used.
template <std::size_t Size>
__attribute__((noinline)) void wipe_stack() {
    std::uint8_t area[Size];
    base::secure_wipe(area, Size);
}

// Room for the frames below an operation's own large locals (Keccak, sampling buffers).
constexpr std::size_t kCalleeStack = 32 * 1024;

// M', the message as the internal algorithms see it, given in pieces whose concatenation it is:
// for pure ML-DSA the domain separator, the context length, the context and the message.
using MessagePieces = std::initializer_list<base::ByteView>;

// mu = H(tr || M', 64), the message representative Algorithms 7 and 8 share.
void message_representative(const std::uint8_t* tr, MessagePieces message, std::uint8_t* mu) {
    Shake256 h;
    h.absorb(tr, kTrSize);
    for (base::ByteView piece : message) h.absorb(piece);
    h.squeeze(mu, kMuSize);
}

// c~ = H(mu || w1Encode(w1), lambda/4), the commitment hash Algorithms 7 and 8 share.
template <typename P>
void commitment_hash(const std::uint8_t* mu, const PolyVec<P::k>& w1, std::uint8_t* c_tilde) {
    std::uint8_t encoded[P::k * P::kW1PolySize];
    w1Encode<P>(w1, encoded);
    Shake256 h;
    h.absorb(mu, kMuSize);
    h.absorb(encoded, sizeof encoded);
    h.squeeze(c_tilde, P::kCTildeSize);
    base::secure_wipe(encoded, sizeof encoded);
}

template <std::size_t Size>
void to_centred(PolyVec<Size>& v) {
    for (Poly& p : v)
        for (std::int32_t& c : p) c = mod_pm_q(caddq(c));
}

// The secret values of key generation, wiped together.
template <typename P>
struct KeyGenSecrets {
    std::uint8_t seeds[kRhoSize + kRhoPrimeSize + kKeySize];  // rho || rho' || K
    PolyVec<P::l> s1, s1_hat;
    PolyVec<P::k> s2, t, t0;
};

// FIPS 204, Algorithm 6 (ML-DSA.KeyGen_internal): pk and sk from the seed xi.
template <typename P>
void KeyGen_internal(const std::uint8_t* xi, std::uint8_t* pk, std::uint8_t* sk) {
    KeyGenSecrets<P> secret;
    WipeOnExit wipe(secret);
    {
        Shake256 h;
        const std::uint8_t sizes[2] = {P::k, P::l};
        h.absorb(xi, kSeedSize);
        h.absorb(sizes, 2);
        h.squeeze(secret.seeds, sizeof secret.seeds);
    }
    const std::uint8_t* rho = secret.seeds;
    const std::uint8_t* rho_prime = secret.seeds + kRhoSize;
    const std::uint8_t* key = rho_prime + kRhoPrimeSize;

    PolyMatrix<P::k, P::l> a;
    ExpandA<P>(rho, a);
    ExpandS<P>(rho_prime, secret.s1, secret.s2);
    secret.s1_hat = secret.s1;
    NTT(secret.s1_hat);
    MatrixVectorNTT(a, secret.s1_hat, secret.t);
    NTT_inverse(secret.t);
    PolyVec<P::k> t1;
    for (int i = 0; i < P::k; ++i) {
        for (int j = 0; j < kN; ++j) {
            const auto [r1, r0] = Power2Round(freeze(secret.t[i][j] + secret.s2[i][j]));
            t1[i][j] = r1;
            secret.t0[i][j] = r0;
        }
    }
    pkEncode<P>(rho, t1, pk);
    std::uint8_t tr[kTrSize];
    keccak::shake256(base::ByteView(pk, P::kPublicKeySize), tr);
    skEncode<P>(rho, key, tr, secret.s1, secret.s2, secret.t0, sk);
}

// The secret values of signing, wiped together: the key's vectors, the masking vector y and
// everything derived from it, which would give the key away when a rejected attempt leaked.
template <typename P>
struct SignSecrets {
    PolyVec<P::l> s1, s1_hat, y, y_hat, z, cs1;
    PolyVec<P::k> s2, t0, s2_hat, t0_hat, w, w1, cs2, ct0, w_minus_cs2, h;
    Poly c, c_hat;
    std::uint8_t rho_prime2[kRhoPrimeSize];
    std::uint8_t c_tilde[P::kCTildeSize];
};

// FIPS 204, Algorithm 7 (ML-DSA.Sign_internal): the signature sigma of M' under sk with the
// randomness rnd. Each rejected attempt moves kappa on by l, as the standard's loop does.
template <typename P>
void Sign_internal(const std::uint8_t* sk, MessagePieces message, const std::uint8_t* rnd,
                   std::uint8_t* sigma) {
    SignSecrets<P> s;
    WipeOnExit wipe(s);
    const std::uint8_t *rho, *key, *tr;
    skDecode<P>(sk, rho, key, tr, s.s1, s.s2, s.t0);
    s.s1_hat = s.s1;
    s.s2_hat = s.s2;
    s.t0_hat = s.t0;
    NTT(s.s1_hat);
    NTT(s.s2_hat);
    NTT(s.t0_hat);
    PolyMatrix<P::k, P::l> a;
    ExpandA<P>(rho, a);
    std::uint8_t mu[kMuSize];
    message_representative(tr, message, mu);
    {
        Shake256 h;
        h.absorb(key, kKeySize);
        h.absorb(rnd, kRandomnessSize);
        h.absorb(mu, kMuSize);
        h.squeeze(s.rho_prime2, kRhoPrimeSize);
    }

    for (int kappa = 0;; kappa += P::l) {
        ExpandMask<P>(s.rho_prime2, kappa, s.y);
        s.y_hat = s.y;
        NTT(s.y_hat);
        MatrixVectorNTT(a, s.y_hat, s.w);
        NTT_inverse(s.w);
        for (int i = 0; i < P::k; ++i) {
            for (int j = 0; j < kN; ++j) {
                s.w[i][j] = caddq(s.w[i][j]);
                s.w1[i][j] = HighBits<P::gamma2>(s.w[i][j]);
            }
        }
        commitment_hash<P>(mu, s.w1, s.c_tilde);
        SampleInBall<P::tau, P::kCTildeSize>(s.c_tilde, s.c);
        s.c_hat = s.c;
        NTT(s.c_hat);

        for (int i = 0; i < P::l; ++i) MultiplyNTT(s.c_hat, s.s1_hat[i], s.cs1[i]);
        NTT_inverse(s.cs1);
        to_centred(s.cs1);
        for (int i = 0; i < P::l; ++i)
            for (int j = 0; j < kN; ++j) s.z[i][j] = s.y[i][j] + s.cs1[i][j];

        for (int i = 0; i < P::k; ++i) MultiplyNTT(s.c_hat, s.s2_hat[i], s.cs2[i]);
        NTT_inverse(s.cs2);
        std::int32_t r0_exceeds = 0;
        for (int i = 0; i < P::k; ++i) {
            for (int j = 0; j < kN; ++j) {
                s.w_minus_cs2[i][j] = freeze(s.w[i][j] - s.cs2[i][j]);
                const std::int32_t r0 = LowBits<P::gamma2>(s.w_minus_cs2[i][j]);
                r0_exceeds |= (P::gamma2 - P::beta - 1 - abs_value(r0)) >> 31;
            }
        }
        if (!infinity_norm_below(s.z, P::gamma1 - P::beta) || r0_exceeds != 0) continue;

        for (int i = 0; i < P::k; ++i) MultiplyNTT(s.c_hat, s.t0_hat[i], s.ct0[i]);
        NTT_inverse(s.ct0);
        if (!infinity_norm_below(s.ct0, P::gamma2)) continue;
        // h = MakeHint(-ct0, w - cs2 + ct0) (Algorithm 39): whether the high bits of w - cs2 + ct0
        // move when ct0 is taken away again.
        int ones = 0;
        for (int i = 0; i < P::k; ++i) {
            for (int j = 0; j < kN; ++j) {
                const std::int32_t r = freeze(s.w_minus_cs2[i][j] + s.ct0[i][j]);
                s.h[i][j] = MakeHint<P::gamma2>(r, s.w_minus_cs2[i][j]);
                ones += s.h[i][j];
            }
        }
        if (ones > P::omega) continue;
        sigEncode<P>(s.c_tilde, s.z, s.h, sigma);
        return;
    }
}

// FIPS 204, Algorithm 8 (ML-DSA.Verify_internal): whether sigma is a signature of M' under pk.
template <typename P>
bool Verify_internal(const std::uint8_t* pk, MessagePieces message, const std::uint8_t* sigma) {
    const std::uint8_t* rho;
    const std::uint8_t* c_tilde;
    PolyVec<P::k> t1, h;
    PolyVec<P::l> z;
    pkDecode<P>(pk, rho, t1);
    if (!sigDecode<P>(sigma, c_tilde, z, h)) return false;
    if (!infinity_norm_below(z, P::gamma1 - P::beta)) return false;

    PolyMatrix<P::k, P::l> a;
    ExpandA<P>(rho, a);
    std::uint8_t tr[kTrSize], mu[kMuSize];
    keccak::shake256(base::ByteView(pk, P::kPublicKeySize), tr);
    message_representative(tr, message, mu);

    Poly c_hat;
    SampleInBall<P::tau, P::kCTildeSize>(c_tilde, c_hat);
    NTT(c_hat);
    reduce(c_hat);
    NTT(z);
    PolyVec<P::k> w;
    MatrixVectorNTT(a, z, w);
    for (int i = 0; i < P::k; ++i) {
        Poly& t = t1[i];
        for (std::int32_t& coefficient : t) coefficient <<= kD;
        NTT(t);
        Poly ct1;
        MultiplyNTT(c_hat, t, ct1);
        for (int j = 0; j < kN; ++j) w[i][j] = reduce32(w[i][j] - ct1[j]);
        NTT_inverse(w[i]);
        for (int j = 0; j < kN; ++j) w[i][j] = UseHint<P::gamma2>(h[i][j], caddq(w[i][j]));
    }
    std::uint8_t c_tilde_prime[P::kCTildeSize];
    commitment_hash<P>(mu, w, c_tilde_prime);
    return std::memcmp(c_tilde, c_tilde_prime, P::kCTildeSize) == 0;
}

// The pure variant's M' prefix: the domain separator 0 and the context length.
struct PureHeader {
    std::uint8_t bytes[2];
    explicit PureHeader(base::ByteView context)
        : bytes{0, static_cast<std::uint8_t>(context.size())} {}
    base::ByteView view() const { return {bytes, 2}; }
};

// The secret values of recomputing a public key, wiped together.
template <typename P>
struct RecomputeSecrets {
    PolyVec<P::l> s1, s1_hat;
    PolyVec<P::k> s2, t, t0;
};

// The checks of public_key_from_secret_key: skDecode (Algorithm 25), the range of s1 and s2,
// then t, t1 and tr as Algorithm 6 computes them, against the t0 and tr the key holds.
template <typename P>
bool recompute_public_key(base::ByteView sk, base::Bytes& public_key) {
    if (sk.size() != P::kSecretKeySize) return false;
    RecomputeSecrets<P> s;
    WipeOnExit wipe(s);
    const std::uint8_t *rho, *key, *tr;
    skDecode<P>(sk.data(), rho, key, tr, s.s1, s.s2, s.t0);
    std::int32_t out_of_range = 0;
    auto check = [&](const Poly& p) {
        for (std::int32_t c : p) out_of_range |= (P::eta - abs_value(c)) >> 31;
    };
    for (const Poly& p : s.s1) check(p);
    for (const Poly& p : s.s2) check(p);
    if (out_of_range != 0) return false;

    PolyMatrix<P::k, P::l> a;
    ExpandA<P>(rho, a);
    s.s1_hat = s.s1;
    NTT(s.s1_hat);
    MatrixVectorNTT(a, s.s1_hat, s.t);
    NTT_inverse(s.t);
    PolyVec<P::k> t1;
    std::int32_t t0_differs = 0;
    for (int i = 0; i < P::k; ++i) {
        for (int j = 0; j < kN; ++j) {
            const auto [r1, r0] = Power2Round(freeze(s.t[i][j] + s.s2[i][j]));
            t1[i][j] = r1;
            t0_differs |= r0 ^ s.t0[i][j];
        }
    }
    base::Bytes pk(P::kPublicKeySize);
    pkEncode<P>(rho, t1, pk.data());
    std::uint8_t tr_of_pk[kTrSize];
    keccak::shake256(pk, tr_of_pk);
    if (t0_differs != 0 || !base::constant_time_equal({tr, kTrSize}, {tr_of_pk, kTrSize}))
        return false;
    public_key = std::move(pk);
    return true;
}

template <typename P>
struct Scheme {
    // The checks around Algorithm 6.
    static bool key_gen(base::ByteView seed, base::Bytes& pk, base::SecretBytes& sk) {
        pk.clear();
        sk.wipe();
        if (seed.size() != kSeedSize) return false;
        pk.resize(P::kPublicKeySize);
        sk.resize(P::kSecretKeySize);
        KeyGen_internal<P>(seed.data(), pk.data(), sk.data());
        wipe_stack<sizeof(KeyGenSecrets<P>) + sizeof(PolyMatrix<P::k, P::l>) + kCalleeStack>();
        return true;
    }

    // FIPS 204, Algorithm 2 (ML-DSA.Sign), with rnd chosen by the caller: M' is the pure form's
    // 0 || |ctx| || ctx || M.
    static base::Bytes sign(base::ByteView sk, base::ByteView message, base::ByteView context,
                            const std::uint8_t* rnd) {
        if (context.size() > kMaxContextSize || sk.size() != P::kSecretKeySize) return {};
        static constexpr std::uint8_t kZeroRandomness[kRandomnessSize] = {};
        const PureHeader header(context);
        base::Bytes sigma(P::kSignatureSize);
        Sign_internal<P>(sk.data(), {header.view(), context, message},
                         rnd != nullptr ? rnd : kZeroRandomness, sigma.data());
        wipe_stack<sizeof(SignSecrets<P>) + sizeof(PolyMatrix<P::k, P::l>) + kCalleeStack>();
        return sigma;
    }

    // FIPS 204, Algorithm 3 (ML-DSA.Verify).
    static bool verify(base::ByteView pk, base::ByteView message, base::ByteView sigma,
                       base::ByteView context) {
        if (context.size() > kMaxContextSize || pk.size() != P::kPublicKeySize ||
            sigma.size() != P::kSignatureSize)
            return false;
        const PureHeader header(context);
        return Verify_internal<P>(pk.data(), {header.view(), context, message}, sigma.data());
    }

    // Algorithm 27 (sigDecode) alone, as Algorithm 8 runs it first.
    static bool signature_decodes(base::ByteView sigma) {
        if (sigma.size() != P::kSignatureSize) return false;
        const std::uint8_t* c_tilde;
        PolyVec<P::l> z;
        PolyVec<P::k> h;
        return sigDecode<P>(sigma.data(), c_tilde, z, h);
    }
};

template <typename F>
decltype(auto) dispatch(ParameterSet set, F&& f) {
    switch (set) {
        case ParameterSet::MlDsa44: return f(Scheme<MlDsa44Params>{});
        case ParameterSet::MlDsa65: return f(Scheme<MlDsa65Params>{});
        case ParameterSet::MlDsa87: break;
    }
    return f(Scheme<MlDsa87Params>{});
}

template <typename P>
constexpr P params_of(Scheme<P>) { return {}; }

}  // namespace

std::size_t public_key_size(ParameterSet set) {
    return dispatch(set, [](auto s) { return decltype(params_of(s))::kPublicKeySize; });
}

std::size_t secret_key_size(ParameterSet set) {
    return dispatch(set, [](auto s) { return decltype(params_of(s))::kSecretKeySize; });
}

std::size_t signature_size(ParameterSet set) {
    return dispatch(set, [](auto s) { return decltype(params_of(s))::kSignatureSize; });
}

bool key_gen(ParameterSet set, base::ByteView seed, base::Bytes& public_key,
             base::SecretBytes& secret_key) {
    return dispatch(set, [&](auto s) { return s.key_gen(seed, public_key, secret_key); });
}

bool public_key_from_secret_key(ParameterSet set, base::ByteView secret_key,
                                base::Bytes& public_key) {
    public_key.clear();
    return dispatch(set, [&](auto s) {
        using P = decltype(params_of(s));
        const bool consistent = recompute_public_key<P>(secret_key, public_key);
        wipe_stack<sizeof(RecomputeSecrets<P>) + sizeof(PolyMatrix<P::k, P::l>) + kCalleeStack>();
        return consistent;
    });
}

base::Bytes sign(ParameterSet set, base::ByteView secret_key, base::ByteView message,
                 base::ByteView context, const std::uint8_t* rnd) {
    return dispatch(set, [&](auto s) { return s.sign(secret_key, message, context, rnd); });
}

bool verify(ParameterSet set, base::ByteView public_key, base::ByteView message,
            base::ByteView signature, base::ByteView context) {
    return dispatch(set, [&](auto s) { return s.verify(public_key, message, signature, context); });
}

bool signature_decodes(ParameterSet set, base::ByteView signature) {
    return dispatch(set, [&](auto s) { return s.signature_decodes(signature); });
}

}  // namespace drelm::core::algo::mldsa
