#include "core/algo/mldsa/mldsa.hpp"

#include <cstring>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>

#include "core/algo/keccak/keccak.hpp"
#include "core/algo/mldsa/encoding.hpp"
#include "core/algo/mldsa/field.hpp"
#include "core/algo/mldsa/params.hpp"
#include "core/algo/mldsa/poly.hpp"
#include "core/algo/mldsa/poly_ops.hpp"
#include "core/algo/mldsa/sampling.hpp"

namespace drelm::core::algo::mldsa {
namespace {

using keccak::Shake256;

// Overwrites `Size` bytes of the stack below the caller's frame. The frames of functions that
// have returned keep their contents until overwritten, and the compiler spills secret values
// there (registers, temporaries of the transforms and of Keccak) that no named buffer covers;
// the samplers and encoders also leave their buffers there unwiped. Every operation that handles
// a secret ends with this, once, sized to reach below everything it called.
template <std::size_t Size>
__attribute__((noinline)) void wipe_stack() {
    std::uint8_t area[Size];
    base::secure_wipe(area, Size);
}

// Room for the frames below an operation (Keccak, sampling buffers, encoders): the large state
// lives on the heap, so this is all the stack an operation needs.
constexpr std::size_t kCalleeStack = 16 * 1024;

// The matrix A-hat, public.
template <typename P>
using Matrix = PolyMatrix<P::k, P::l>;

// Room for the largest working state of any operation: ML-DSA-87 signing's secrets and matrix.
constexpr std::size_t kWorkspaceSize = 136 * 1024;
constexpr std::size_t kWorkspaceAlign = alignof(std::max_align_t);

// One block per thread, kept between operations: allocating and freeing some 130 KiB for every
// signature made the allocator hand the memory back to the system and fault it in again each
// time. Secrets never outlive an operation in it (Workspace wipes them).
struct ThreadBlock {
    std::unique_ptr<std::byte[]> memory;
    bool busy = false;
};
thread_local ThreadBlock thread_block;

// The working state of an operation, on the heap so that the operation runs on any thread
// whatever its stack size: a `Secret` part, wiped when the operation ends, and a `Public` part,
// not wiped. The thread's block when it is free, else (an operation inside another, which none
// does today) a block of its own.
template <typename Secret, typename Public>
class Workspace {
    static_assert(std::is_trivially_default_constructible_v<Secret> && std::is_trivially_destructible_v<Secret>);
    static_assert(std::is_trivially_default_constructible_v<Public> && std::is_trivially_destructible_v<Public>);
    static constexpr std::size_t kPublicAt = (sizeof(Secret) + kWorkspaceAlign - 1) / kWorkspaceAlign * kWorkspaceAlign;
    static_assert(kPublicAt + sizeof(Public) <= kWorkspaceSize);

public:
    Workspace() {
        if (!thread_block.busy) {
            if (thread_block.memory == nullptr) thread_block.memory.reset(new std::byte[kWorkspaceSize]);
            thread_block.busy = true;
            memory_ = thread_block.memory.get();
        } else {
            own_.reset(new std::byte[kWorkspaceSize]);
            memory_ = own_.get();
        }
        secret_ = new (memory_) Secret;
        public_ = new (memory_ + kPublicAt) Public;
    }
    ~Workspace() {
        base::secure_wipe(secret_, sizeof(Secret));
        if (own_ == nullptr) thread_block.busy = false;
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    Secret& secret() { return *secret_; }
    Public& shared() { return *public_; }

private:
    std::unique_ptr<std::byte[]> own_;
    std::byte* memory_;
    Secret* secret_;
    Public* public_;
};

struct NoSecrets {};

}  // namespace

struct ExpandedMatrix {
    explicit ExpandedMatrix(ParameterSet s, const std::uint8_t* seed) : set(s) {
        std::memcpy(rho, seed, kRhoSize);
    }
    virtual ~ExpandedMatrix() = default;
    const ParameterSet set;
    std::uint8_t rho[kRhoSize];
};

namespace {

template <typename P>
struct ExpandedMatrixOf final : ExpandedMatrix {
    ExpandedMatrixOf(ParameterSet s, const std::uint8_t* seed) : ExpandedMatrix(s, seed) { ExpandA<P>(seed, a); }
    Matrix<P> a;
};

// The expanded matrix when it is the one of this set and rho, else null.
template <typename P>
const Matrix<P>* matching_matrix(ParameterSet set, const ExpandedMatrix* m, const std::uint8_t* rho) {
    if (m == nullptr || m->set != set || std::memcmp(m->rho, rho, kRhoSize) != 0) return nullptr;
    return &static_cast<const ExpandedMatrixOf<P>*>(m)->a;
}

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
}

// The secret values of key generation (and of recomputing a public key), wiped together.
template <typename P>
struct KeyGenSecrets {
    std::uint8_t seeds[kRhoSize + kRhoPrimeSize + kKeySize];  // rho || rho' || K
    PolyVec<P::l> s1, s1_hat;
    PolyVec<P::k> s2, t, t0;
};

// t = A s1 + s2 split by Power2Round: t1 in `t`, t0 in `t0` (Algorithm 6, lines 5-6).
template <typename P>
void public_values(const Matrix<P>& a, KeyGenSecrets<P>& s) {
    s.s1_hat = s.s1;
    NTT(s.s1_hat);
    MatrixVectorNTT(a, s.s1_hat, s.t);
    for (int i = 0; i < P::k; ++i) {
        NTT_inverse(s.t[i]);
        power2round(s.t[i], s.s2[i], s.t0[i]);
    }
}

// FIPS 204, Algorithm 6 (ML-DSA.KeyGen_internal): pk and sk from the seed xi.
template <typename P>
void KeyGen_internal(const std::uint8_t* xi, std::uint8_t* pk, std::uint8_t* sk) {
    Workspace<KeyGenSecrets<P>, Matrix<P>> work;
    KeyGenSecrets<P>* const secret = &work.secret();
    {
        Shake256 h;
        const std::uint8_t sizes[2] = {P::k, P::l};
        h.absorb(xi, kSeedSize);
        h.absorb(sizes, 2);
        h.squeeze(secret->seeds, sizeof secret->seeds);
    }
    const std::uint8_t* rho = secret->seeds;
    const std::uint8_t* rho_prime = secret->seeds + kRhoSize;
    const std::uint8_t* key = rho_prime + kRhoPrimeSize;

    Matrix<P>& a = work.shared();
    ExpandA<P>(rho, a);
    ExpandS<P>(rho_prime, secret->s1, secret->s2);
    public_values<P>(a, *secret);
    pkEncode<P>(rho, secret->t, pk);
    std::uint8_t tr[kTrSize];
    keccak::shake256(base::ByteView(pk, P::kPublicKeySize), tr);
    skEncode<P>(rho, key, tr, secret->s1, secret->s2, secret->t0, sk);
}

// The secret values of signing, wiped together: the key's vectors, the masking vector y and
// everything derived from it, which would give the key away when a rejected attempt leaked.
template <typename P>
struct SignSecrets {
    PolyVec<P::l> s1_hat, y, z;
    PolyVec<P::k> s2_hat, t0_hat, w, w1, w_minus_cs2, ct0, h;
    Poly c_hat;
    std::uint8_t mu[kMuSize];
    std::uint8_t rho_prime2[kRhoPrimeSize];
    std::uint8_t c_tilde[P::kCTildeSize];
};

// FIPS 204, Algorithm 7 (ML-DSA.Sign_internal): the signature sigma of M' under sk with the
// randomness rnd. Each rejected attempt moves kappa on by l, as the standard's loop does.
template <typename P>
void Sign_internal(const std::uint8_t* sk, const Matrix<P>* expanded, MessagePieces message,
                   const std::uint8_t* rnd, std::uint8_t* sigma) {
    Workspace<SignSecrets<P>, Matrix<P>> work;
    SignSecrets<P>& s = work.secret();
    const std::uint8_t *rho, *key, *tr;
    skDecode<P>(sk, rho, key, tr, s.s1_hat, s.s2_hat, s.t0_hat);
    NTT(s.s1_hat);
    NTT(s.s2_hat);
    NTT(s.t0_hat);
    if (expanded == nullptr) {
        ExpandA<P>(rho, work.shared());
        expanded = &work.shared();
    }
    const Matrix<P>& a = *expanded;
    message_representative(tr, message, s.mu);
    {
        Shake256 h;
        h.absorb(key, kKeySize);
        h.absorb(rnd, kRandomnessSize);
        h.absorb(s.mu, kMuSize);
        h.squeeze(s.rho_prime2, kRhoPrimeSize);
    }

    for (int kappa = 0;; kappa += P::l) {
        ExpandMask<P>(s.rho_prime2, kappa, s.y);
        s.z = s.y;  // y-hat, for the product
        NTT(s.z);
        MatrixVectorNTT(a, s.z, s.w);
        for (int i = 0; i < P::k; ++i) {
            NTT_inverse(s.w[i]);
            commitment<P::gamma2>(s.w[i], s.w1[i]);
        }
        commitment_hash<P>(s.mu, s.w1, s.c_tilde);
        SampleInBall<P::tau, P::kCTildeSize>(s.c_tilde, s.c_hat);
        NTT(s.c_hat);

        // z = y + cs1, polynomial by polynomial, and the attempt rejected at the first whose norm
        // reaches gamma1 - beta, before cs2 is computed: whether (and where) z fails its check
        // tells nothing about the key, since the candidate is thrown away (the Dilithium
        // authors' implementation notes say as much), so only the work is saved.
        bool z_too_large = false;
        for (int i = 0; i < P::l && !z_too_large; ++i) {
            MultiplyNTT(s.c_hat, s.s1_hat[i], s.z[i]);
            NTT_inverse(s.z[i]);
            add_centred(s.y[i], s.z[i]);
            z_too_large = !infinity_norm_below(s.z[i], P::gamma1 - P::beta);
        }
        if (z_too_large) continue;
        // w - cs2, and whether the low bits of it reach gamma2 - beta anywhere.
        bool r0_reaches = false;
        for (int i = 0; i < P::k; ++i) {
            MultiplyNTT(s.c_hat, s.s2_hat[i], s.w_minus_cs2[i]);
            NTT_inverse(s.w_minus_cs2[i]);
            r0_reaches |= subtract_low_bits_reach<P::gamma2>(s.w[i], s.w_minus_cs2[i], P::gamma2 - P::beta);
        }
        if (r0_reaches) continue;

        for (int i = 0; i < P::k; ++i) {
            MultiplyNTT(s.c_hat, s.t0_hat[i], s.ct0[i]);
            NTT_inverse(s.ct0[i]);
        }
        if (!infinity_norm_below(s.ct0, P::gamma2)) continue;
        // h = MakeHint(-ct0, w - cs2 + ct0) (Algorithm 39): whether the high bits of w - cs2 + ct0
        // move when ct0 is taken away again.
        int ones = 0;
        for (int i = 0; i < P::k; ++i) ones += make_hints<P::gamma2>(s.w_minus_cs2[i], s.ct0[i], s.h[i]);
        if (ones > P::omega) continue;
        sigEncode<P>(s.c_tilde, s.z, s.h, sigma);
        return;
    }
}

// The public values of verification, on the heap for the same reason as the secret ones.
template <typename P>
struct VerifyState {
    PolyVec<P::k> t1, h, w;
    PolyVec<P::l> z;
    Poly c_hat, ct1;
    Matrix<P> a;
};

// FIPS 204, Algorithm 8 (ML-DSA.Verify_internal): whether sigma is a signature of M' under pk.
template <typename P>
bool Verify_internal(const std::uint8_t* pk, MessagePieces message, const std::uint8_t* sigma) {
    const std::uint8_t* rho;
    const std::uint8_t* c_tilde;
    Workspace<NoSecrets, VerifyState<P>> work;
    VerifyState<P>& s = work.shared();
    pkDecode<P>(pk, rho, s.t1);
    if (!sigDecode<P>(sigma, c_tilde, s.z, s.h)) return false;
    if (!infinity_norm_below(s.z, P::gamma1 - P::beta)) return false;

    ExpandA<P>(rho, s.a);
    std::uint8_t tr[kTrSize], mu[kMuSize];
    keccak::shake256(base::ByteView(pk, P::kPublicKeySize), tr);
    message_representative(tr, message, mu);

    SampleInBall<P::tau, P::kCTildeSize>(c_tilde, s.c_hat);
    NTT(s.c_hat);
    reduce(s.c_hat);
    NTT(s.z);
    MatrixVectorNTT(s.a, s.z, s.w);
    for (int i = 0; i < P::k; ++i) {
        Poly& t = s.t1[i];
        for (std::int32_t& coefficient : t) coefficient <<= kD;
        NTT(t);
        MultiplyNTT(s.c_hat, t, s.ct1);
        for (int j = 0; j < kN; ++j) s.w[i][j] = reduce32(s.w[i][j] - s.ct1[j]);
        NTT_inverse(s.w[i]);
        use_hints<P::gamma2>(s.h[i], s.w[i]);
    }
    std::uint8_t c_tilde_prime[P::kCTildeSize];
    commitment_hash<P>(mu, s.w, c_tilde_prime);
    return std::memcmp(c_tilde, c_tilde_prime, P::kCTildeSize) == 0;
}

// The pure variant's M' prefix: the domain separator 0 and the context length.
struct PureHeader {
    std::uint8_t bytes[2];
    explicit PureHeader(base::ByteView context)
        : bytes{0, static_cast<std::uint8_t>(context.size())} {}
    base::ByteView view() const { return {bytes, 2}; }
};

// The checks of public_key_from_secret_key: skDecode (Algorithm 25), the range of s1 and s2,
// then t, t1 and tr as Algorithm 6 computes them, against the t0 and tr the key holds.
template <typename P>
struct RecomputeSecrets : KeyGenSecrets<P> {
    PolyVec<P::k> key_t0;  // the t0 the key holds, beside the recomputed one
};

template <typename P>
bool recompute_public_key(base::ByteView sk, base::Bytes& public_key) {
    if (sk.size() != P::kSecretKeySize) return false;
    Workspace<RecomputeSecrets<P>, Matrix<P>> work;
    RecomputeSecrets<P>& s = work.secret();
    const std::uint8_t *rho, *key, *tr;
    skDecode<P>(sk.data(), rho, key, tr, s.s1, s.s2, s.key_t0);
    std::int32_t out_of_range = 0;
    auto check = [&](const Poly& p) {
        for (std::int32_t c : p) out_of_range |= (P::eta - abs_value(c)) >> 31;
    };
    for (const Poly& p : s.s1) check(p);
    for (const Poly& p : s.s2) check(p);
    if (out_of_range != 0) return false;

    ExpandA<P>(rho, work.shared());
    public_values<P>(work.shared(), s);
    std::int32_t t0_differs = 0;
    for (int i = 0; i < P::k; ++i)
        for (int j = 0; j < kN; ++j) t0_differs |= s.t0[i][j] ^ s.key_t0[i][j];
    base::Bytes pk(P::kPublicKeySize);
    pkEncode<P>(rho, s.t, pk.data());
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
        wipe_stack<kCalleeStack>();
        return true;
    }

    // FIPS 204, Algorithm 2 (ML-DSA.Sign), with rnd chosen by the caller: M' is the pure form's
    // 0 || |ctx| || ctx || M.
    static base::Bytes sign(ParameterSet set, base::ByteView sk, const ExpandedMatrix* matrix,
                            base::ByteView message, base::ByteView context, const std::uint8_t* rnd) {
        if (context.size() > kMaxContextSize || sk.size() != P::kSecretKeySize) return {};
        static constexpr std::uint8_t kZeroRandomness[kRandomnessSize] = {};
        const PureHeader header(context);
        base::Bytes sigma(P::kSignatureSize);
        Sign_internal<P>(sk.data(), matching_matrix<P>(set, matrix, sk.data()), {header.view(), context, message},
                         rnd != nullptr ? rnd : kZeroRandomness, sigma.data());
        wipe_stack<kCalleeStack>();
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
        wipe_stack<kCalleeStack>();
        return consistent;
    });
}

base::Bytes sign(ParameterSet set, base::ByteView secret_key, base::ByteView message,
                 base::ByteView context, const std::uint8_t* rnd) {
    return sign(set, secret_key, nullptr, message, context, rnd);
}

base::Bytes sign(ParameterSet set, base::ByteView secret_key, const ExpandedMatrix* matrix,
                 base::ByteView message, base::ByteView context, const std::uint8_t* rnd) {
    return dispatch(set, [&](auto s) { return s.sign(set, secret_key, matrix, message, context, rnd); });
}

std::shared_ptr<const ExpandedMatrix> expand_matrix(ParameterSet set, base::ByteView key) {
    if (key.size() < kRhoSize) return nullptr;
    return dispatch(set, [&](auto s) -> std::shared_ptr<const ExpandedMatrix> {
        using P = decltype(params_of(s));
        return std::make_shared<ExpandedMatrixOf<P>>(set, key.data());
    });
}

bool verify(ParameterSet set, base::ByteView public_key, base::ByteView message,
            base::ByteView signature, base::ByteView context) {
    return dispatch(set, [&](auto s) { return s.verify(public_key, message, signature, context); });
}

bool signature_decodes(ParameterSet set, base::ByteView signature) {
    return dispatch(set, [&](auto s) { return s.signature_decodes(signature); });
}

}  // namespace drelm::core::algo::mldsa
