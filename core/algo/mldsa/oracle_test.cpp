// Our ML-DSA against an independent implementation (the npm package @noble/post-quantum, run
// with node from tests/oracle): the same keys from the same seeds, byte-identical deterministic
// signatures, each side verifying the other's signatures, and both refusing tampered ones.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/algo/mldsa/mldsa.hpp"

namespace drelm::core::algo::mldsa {
namespace {

base::Bytes unhex(const std::string& text) { return base::hex_decode(text).value(); }

// Runs the oracle script on a request and returns its answers; fails the test when node or
// the package is missing.
nlohmann::json ask_oracle(const nlohmann::json& request) {
    const std::filesystem::path script =
        std::filesystem::path(DRELM_SOURCE_DIR) / "tests/oracle/mldsa_oracle.mjs";
    // Must live until the command has finished, since the script reads the request from this
    // directory.
    base::testing::ScratchDir dir("mldsa_oracle");
    const std::string name = dir.write("request.json", request.dump());
    const std::string command = "node " + script.string() + " " + name;
    const auto run = base::testing::run_command(command);
    if (!run.ok()) {
        ADD_FAILURE() << "the oracle failed (is node installed, and tests/oracle/node_modules?): " << run.output;
        // The null value returned here has size 0, so the caller's comparison with the number of
        // cases stops the test before it indexes anything.
        return {};
    }
    // The whole output is parsed, so a successful run must print the JSON and nothing else.
    return nlohmann::json::parse(run.output);
}

// One bit to invert in the public key, the signature or the message. The part name is also sent to
// the oracle, so both sides must agree on the spelling.
struct Flip {
    const char* part;
    std::size_t bit;
};

// The random inputs of one case together with what our implementation made of them, kept until the
// oracle's answers can be compared.
struct OurSide {
    ParameterSet set;
    base::Bytes seed, message, context, public_key, signature, hedged_signature;
    base::SecretBytes secret_key;
    std::vector<Flip> flips;
};

// Bits are numbered from the least significant bit of the first byte: bit 100 is in byte 12 with
// mask 1 << 4 = 0x10. The index must be below eight times the size, so empty input has no valid
// bit.
base::Bytes flipped(base::ByteView bytes, std::size_t bit) {
    base::Bytes copy(bytes.begin(), bytes.end());
    copy[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return copy;
}

// The names go into the request as well as into failure traces. The final return is reached only
// for a value outside the enumerators.
const char* set_name(ParameterSet set) {
    switch (set) {
        case ParameterSet::MlDsa44: return "44";
        case ParameterSet::MlDsa65: return "65";
        case ParameterSet::MlDsa87: return "87";
    }
    return "?";
}

TEST(MlDsaOracle, KeysAndSignaturesAgreeWithAnIndependentImplementation) {
    // The C++ standard fixes the output of mt19937, so each run tests the same inputs. Adding or
    // moving a draw changes everything drawn after it.
    std::mt19937 rng(2024);
    auto random_bytes = [&](std::size_t n) {
        base::Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    // Per set: the empty message without context, a short one with a short context, and a long
    // one with the longest context allowed.
    const std::pair<std::size_t, std::size_t> shapes[] = {{0, 0}, {3, 5}, {1000, kMaxContextSize}};
    // Three sets with three shapes make nine cases.
    std::vector<OurSide> cases;
    for (ParameterSet set : {ParameterSet::MlDsa44, ParameterSet::MlDsa65, ParameterSet::MlDsa87}) {
        for (auto [message_size, context_size] : shapes) {
            OurSide c;
            c.set = set;
            c.seed = random_bytes(kSeedSize);
            c.message = random_bytes(message_size);
            c.context = random_bytes(context_size);
            ASSERT_TRUE(key_gen(set, c.seed, c.public_key, c.secret_key));
            c.signature = sign(set, c.secret_key.view(), c.message, c.context);
            const base::Bytes rnd = random_bytes(kRandomnessSize);
            c.hedged_signature = sign(set, c.secret_key.view(), c.message, c.context, rnd.data());
            ASSERT_EQ(c.signature.size(), signature_size(set));
            // Makes sure the randomness had an effect; otherwise the hedged checks would merely
            // repeat the deterministic ones.
            ASSERT_NE(c.hedged_signature, c.signature);
            // Bits at both ends and inside of each part: rho and t1 of the key; c~, z and the
            // hint (positions and counts) of the signature.
            const std::size_t pk_bits = 8 * c.public_key.size(), sig_bits = 8 * c.signature.size();
            // Rho is the first 32 bytes, so bit 255 is its last and bit 256 the first of t1.
            for (std::size_t bit : {std::size_t{0}, std::size_t{255}, std::size_t{256}, pk_bits / 2, pk_bits - 1})
                c.flips.push_back({"public_key", bit});
            // The hint takes 84, 61 or 83 bytes depending on the set, so 90 bytes from the end
            // still falls into z. The very last bit is the top bit of the final count; setting it
            // gives at least 128, above the largest omega of 80.
            for (std::size_t bit : {std::size_t{0}, std::size_t{100}, sig_bits / 2, sig_bits - 8 * 90, sig_bits - 1})
                c.flips.push_back({"signature", bit});
            // An empty message has no bit to flip, so its cases carry ten flips and the others
            // twelve.
            if (message_size > 0)
                for (std::size_t bit : {std::size_t{0}, 8 * message_size - 1}) c.flips.push_back({"message", bit});
            cases.push_back(std::move(c));
        }
    }

    nlohmann::json request;
    request["cases"] = nlohmann::json::array();
    for (const OurSide& c : cases) {
        nlohmann::json flips = nlohmann::json::array();
        // The nested pairs with a string in first place become a JSON object, not an array.
        for (const Flip& f : c.flips) flips.push_back({{"part", f.part}, {"bit", f.bit}});
        request["cases"].push_back({{"set", set_name(c.set)},
                                    {"seed", base::hex_encode(c.seed)},
                                    {"message", base::hex_encode(c.message)},
                                    {"context", base::hex_encode(c.context)},
                                    {"our_public_key", base::hex_encode(c.public_key)},
                                    {"our_secret_key", base::hex_encode(c.secret_key.view())},
                                    {"our_signature", base::hex_encode(c.signature)},
                                    {"our_hedged_signature", base::hex_encode(c.hedged_signature)},
                                    {"flips", flips}});
    }
    const nlohmann::json answers = ask_oracle(request);
    // Answers are matched to cases by position, so a differing count has to stop the test here.
    ASSERT_EQ(answers.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OurSide& c = cases[i];
        const nlohmann::json& a = answers[i];
        SCOPED_TRACE(std::string("ML-DSA-") + set_name(c.set) + " message " +
                     std::to_string(c.message.size()) + " context " + std::to_string(c.context.size()));
        // Key generation and deterministic signing have exactly one right output per input, so the
        // encodings are compared as text and not just checked for verifying.
        EXPECT_EQ(a["public_key"].get<std::string>(), base::hex_encode(c.public_key));
        EXPECT_EQ(a["secret_key"].get<std::string>(), base::hex_encode(c.secret_key.view()));
        EXPECT_EQ(a["signature"].get<std::string>(), base::hex_encode(c.signature));
        // The oracle derives this public key from our encoded secret key, which tests the encoding
        // apart from the seed.
        EXPECT_EQ(a["public_key_of_our_secret_key"].get<std::string>(), base::hex_encode(c.public_key));
        EXPECT_TRUE(a["verifies_ours"].get<bool>());
        EXPECT_TRUE(a["verifies_our_hedged"].get<bool>());

        // The opposite direction: signatures made by the oracle go through our verify. Its hedged
        // one uses randomness we do not know, so it can be verified but not predicted.
        const base::Bytes theirs = unhex(a["signature"].get<std::string>());
        const base::Bytes their_hedged = unhex(a["hedged_signature"].get<std::string>());
        EXPECT_TRUE(verify(c.set, c.public_key, c.message, theirs, c.context));
        EXPECT_TRUE(verify(c.set, c.public_key, c.message, their_hedged, c.context));
        EXPECT_NE(their_hedged, theirs);

        // The oracle reports one result per flip in the order they were sent.
        ASSERT_EQ(a["flipped_verifies"].size(), c.flips.size());
        for (std::size_t f = 0; f < c.flips.size(); ++f) {
            const Flip& flip = c.flips[f];
            SCOPED_TRACE(std::string(flip.part) + " bit " + std::to_string(flip.bit));
            EXPECT_FALSE(a["flipped_verifies"][f].get<bool>()) << "the oracle accepted it";
            const std::string part = flip.part;
            // Exactly one input is altered and the rest stay valid, so acceptance would mean that
            // bit is ignored. Any part name other than the first two is taken as the signature.
            const bool ours =
                part == "public_key" ? verify(c.set, flipped(c.public_key, flip.bit), c.message, c.signature, c.context)
                : part == "message"  ? verify(c.set, c.public_key, flipped(c.message, flip.bit), c.signature, c.context)
                                     : verify(c.set, c.public_key, c.message, flipped(c.signature, flip.bit), c.context);
            EXPECT_FALSE(ours) << "we accepted it";
        }
    }
}

}  // namespace
}  // namespace drelm::core::algo::mldsa
