#pragma once
// Test support for the key-pair tests: the shared scratch directory and command runner (for the
// openssl command line and the oracle), and one key pair per algorithm made on first use.

#include <cstdlib>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::core::algo::testing {

using base::testing::CommandResult;
using base::testing::run_command;  // standard error merged into the output
using base::testing::ScratchDir;

// One generated key pair per algorithm, made on first use with the FIPS policy lifted.
inline const KeyPair& shared_key(AlgorithmId algorithm) {
    static std::map<AlgorithmId, std::unique_ptr<KeyPair>> keys;
    auto& slot = keys[algorithm];
    if (!slot) {
        const bool before = ALLOW_NON_FIPS_ALGORITHMS.exchange(true);
        auto made = KeyPair::generate(algorithm);
        ALLOW_NON_FIPS_ALGORITHMS = before;
        if (!made) {
            ADD_FAILURE() << made.error().to_string();
            std::abort();
        }
        slot = std::move(made).value();
    }
    return *slot;
}

inline base::Bytes flip_bit(base::Bytes bytes, std::size_t at, unsigned bit = 0) {
    bytes.at(at) ^= static_cast<std::uint8_t>(1u << bit);
    return bytes;
}

inline base::Bytes concat(base::ByteView a, base::ByteView b) {
    base::Bytes out(a.begin(), a.end());
    base::append(out, b);
    return out;
}

}  // namespace drelm::core::algo::testing
