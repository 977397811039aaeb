/*
 * Checks key generation, signing, verification, key recovery and signature decoding, with each
 * test body run once for every entry of kSets. Most tests take the key pair and signature that
 * fixture() makes from a fixed seed on first use, then alter copies of them. A refusal shows as
 * false, an empty buffer or a null matrix, depending on the call, and outputs are often filled
 * beforehand so that clearing them is tested too. Two tables hold the edits made to encoded secret
 * keys and to hint bytes. The last test repeats the operations on a thread with a small painted
 * stack and inspects what key generation and signing left there.
 */
#include "core/algo/mldsa/mldsa.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "core/algo/mldsa/params.hpp"

namespace drelm::core::algo::mldsa {
namespace {

// The three sizes are literals from the table below, while the remaining numbers come from the
// parameter types and serve to find offsets inside encoded keys and signatures.
struct SetInfo {
    const char* name;
    ParameterSet set;
    std::size_t public_key, secret_key, signature;
    int k, l, omega, eta_bits;
    std::size_t eta_poly_size;
};

// Takes the encoded sizes as arguments instead of reading them from P, so EncodedSizes compares
// the library with numbers written out separately. For MlDsa65Params the rest becomes k 6, l 5,
// omega 55, eta_bits bitlen(8) = 4 and eta_poly_size 32 * 4 = 128.
template <typename P>
SetInfo info(const char* name, ParameterSet set, std::size_t pk, std::size_t sk, std::size_t sig) {
    return {name, set, pk, sk, sig, P::k, P::l, P::omega, P::kEtaBits, P::kEtaPolySize};
}

const SetInfo kSets[] = {
    info<MlDsa44Params>("MlDsa44", ParameterSet::MlDsa44, 1312, 2560, 2420),
    info<MlDsa65Params>("MlDsa65", ParameterSet::MlDsa65, 1952, 4032, 3309),
    info<MlDsa87Params>("MlDsa87", ParameterSet::MlDsa87, 2592, 4896, 4627),
};

// One key pair and signature per set, made once.
struct Fixture {
    base::Bytes public_key, signature;
    base::SecretBytes secret_key;
};

// The numeric value of the set indexes the array, so it must lie in 0 to 2. An empty public key
// marks an entry that has not been made yet. The returned reference stays valid for the whole run
// because the array is static.
const Fixture& fixture(ParameterSet set) {
    static Fixture fixtures[3];
    Fixture& f = fixtures[static_cast<int>(set)];
    if (f.public_key.empty()) {
        // One byte repeated, different for each set. RunsOnASmallStackAndLeavesItWiped builds the
        // same seed again and expects the same key, so the two expressions must change together.
        base::Bytes seed(kSeedSize, static_cast<std::uint8_t>(0x40 + static_cast<int>(set)));
        EXPECT_TRUE(key_gen(set, seed, f.public_key, f.secret_key));
        // Signed without context or randomness, which makes the result reproducible; later tests
        // compare against it byte for byte.
        f.signature = sign(set, f.secret_key.view(), base::as_bytes("message"));
    }
    return f;
}

// Must stay the text that fixture() signs, since the fixture's signature is verified against this
// view.
const base::ByteView kMessage = base::as_bytes("message");

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SetInfo& value, std::ostream* out) { *out << value.name; }

class MlDsaTest : public ::testing::TestWithParam<SetInfo> {};

TEST_P(MlDsaTest, EncodedSizes) {
    const SetInfo& s = GetParam();
    EXPECT_EQ(public_key_size(s.set), s.public_key);
    EXPECT_EQ(secret_key_size(s.set), s.secret_key);
    EXPECT_EQ(signature_size(s.set), s.signature);
    const Fixture& f = fixture(s.set);
    EXPECT_EQ(f.public_key.size(), s.public_key);
    EXPECT_EQ(f.secret_key.size(), s.secret_key);
    EXPECT_EQ(f.signature.size(), s.signature);
}

TEST_P(MlDsaTest, SeedsOfTheWrongLengthAreRefused) {
    const SetInfo& s = GetParam();
    // Nothing at all, one byte too few and one byte too many: the two near misses catch a check
    // that only tests for a minimum or a maximum.
    for (std::size_t size : {std::size_t{0}, kSeedSize - 1, kSeedSize + 1}) {
        // Both outputs start out non-empty, so finding them empty afterwards proves that a refused
        // call clears them instead of leaving an old key in place.
        base::Bytes pk = {1, 2, 3};
        base::SecretBytes sk{base::ByteView(pk)};
        EXPECT_FALSE(key_gen(s.set, base::Bytes(size, 7), pk, sk)) << size;
        EXPECT_TRUE(pk.empty());
        EXPECT_TRUE(sk.empty());
    }
}

// A signature is bound to its context: the empty one, a short one and the longest (255 bytes)
// are distinct, and a context of 256 bytes is refused on both sides.
TEST_P(MlDsaTest, SignaturesAreBoundToTheirContext) {
    const SetInfo& s = GetParam();
    const Fixture& f = fixture(s.set);
    const base::Bytes contexts[] = {{}, base::to_bytes("ctx"), base::Bytes(kMaxContextSize, 0xAA)};
    for (const base::Bytes& signed_under : contexts) {
        const base::Bytes sig = sign(s.set, f.secret_key.view(), kMessage, signed_under);
        ASSERT_EQ(sig.size(), s.signature);
        // The expected result is whether both loops stand on the same array element, compared by
        // address. Of the nine pairs only the three on the diagonal may verify.
        for (const base::Bytes& checked_under : contexts)
            EXPECT_EQ(verify(s.set, f.public_key, kMessage, sig, checked_under), &signed_under == &checked_under)
                << signed_under.size() << " / " << checked_under.size();
    }
    // Filled with the same byte as the longest valid context, so its first 255 bytes equal that
    // context and only the length differs.
    const base::Bytes too_long(kMaxContextSize + 1, 0xAA);
    EXPECT_TRUE(sign(s.set, f.secret_key.view(), kMessage, too_long).empty());
    // Even a signature made under the 255-byte prefix of it is not accepted under the long one.
    const base::Bytes sig = sign(s.set, f.secret_key.view(), kMessage, base::ByteView(too_long).first(kMaxContextSize));
    // FIPS 204 encodes the context length in a single byte, so 256 cannot be represented and has
    // to be refused before it is cut down to something that fits.
    EXPECT_FALSE(verify(s.set, f.public_key, kMessage, sig, too_long));
}

TEST_P(MlDsaTest, HedgedSignaturesDifferAndVerify) {
    const SetInfo& s = GetParam();
    const Fixture& f = fixture(s.set);
    std::uint8_t rnd[kRandomnessSize] = {};
    const base::Bytes zero_rnd = sign(s.set, f.secret_key.view(), kMessage, {}, rnd);
    EXPECT_EQ(zero_rnd, f.signature);  // the deterministic variant is rnd = 0^32
    // Only the last byte changes, which shows that signing reads the randomness to its end.
    rnd[31] = 1;
    const base::Bytes hedged = sign(s.set, f.secret_key.view(), kMessage, {}, rnd);
    EXPECT_NE(hedged, f.signature);
    EXPECT_TRUE(verify(s.set, f.public_key, kMessage, hedged));
}

// A key's expanded matrix gives the signatures signing without it gives; the matrix of another
// key or of another set is passed over, not used.
TEST_P(MlDsaTest, TheExpandedMatrixOfTheKeyGivesTheSameSignatures) {
    const SetInfo& s = GetParam();
    const Fixture& f = fixture(s.set);
    const auto own = expand_matrix(s.set, f.public_key);
    ASSERT_NE(own, nullptr);
    // One byte less than rho, the 32-byte seed the matrix is expanded from, so there is nothing to
    // expand.
    EXPECT_EQ(expand_matrix(s.set, base::ByteView(f.public_key).first(31)), nullptr);
    base::Bytes other_pk;
    base::SecretBytes other_sk;
    // Another seed gives another rho, hence a matrix of the right shape with the wrong contents.
    ASSERT_TRUE(key_gen(s.set, base::Bytes(kSeedSize, 0x99), other_pk, other_sk));
    // Picks a set whose matrix has different dimensions: 8 by 7 when testing MlDsa44, which is 4
    // by 4 itself, and 4 by 4 when testing the other two.
    const ParameterSet other_set = s.set == ParameterSet::MlDsa44 ? ParameterSet::MlDsa87 : ParameterSet::MlDsa44;
    // Public and secret keys both begin with rho, so either encoding yields the key's own matrix.
    // The shared pointers keep the matrices alive while the loop passes raw pointers to sign.
    const struct {
        const char* name;
        std::shared_ptr<const ExpandedMatrix> matrix;
    } cases[] = {
        {"own", own},
        {"from the secret key", expand_matrix(s.set, f.secret_key.view())},
        {"another key's", expand_matrix(s.set, other_pk)},
        {"another set's", expand_matrix(other_set, fixture(other_set).public_key)},
        {"none", nullptr},
    };
    std::uint8_t rnd[kRandomnessSize] = {7};
    const base::Bytes hedged = sign(s.set, f.secret_key.view(), kMessage, base::as_bytes("ctx"), rnd);
    for (const auto& c : cases) {
        // The matrix may only save work. Each case, including the null one, must reproduce both
        // the deterministic signature and the one with context and randomness.
        EXPECT_EQ(sign(s.set, f.secret_key.view(), c.matrix.get(), kMessage), f.signature) << c.name;
        EXPECT_EQ(sign(s.set, f.secret_key.view(), c.matrix.get(), kMessage, base::as_bytes("ctx"), rnd), hedged)
            << c.name;
    }
    // Forty bytes contain rho but not a whole key, so a matching matrix must not let a truncated
    // key past the size check.
    EXPECT_TRUE(sign(s.set, base::ByteView(f.secret_key.view()).first(40), own.get(), kMessage).empty());
}

// Sizes are probed one byte to either side, because encodings have a fixed length and neither
// missing nor trailing bytes may be tolerated.
TEST_P(MlDsaTest, InputsOfTheWrongSizeAreRefused) {
    const SetInfo& s = GetParam();
    const Fixture& f = fixture(s.set);
    const base::ByteView sk = f.secret_key.view(), pk = f.public_key, sig = f.signature;
    EXPECT_TRUE(sign(s.set, sk.first(sk.size() - 1), kMessage).empty());
    base::Bytes longer_sk(sk.begin(), sk.end());
    longer_sk.push_back(0);
    EXPECT_TRUE(sign(s.set, longer_sk, kMessage).empty());
    EXPECT_TRUE(sign(s.set, {}, kMessage).empty());

    base::Bytes longer_sig(sig.begin(), sig.end());
    longer_sig.push_back(0);
    base::Bytes longer_pk(pk.begin(), pk.end());
    longer_pk.push_back(0);
    // The control: the unaltered inputs verify, so the refusals that follow are due to the changed
    // sizes alone.
    EXPECT_TRUE(verify(s.set, pk, kMessage, sig));
    EXPECT_FALSE(verify(s.set, pk, kMessage, sig.first(sig.size() - 1)));
    EXPECT_FALSE(verify(s.set, pk, kMessage, longer_sig));
    EXPECT_FALSE(verify(s.set, pk.first(pk.size() - 1), kMessage, sig));
    EXPECT_FALSE(verify(s.set, longer_pk, kMessage, sig));
    EXPECT_FALSE(verify(s.set, {}, kMessage, {}));
    EXPECT_FALSE(signature_decodes(s.set, sig.first(sig.size() - 1)));
    EXPECT_FALSE(signature_decodes(s.set, longer_sig));
    // Another set's key and signature sizes do not fit.
    for (const SetInfo& other : kSets) {
        // The set's own fixture would verify, so it is left out.
        if (other.set == s.set) continue;
        const Fixture& g = fixture(other.set);
        EXPECT_FALSE(verify(s.set, g.public_key, kMessage, g.signature));
        EXPECT_TRUE(sign(s.set, g.secret_key.view(), kMessage).empty());
    }
}

// One edit of a valid secret key and whether public_key_from_secret_key should still accept the
// result.
struct SecretKeyCase {
    const char* name;
    // Alters an encoded secret key; gets the set's layout.
    std::function<void(base::Bytes& sk, const SetInfo& s)> alter;
    bool accepted;
};

// Byte offsets within the expanded secret key rho || K || tr || s1 || s2 || t0.
constexpr std::size_t kKeyAt = 32, kTrAt = 64, kS1At = 128;

// The edits cover wrong lengths, coefficients outside their range, and parts that decode but no
// longer agree. In a consistent key t0 holds the low bits of A*s1 + s2, with A expanded from rho,
// and tr is the hash of the public key, so changing rho, tr or t0 alone breaks a relation.
const SecretKeyCase kSecretKeyCases[] = {
    {"unchanged", [](base::Bytes&, const SetInfo&) {}, true},
    {"one byte short", [](base::Bytes& sk, const SetInfo&) { sk.pop_back(); }, false},
    {"one byte long", [](base::Bytes& sk, const SetInfo&) { sk.push_back(0); }, false},
    // All ones in the first coefficient's bits: 7 (eta 2) or 15 (eta 4) encodes eta - 7 or
    // eta - 15, outside [-eta, eta].
    {"s1 coefficient out of range",
     [](base::Bytes& sk, const SetInfo& s) { sk[kS1At] |= static_cast<std::uint8_t>((1 << s.eta_bits) - 1); }, false},
    {"last s2 coefficient out of range",
     [](base::Bytes& sk, const SetInfo& s) {
         const std::size_t end = kS1At + (s.k + s.l) * s.eta_poly_size;
         // The last coefficient occupies the top bits of the last byte. In MlDsa44 the vectors end
         // at 128 + 8 * 96 = 896 and the mask is 7 << 5 = 0xE0; in MlDsa65 they end at 128 + 11 *
         // 128 = 1536 and the mask is 15 << 4 = 0xF0.
         sk[end - 1] |= static_cast<std::uint8_t>(((1 << s.eta_bits) - 1) << (8 - s.eta_bits));
     },
     false},
    {"tr altered", [](base::Bytes& sk, const SetInfo&) { sk[kTrAt + 5] ^= 0x10; }, false},
    {"rho altered", [](base::Bytes& sk, const SetInfo&) { sk[0] ^= 1; }, false},
    {"t0 altered",
     [](base::Bytes& sk, const SetInfo& s) { sk[kS1At + (s.k + s.l) * s.eta_poly_size + 3] ^= 4; }, false},
    // K only seeds the signing randomness: any value makes a consistent key.
    {"K altered", [](base::Bytes& sk, const SetInfo&) { sk[kKeyAt] ^= 0xFF; }, true},
};

TEST_P(MlDsaTest, PublicKeyIsRecoveredOnlyFromAConsistentSecretKey) {
    const SetInfo& s = GetParam();
    const Fixture& f = fixture(s.set);
    for (const SecretKeyCase& c : kSecretKeyCases) {
        base::Bytes sk(f.secret_key.view().begin(), f.secret_key.view().end());
        c.alter(sk, s);
        // Starts non-empty so that a refusal has something to clear.
        base::Bytes pk = {9};
        EXPECT_EQ(public_key_from_secret_key(s.set, sk, pk), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(pk, f.public_key) << c.name;
        } else {
            EXPECT_TRUE(pk.empty()) << c.name;
        }
    }
}

// One way of filling the hint bytes and whether the signature should then still decode. Bytes that
// write leaves alone stay zero, which by itself is a valid empty hint.
struct HintCase {
    const char* name;
    // Writes the omega + k hint bytes (all zero on entry).
    std::function<void(std::uint8_t* y, int omega, int k)> write;
    bool decodes;
};

// Fills the k count bytes behind the omega positions. Counts are cumulative, so polynomials past
// the end of the list repeat the last value and thereby hold no positions: {2, 3} with k = 4
// writes 2, 3, 3, 3. The list must not have more than k entries.
void counts(std::uint8_t* y, int omega, int k, std::initializer_list<int> leading) {
    int i = 0, last = 0;
    for (int c : leading) y[omega + i++] = static_cast<std::uint8_t>(last = c);
    for (; i < k; ++i) y[omega + i] = static_cast<std::uint8_t>(last);
}

// A hint has one valid encoding: positions rise strictly within a polynomial, counts never fall or
// exceed omega, and unused position bytes are zero. Each refused case breaks one of these rules.
const HintCase kHintCases[] = {
    {"no hint at all", [](std::uint8_t*, int, int) {}, true},
    {"positions restart in the next polynomial",
     [](std::uint8_t* y, int omega, int k) {
         // The first polynomial owns 5 and 9, the second owns 3. The step from 9 down to 3 is
         // allowed because order matters only within a polynomial.
         y[0] = 5, y[1] = 9, y[2] = 3;
         counts(y, omega, k, {2, 3});
     },
     true},
    {"all omega positions used",
     [](std::uint8_t* y, int omega, int k) {
         // Omega is at most 80, so the values end at 179 and rise without wrapping in a byte.
         for (int i = 0; i < omega; ++i) y[i] = static_cast<std::uint8_t>(i + 100);
         counts(y, omega, k, {omega});
     },
     true},
    {"repeated position",
     [](std::uint8_t* y, int omega, int k) {
         y[0] = 5, y[1] = 5;
         counts(y, omega, k, {2});
     },
     false},
    {"decreasing positions in the last polynomial",
     [](std::uint8_t* y, int omega, int k) {  // counts 0, ..., 0, 2
         y[0] = 9, y[1] = 5;
         y[omega + k - 1] = 2;
     },
     false},
    {"count decreases",
     [](std::uint8_t* y, int omega, int k) {
         // The second polynomial would end at index 1 although it starts at index 2.
         y[0] = 5, y[1] = 9;
         counts(y, omega, k, {2, 1});
     },
     false},
    {"count above omega",
     [](std::uint8_t* y, int omega, int k) {
         for (int i = 0; i < omega; ++i) y[i] = static_cast<std::uint8_t>(i);
         counts(y, omega, k, {omega});
         // Only the last count is wrong. Following it would read y[omega], which is the first
         // count byte, as a position.
         y[omega + k - 1] = static_cast<std::uint8_t>(omega + 1);
     },
     false},
    {"count 255 in the first polynomial",
     [](std::uint8_t* y, int omega, int k) { counts(y, omega, k, {255}); }, false},
    {"non-zero byte right after the last position",
     [](std::uint8_t* y, int omega, int k) {
         // The counts claim two positions, so the third byte is unused and must be zero; otherwise
         // the same hint could be written in several ways.
         y[0] = 5, y[1] = 9, y[2] = 1;
         counts(y, omega, k, {2});
     },
     false},
    {"non-zero last position byte of an empty hint",
     [](std::uint8_t* y, int omega, int) { y[omega - 1] = 1; }, false},
};

TEST_P(MlDsaTest, SignatureDecodingRefusesMalformedHints) {
    const SetInfo& s = GetParam();
    const Fixture& f = fixture(s.set);
    EXPECT_TRUE(signature_decodes(s.set, f.signature));
    for (const HintCase& c : kHintCases) {
        base::Bytes sig = f.signature;
        // The hint is the tail of the signature: in MlDsa44 it takes 80 + 4 = 84 bytes and starts
        // at 2420 - 84 = 2336.
        std::uint8_t* y = sig.data() + sig.size() - (s.omega + s.k);
        std::fill(y, sig.data() + sig.size(), 0);
        c.write(y, s.omega, s.k);
        EXPECT_EQ(signature_decodes(s.set, sig), c.decodes) << c.name;
        // A well-formed hint that was swapped in need not verify, so verify is asserted only where
        // decoding fails.
        if (!c.decodes) {
            EXPECT_FALSE(verify(s.set, f.public_key, kMessage, sig)) << c.name;
        }
    }
}

// Runs `body` on a thread whose stack is the 64 KiB `stack`, painted with 0xA5 first.
class SmallStack {
public:
    static constexpr std::size_t kSize = 64 * 1024;

    // aligned_alloc wants a size that is a multiple of the alignment, and a thread stack should
    // begin on a page boundary; 64 KiB at 4096 meets both.
    SmallStack() : memory_(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kSize))) {}
    ~SmallStack() { std::free(memory_); }
    // The object owns its memory, and a copy would free it a second time.
    SmallStack(const SmallStack&) = delete;
    SmallStack& operator=(const SmallStack&) = delete;

    // Blocks until the thread has ended, so body may be handed over by address. A failed ASSERT
    // returns from this function only, not from the calling test.
    void run(std::function<void()> body) {
        // Repainting before each run removes the traces of the previous one.
        std::fill(memory_, memory_ + kSize, kPaint);
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstack(&attr, memory_, kSize), 0);
        pthread_t thread;
        const int created = pthread_create(
            &thread, &attr, [](void* f) -> void* { (*static_cast<std::function<void()>*>(f))(); return nullptr; },
            &body);
        // Released before the check, because a failed ASSERT would leave the function here.
        pthread_attr_destroy(&attr);
        ASSERT_EQ(created, 0);
        pthread_join(thread, nullptr);
    }

    // The stack grows down: the lowest byte the thread wrote, and how many of the `window` bytes
    // from there up are not zero.
    std::size_t lowest_touched() const {
        // Returns kSize if no byte was changed. The buffer belongs to this object, so it can still
        // be read after the thread is gone.
        std::size_t i = 0;
        while (i < kSize && memory_[i] == kPaint) ++i;
        return i;
    }
    std::size_t nonzero_above(std::size_t from, std::size_t window) const {
        // The window is cut off at the top of the stack. Paint that was never overwritten counts
        // as non-zero too.
        return static_cast<std::size_t>(std::count_if(memory_ + from, memory_ + std::min(kSize, from + window),
                                                      [](std::uint8_t b) { return b != 0; }));
    }

private:
    // Must not be zero, so that untouched bytes differ from wiped ones.
    static constexpr std::uint8_t kPaint = 0xA5;
    std::uint8_t* memory_;
};

// Every operation runs on a thread with a 64 KiB stack, and key generation and signing leave
// what they used of it wiped: the lowest bytes they touched lie in the final wipe, where only
// the frame of the wiping call itself (a few hundred bytes) may remain.
TEST_P(MlDsaTest, RunsOnASmallStackAndLeavesItWiped) {
    const SetInfo& s = GetParam();
    const Fixture& f = fixture(s.set);
    SmallStack stack;
    base::Bytes pk, signature;
    base::SecretBytes sk;
    bool verified = false;
    const base::Bytes seed(kSeedSize, static_cast<std::uint8_t>(0x40 + static_cast<int>(s.set)));
    stack.run([&] { ASSERT_TRUE(key_gen(s.set, seed, pk, sk)); });
    EXPECT_EQ(pk, f.public_key);
#if !defined(__SANITIZE_ADDRESS__)
    // Skipped under AddressSanitizer, whose instrumentation changes the stack layout and writes to
    // it as well.
    std::size_t low = stack.lowest_touched();
    EXPECT_LT(stack.nonzero_above(low, 4096), 512u) << "key generation left stack residue";
#endif
    stack.run([&] { signature = sign(s.set, f.secret_key.view(), kMessage); });
    EXPECT_EQ(signature, f.signature);
#if !defined(__SANITIZE_ADDRESS__)
    low = stack.lowest_touched();
    EXPECT_LT(stack.nonzero_above(low, 4096), 512u) << "signing left stack residue";
#endif
    // Verification and key recovery are checked for fitting into the stack and for their results,
    // not for what they leave behind.
    stack.run([&] { verified = verify(s.set, f.public_key, kMessage, f.signature); });
    EXPECT_TRUE(verified);
    base::Bytes recomputed;
    stack.run([&] { ASSERT_TRUE(public_key_from_secret_key(s.set, f.secret_key.view(), recomputed)); });
    EXPECT_EQ(recomputed, f.public_key);
}

// The name becomes part of the test name, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(MlDsa, MlDsaTest, ::testing::ValuesIn(kSets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drelm::core::algo::mldsa
