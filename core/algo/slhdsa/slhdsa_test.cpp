// The shape of the interface around the algorithm: key generation from the system's random
// source, hedged signing, the pools the tree hashing runs on, the check of a loaded secret key,
// and the refusals of malformed inputs. Correctness of the algorithm itself is shown by the
// known answers and the independent implementation.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/algo/slhdsa/slhdsa.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

constexpr ParameterSet kSet = ParameterSet::Sha2_128s;

// One key pair and one signature for the whole suite: signing is the slow part.
class SlhDsaInterface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(key_gen(kSet, pk_, sk_));
        sig_ = sign(kSet, sk_.view(), msg_, ctx_);
    }
    static void TearDownTestSuite() { sk_.wipe(); }

    static inline base::Bytes pk_;
    static inline base::SecretBytes sk_;
    static inline const base::Bytes msg_ = base::to_bytes("to be signed");
    static inline const base::Bytes ctx_ = base::to_bytes("ctx");
    static inline base::Bytes sig_;
};

TEST_F(SlhDsaInterface, RandomKeysSignAndVerify) {
    ASSERT_EQ(pk_.size(), public_key_size(kSet));
    ASSERT_EQ(sk_.size(), secret_key_size(kSet));
    // The secret key carries the public key in its second half.
    EXPECT_EQ(base::Bytes(sk_.view().begin() + 32, sk_.view().end()), pk_);
    ASSERT_EQ(sig_.size(), signature_size(kSet));
    EXPECT_TRUE(verify(kSet, pk_, msg_, sig_, ctx_));

    base::Bytes other_pk;
    base::SecretBytes other_sk;
    ASSERT_TRUE(key_gen(kSet, other_pk, other_sk));
    EXPECT_NE(other_pk, pk_);
    EXPECT_FALSE(verify(kSet, other_pk, msg_, sig_, ctx_)) << "verifies under another key";
}

TEST_F(SlhDsaInterface, HedgedSigningDependsOnTheRandomiser) {
    const base::Bytes addrnd(16, 0xa5);
    const base::Bytes hedged = sign(kSet, sk_.view(), msg_, ctx_, addrnd.data());
    EXPECT_TRUE(verify(kSet, pk_, msg_, hedged, ctx_));
    EXPECT_NE(hedged, sig_);
    EXPECT_EQ(sign(kSet, sk_.view(), msg_, ctx_), sig_) << "deterministic signing is not repeatable";
}

// Each call keeps its state to itself: signatures made side by side, all spreading their work
// over the shared pool at once, are those made one after another.
TEST_F(SlhDsaInterface, ConcurrentSigningMatchesSequential) {
    const std::vector<base::Bytes> messages = {base::to_bytes("one"), base::to_bytes("two"), base::to_bytes("three")};
    std::vector<base::Bytes> side_by_side(messages.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        threads.emplace_back([&, i] { side_by_side[i] = sign(kSet, sk_.view(), messages[i]); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(side_by_side[i], sign(kSet, sk_.view(), messages[i])) << i;
        EXPECT_TRUE(verify(kSet, pk_, messages[i], side_by_side[i])) << i;
    }
}

// The tree hashing gives the same bytes whichever pool runs it: none (all on the calling
// thread), a single worker, a few, or the shared one the other tests use.
TEST_F(SlhDsaInterface, KeysAndSignaturesDoNotDependOnThePool) {
    const base::Bytes seed(16, 0x42);
    base::Bytes shared_pk;
    base::SecretBytes shared_sk;
    ASSERT_TRUE(key_gen_from_seeds(kSet, seed, seed, seed, shared_pk, shared_sk));
    for (std::size_t workers : {0, 1, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        base::ThreadPool pool(workers);
        base::Bytes pk;
        base::SecretBytes sk;
        ASSERT_TRUE(key_gen_from_seeds(kSet, seed, seed, seed, pk, sk, pool));
        EXPECT_EQ(pk, shared_pk);
        EXPECT_TRUE(base::constant_time_equal(sk.view(), shared_sk.view()));
        EXPECT_EQ(sign(kSet, sk_.view(), msg_, ctx_, nullptr, pool), sig_);
    }
}

// A secret key is checked against its own root: a key damaged in storage is refused instead of
// making signatures that never verify.
TEST_F(SlhDsaInterface, SecretKeyCheckRecomputesTheRoot) {
    base::Bytes pk = {1};
    ASSERT_TRUE(public_key_from_secret_key(kSet, sk_.view(), pk));
    EXPECT_EQ(pk, pk_);
    base::ThreadPool inline_pool(0);
    ASSERT_TRUE(public_key_from_secret_key(kSet, sk_.view(), pk, inline_pool));
    EXPECT_EQ(pk, pk_);

    const base::Bytes good(sk_.view().begin(), sk_.view().end());
    auto flipped = [&](std::size_t byte, unsigned bit) {
        base::Bytes key = good;
        key[byte] ^= static_cast<std::uint8_t>(1u << bit);
        return key;
    };
    struct Case {
        const char* what;
        base::Bytes key;
    } refused[] = {
        {"bit 0 of SK.seed flipped", flipped(0, 0)},
        {"bit 7 of the last SK.seed byte flipped", flipped(15, 7)},
        {"bit 3 of PK.seed flipped", flipped(40, 3)},
        {"bit 0 of PK.root flipped", flipped(48, 0)},
        {"bit 5 of the last PK.root byte flipped", flipped(63, 5)},
        {"one byte short", base::Bytes(good.begin(), good.end() - 1)},
        {"the secret key of another set's size", base::Bytes(secret_key_size(ParameterSet::Sha2_192s), 1)},
    };
    for (const Case& c : refused) {
        pk = {1};
        EXPECT_FALSE(public_key_from_secret_key(kSet, c.key, pk)) << c.what;
        EXPECT_TRUE(pk.empty()) << c.what;
    }
    // SK.prf only picks the randomiser: any value of it still signs verifiably.
    const base::Bytes other_prf = flipped(20, 1);
    EXPECT_TRUE(public_key_from_secret_key(kSet, other_prf, pk));
    EXPECT_TRUE(verify(kSet, pk_, msg_, sign(kSet, other_prf, msg_)));
}

TEST_F(SlhDsaInterface, MalformedInputsDoNotVerify) {
    const base::ByteView sig(sig_);
    base::Bytes long_sig = sig_;
    long_sig.push_back(0);
    const base::Bytes long_ctx(kMaxContextSize + 1, 'c');
    const base::Bytes pk_192s_sized(public_key_size(ParameterSet::Sha2_192s));
    struct Case {
        const char* what;
        base::ByteView pk, sig, ctx;
    } cases[] = {
        {"public key one byte short", base::ByteView(pk_).first(pk_.size() - 1), sig, ctx_},
        {"public key of the next set's size", pk_192s_sized, sig, ctx_},
        {"signature one byte short", pk_, sig.first(sig.size() - 1), ctx_},
        {"signature one byte long", pk_, long_sig, ctx_},
        {"empty signature", pk_, {}, ctx_},
        {"context over the limit", pk_, sig, long_ctx},
    };
    for (const Case& c : cases) EXPECT_FALSE(verify(kSet, c.pk, msg_, c.sig, c.ctx)) << c.what;
}

TEST_F(SlhDsaInterface, MalformedInputsAreNotSigned) {
    const base::Bytes long_ctx(kMaxContextSize + 1, 'c');
    EXPECT_TRUE(sign(kSet, sk_.view(), msg_, long_ctx).empty()) << "context over the limit";
    EXPECT_TRUE(sign(kSet, sk_.view().first(63), msg_).empty()) << "secret key one byte short";
    EXPECT_TRUE(sign(ParameterSet::Sha2_192s, sk_.view(), msg_).empty()) << "secret key of another set";

    base::Bytes pk = {1};
    base::SecretBytes sk(base::Bytes{1});
    const base::Bytes seed(16, 7), short_seed(15, 7);
    EXPECT_FALSE(key_gen_from_seeds(kSet, seed, seed, short_seed, pk, sk));
    EXPECT_TRUE(pk.empty() && sk.empty()) << "seed one byte short leaves old outputs behind";
    EXPECT_FALSE(key_gen_from_seeds(ParameterSet::Sha2_256s, seed, seed, seed, pk, sk));
    EXPECT_TRUE(pk.empty() && sk.empty()) << "seeds of another set";
}

}  // namespace
}  // namespace drelm::core::algo::slhdsa
