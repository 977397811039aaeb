#include "core/algo/slhdsa/sha2_blocks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <openssl/sha.h>

namespace drelm::core::algo::slhdsa::sha2 {
namespace {

// A one-block compression from the seeded state must be the digest of PK.seed's block followed
// by the payload, as OpenSSL computes it: for every security parameter, payload length and
// number of blocks side by side (past kMaxWays too), on whichever path runs (the suite runs
// again without the SHA extensions).
TEST(Sha2Blocks, OneBlockCompressionsAreTheDigestsOfSeedAndPayload) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t n : {16u, 24u, 32u}) {
        std::vector<std::uint8_t> seed(n);
        for (auto& b : seed) b = static_cast<std::uint8_t>(byte(rng));
        const State256 s256 = seeded256(seed.data(), n);
        const State512 s512 = seeded512(seed.data(), n);
        for (std::size_t used : {22 + n, 22 + 2 * n, std::size_t{55}}) {
            // SHA-256 for F and PRF of every set and H of the smallest: one block holds 55 bytes.
            for (std::size_t count = 1; used <= 55 && count <= kMaxWays + 2; ++count) {
                std::vector<std::vector<std::uint8_t>> messages(count), blocks(count, std::vector<std::uint8_t>(64));
                std::vector<std::vector<std::uint8_t>> outs(count, std::vector<std::uint8_t>(n));
                std::vector<const std::uint8_t*> block_ptrs;
                std::vector<std::uint8_t*> out_ptrs;
                for (std::size_t i = 0; i < count; ++i) {
                    messages[i].assign(64, 0);
                    std::copy(seed.begin(), seed.end(), messages[i].begin());
                    for (std::size_t j = 0; j < used; ++j) {
                        blocks[i][j] = static_cast<std::uint8_t>(byte(rng));
                        messages[i].push_back(blocks[i][j]);
                    }
                    pad256(blocks[i].data(), used, 64 + used);
                    block_ptrs.push_back(blocks[i].data());
                    out_ptrs.push_back(outs[i].data());
                }
                compress256_many(s256, block_ptrs.data(), count, out_ptrs.data(), n);
                for (std::size_t i = 0; i < count; ++i) {
                    std::uint8_t expected[32];
                    SHA256(messages[i].data(), messages[i].size(), expected);
                    ASSERT_EQ(outs[i], std::vector<std::uint8_t>(expected, expected + n))
                        << "n " << n << ", " << used << " bytes, block " << i << " of " << count;
                }
            }
            // SHA-512 for H of the larger sets.
            std::vector<std::uint8_t> message(128, 0), block(128), out(n);
            std::copy(seed.begin(), seed.end(), message.begin());
            for (std::size_t j = 0; j < used; ++j) {
                block[j] = static_cast<std::uint8_t>(byte(rng));
                message.push_back(block[j]);
            }
            pad512(block.data(), used, 128 + used);
            compress512(s512, block.data(), out.data(), n);
            std::uint8_t expected[64];
            SHA512(message.data(), message.size(), expected);
            EXPECT_EQ(out, std::vector<std::uint8_t>(expected, expected + n)) << "SHA-512, n " << n;
        }
    }
}

}  // namespace
}  // namespace drelm::core::algo::slhdsa::sha2
