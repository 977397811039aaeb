#include "core/algo/keccak/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ostream>
#include <string>

namespace drelm::core::algo::keccak {
namespace {

// OpenSSL's SHAKE, one shot: the peer every output here is held against.
base::Bytes openssl_shake(const EVP_MD* md, base::ByteView input, std::size_t size) {
    base::Bytes out(size);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
    if (size > 0) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

base::Bytes pattern(std::size_t size) {
    base::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

struct Variant {
    const char* name;
    const EVP_MD* (*md)();
    std::size_t rate;
    base::Bytes (*one_shot)(base::ByteView, std::size_t);
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Variant& value, std::ostream* out) { *out << value.name; }

class ShakeTest : public ::testing::TestWithParam<Variant> {};

// Both sizes swept across the first rate blocks, so each padding position (the domain byte and
// the final bit in the same byte, in different blocks, in a block of its own) and each squeeze
// boundary occurs.
TEST_P(ShakeTest, OneShotMatchesOpenSslForEveryLengthAroundTheRate) {
    const Variant& v = GetParam();
    const base::Bytes input = pattern(3 * v.rate + 2);
    for (std::size_t in = 0; in <= input.size(); ++in) {
        const base::ByteView message(input.data(), in);
        for (std::size_t out : {std::size_t{0}, std::size_t{1}, std::size_t{32}, v.rate - 1, v.rate,
                                v.rate + 1, 2 * v.rate + 5}) {
            ASSERT_EQ(v.one_shot(message, out), openssl_shake(v.md(), message, out))
                << v.name << " input " << in << " output " << out;
        }
    }
}

TEST_P(ShakeTest, PiecewiseAbsorbAndSqueezeGiveTheOneShotStream) {
    const Variant& v = GetParam();
    const base::Bytes input = pattern(2 * v.rate + 9);
    const std::size_t out_size = 3 * v.rate + 3;
    const base::Bytes expected = openssl_shake(v.md(), input, out_size);
    // Every first piece size from 0 to past two blocks, the rest in odd-sized chunks; output the
    // same way, so splits land before, on and after each block boundary.
    for (std::size_t split = 0; split <= input.size(); ++split) {
        Shake<168> s128;
        Shake<136> s256;
        base::Bytes got(out_size);
        auto run = [&](auto& xof) {
            xof.absorb(base::ByteView(input.data(), split));
            for (std::size_t at = split; at < input.size(); at += 7)
                xof.absorb(base::ByteView(input.data() + at, std::min<std::size_t>(7, input.size() - at)));
            const std::size_t first = split % (out_size + 1);
            xof.squeeze(got.data(), first);
            for (std::size_t at = first; at < out_size; at += 11)
                xof.squeeze(got.data() + at, std::min<std::size_t>(11, out_size - at));
        };
        if (v.rate == 168) run(s128); else run(s256);
        ASSERT_EQ(got, expected) << v.name << " split at " << split;
    }
}

TEST_P(ShakeTest, BlockSqueezesContinueTheByteStream) {
    const Variant& v = GetParam();
    const base::Bytes input = pattern(34);
    const base::Bytes expected = openssl_shake(v.md(), input, 5 * v.rate + 40);
    base::Bytes got(expected.size());
    auto run = [&](auto& xof) {
        xof.absorb(input);
        xof.squeeze_blocks(got.data(), 2);
        xof.squeeze_blocks(got.data() + 2 * v.rate, 1);
        xof.squeeze(got.data() + 3 * v.rate, 2 * v.rate + 40);
    };
    if (v.rate == 168) {
        Shake128 xof;
        run(xof);
    } else {
        Shake256 xof;
        run(xof);
    }
    EXPECT_EQ(got, expected);
}

TEST_P(ShakeTest, ResetAndCopyStartAndForkStreams) {
    const Variant& v = GetParam();
    const base::Bytes a = pattern(200), b = pattern(50);
    auto run = [&](auto& xof) {
        xof.absorb(a);
        xof.squeeze(base::Bytes(10).data(), 10);
        xof.reset();
        xof.absorb(b);
        auto fork = xof;  // shares the absorbed prefix b
        base::Bytes out1(64), out2(64);
        xof.squeeze(out1);
        fork.absorb(a);
        fork.squeeze(out2);
        EXPECT_EQ(out1, openssl_shake(v.md(), b, 64));
        base::Bytes ba = b;
        base::append(ba, a);
        EXPECT_EQ(out2, openssl_shake(v.md(), ba, 64));
    };
    if (v.rate == 168) {
        Shake128 xof;
        run(xof);
    } else {
        Shake256 xof;
        run(xof);
    }
}

TEST_P(ShakeTest, AbsorbAfterSqueezingAborts) {
    const Variant& v = GetParam();
    auto run = [](auto& xof) {
        std::uint8_t byte = 0;
        xof.squeeze(&byte, 1);
        xof.absorb(&byte, 1);
    };
    if (v.rate == 168) {
        EXPECT_DEATH({ Shake128 xof; run(xof); }, "");
    } else {
        EXPECT_DEATH({ Shake256 xof; run(xof); }, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Shake, ShakeTest,
                         ::testing::Values(
                             Variant{"SHAKE128", EVP_shake128, 168,
                                     static_cast<base::Bytes (*)(base::ByteView, std::size_t)>(shake128)},
                             Variant{"SHAKE256", EVP_shake256, 136,
                                     static_cast<base::Bytes (*)(base::ByteView, std::size_t)>(shake256)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Four computations side by side give each its own SHAKE stream, for input lengths below, at and
// above one block, and output over several blocks.
TEST_P(ShakeTest, FourWayMatchesOpenSslForEachComputation) {
    const Variant& v = GetParam();
    for (std::size_t size : {std::size_t{0}, std::size_t{34}, std::size_t{66}, v.rate - 1, v.rate,
                             v.rate + 1, 2 * v.rate + 3}) {
        std::array<base::Bytes, 4> inputs, outputs;
        for (int j = 0; j < 4; ++j) {
            inputs[j] = pattern(size + j);
            inputs[j].resize(size);
            for (auto& b : inputs[j]) b = static_cast<std::uint8_t>(b + j);
            outputs[j].resize(3 * v.rate);
        }
        auto run = [&](auto& xof) {
            xof.absorb_all({inputs[0].data(), inputs[1].data(), inputs[2].data(), inputs[3].data()}, size);
            xof.squeeze_blocks({outputs[0].data(), outputs[1].data(), outputs[2].data(), outputs[3].data()}, 2);
            xof.squeeze_blocks({outputs[0].data() + 2 * v.rate, outputs[1].data() + 2 * v.rate,
                                outputs[2].data() + 2 * v.rate, outputs[3].data() + 2 * v.rate},
                               1);
        };
        if (v.rate == 168) {
            Shake128X4 xof;
            run(xof);
        } else {
            Shake256X4 xof;
            run(xof);
        }
        for (int j = 0; j < 4; ++j)
            ASSERT_EQ(outputs[j], openssl_shake(v.md(), inputs[j], 3 * v.rate))
                << v.name << " input " << size << " computation " << j;
    }
}

TEST(KeccakF1600, FourWayIsFourSinglePermutations) {
    StateX4 four{};
    std::array<State, 4> single{};
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 4; ++j) single[j][i] = four.lanes[i][j] = 0x0123456789ABCDEFull * (i + 1) + j;
    for (int round = 0; round < 3; ++round) {
        keccak_f1600_x4(four);
        for (int j = 0; j < 4; ++j) {
            keccak_f1600(single[j]);
            for (int i = 0; i < 25; ++i) ASSERT_EQ(four.lanes[i][j], single[j][i]) << round << " " << i << " " << j;
        }
    }
}

// The permutation on its own, against the known first lane of Keccak-f[1600] applied to the
// all-zero state (from the Keccak team's published intermediate values).
TEST(KeccakF1600, ZeroStateFirstLanes) {
    State state{};
    keccak_f1600(state);
    EXPECT_EQ(state[0], 0xF1258F7940E1DDE7ull);
    EXPECT_EQ(state[1], 0x84D5CCF933C0478Aull);
    keccak_f1600(state);
    EXPECT_EQ(state[0], 0x2D5C954DF96ECB3Cull);
}

}  // namespace
}  // namespace drelm::core::algo::keccak
