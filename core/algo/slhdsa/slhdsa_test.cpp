// The shape of the interface around the algorithm: key generation from the system's random
// source, hedged signing, and the refusals of malformed inputs. Correctness of the algorithm
// itself is shown by the known answers and the independent implementation.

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
        key_gen(kSet, pk_, sk_);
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
    key_gen(kSet, other_pk, other_sk);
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

// Each call keeps its state to itself: signatures made side by side, each already spreading its
// own work over threads, are those made one after another.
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

TEST_F(SlhDsaInterface, MalformedInputsDoNotVerify) {
    const base::ByteView sig(sig_);
    base::Bytes long_sig = sig_;
    long_sig.push_back(0);
    const base::Bytes long_ctx(max_context_size + 1, 'c');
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
    const base::Bytes long_ctx(max_context_size + 1, 'c');
    EXPECT_TRUE(sign(kSet, sk_.view(), msg_, long_ctx).empty()) << "context over the limit";
    EXPECT_TRUE(sign(kSet, sk_.view().first(63), msg_).empty()) << "secret key one byte short";
    EXPECT_TRUE(sign(ParameterSet::Sha2_192s, sk_.view(), msg_).empty()) << "secret key of another set";

    base::Bytes pk = {1};
    base::SecretBytes sk(base::Bytes{1});
    const base::Bytes seed(16, 7), short_seed(15, 7);
    key_gen_from_seeds(kSet, seed, seed, short_seed, pk, sk);
    EXPECT_TRUE(pk.empty() && sk.empty()) << "seed one byte short leaves old outputs behind";
    key_gen_from_seeds(ParameterSet::Sha2_256s, seed, seed, seed, pk, sk);
    EXPECT_TRUE(pk.empty() && sk.empty()) << "seeds of another set";
}

}  // namespace
}  // namespace drelm::core::algo::slhdsa
