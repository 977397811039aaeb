// Our SLH-DSA against an independent implementation (@noble/post-quantum, run with node): the
// same seeds must give the same keys, the same randomiser the same signatures, each side must
// accept the other's signatures, and both must refuse the same tampered inputs.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/algo/slhdsa/slhdsa.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

using nlohmann::json;

std::string hex(base::ByteView bytes) { return base::hex_encode(bytes); }

base::Bytes unhex(const json& text) {
    auto decoded = base::hex_decode(text.get<std::string>());
    EXPECT_TRUE(decoded.has_value()) << text;
    return decoded.has_value() ? decoded.value() : base::Bytes{};
}

// Runs one batch of operations through the oracle script and returns its results, one per op.
std::vector<json> run_oracle(const std::vector<json>& ops) {
    base::testing::ScratchDir dir("drelm-slhdsa-oracle");
    const std::string path = dir.write("request.json", json{{"ops", ops}}.dump());
    const std::string command =
        std::string("node ") + DRELM_SOURCE_DIR + "/tests/oracle/slhdsa_oracle.mjs < " + path;
    const auto run = base::testing::run_command(command, base::testing::Stderr::Inherited);
    EXPECT_EQ(run.status, 0) << "oracle exited with an error";
    const std::string& output = run.output;
    const json reply = json::parse(output, nullptr, false);
    if (reply.is_discarded() || !reply.contains("results") || reply["results"].size() != ops.size()) {
        ADD_FAILURE() << "unexpected oracle output: " << output.substr(0, 400);
        return {};
    }
    return reply["results"].get<std::vector<json>>();
}

base::Bytes pattern(std::size_t size, unsigned salt) {
    base::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + salt * 101 + 7);
    return out;
}

base::Bytes flipped(base::Bytes bytes, std::size_t at, unsigned bit = 0) {
    bytes[at] ^= static_cast<std::uint8_t>(1u << bit);
    return bytes;
}

struct SetCase {
    const char* name;  // the oracle's name of the set
    ParameterSet set;
};
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

// One signing scenario: seeds, message, context and, for hedged signing, the randomiser.
struct Scenario {
    base::Bytes seed;  // SK.seed || SK.prf || PK.seed
    base::Bytes msg;
    base::Bytes ctx;
    std::optional<base::Bytes> addrnd;
};

// An input that must not verify, and what was changed to get it.
struct Tampered {
    std::string what;
    base::Bytes pk, msg, sig, ctx;
};

class SlhDsaOracle : public ::testing::TestWithParam<SetCase> {
protected:
    ParameterSet set() const { return GetParam().set; }

    std::vector<Scenario> scenarios() const {
        const std::size_t n = slhdsa::n(set());
        return {
            {pattern(3 * n, 1), {}, {}, std::nullopt},
            {pattern(3 * n, 2), base::to_bytes("drelm certificate authority"), base::to_bytes("drelm"),
             pattern(n, 9)},
            // Longer than a SHA-512 block, and the longest context there is.
            {pattern(3 * n, 3), pattern(1500, 4), pattern(kMaxContextSize, 5), std::nullopt},
        };
    }

    // Single-bit changes to each input, and to the signature in each of its parts: R, a FORS
    // secret value, a FORS authentication path, a WOTS+ chain of the bottom layer, and the
    // authentication path of the top layer.
    std::vector<Tampered> tamperings(const base::Bytes& pk, const Scenario& s, const base::Bytes& sig) const {
        const std::size_t n = slhdsa::n(set());
        const std::size_t fors_end = sig.size() - (sig.size() - n) / 2;  // somewhere in FORS or layer 0
        std::vector<Tampered> out = {
            {"PK.seed bit", flipped(pk, 0), s.msg, sig, s.ctx},
            {"PK.root bit", flipped(pk, pk.size() - 1, 7), s.msg, sig, s.ctx},
            {"R bit", pk, s.msg, flipped(sig, 0), s.ctx},
            {"FORS secret value bit", pk, s.msg, flipped(sig, n + 3, 2), s.ctx},
            {"FORS authentication path bit", pk, s.msg, flipped(sig, 3 * n + 1, 5), s.ctx},
            {"middle of the signature", pk, s.msg, flipped(sig, fors_end, 1), s.ctx},
            {"top authentication path bit", pk, s.msg, flipped(sig, sig.size() - 1, 3), s.ctx},
        };
        base::Bytes other_msg = s.msg.empty() ? base::Bytes{0} : flipped(s.msg, s.msg.size() / 2, 4);
        out.push_back({"message", pk, other_msg, sig, s.ctx});
        base::Bytes other_ctx = s.ctx.empty() ? base::Bytes{0} : flipped(s.ctx, 0);
        out.push_back({"context", pk, s.msg, sig, other_ctx});
        return out;
    }
};

TEST_P(SlhDsaOracle, AgreesOnKeysSignaturesAndRejections) {
    const std::string name = GetParam().name;
    const std::size_t n = slhdsa::n(set());
    std::vector<json> ops;
    struct Ours {
        base::Bytes pk;
        base::SecretBytes sk;
        base::Bytes sig;
        std::vector<Tampered> tampered;
        std::size_t first_op;
    };
    std::vector<Ours> ours;
    for (const Scenario& s : scenarios()) {
        const base::ByteView seed(s.seed);
        Ours o;
        ASSERT_TRUE(key_gen_from_seeds(set(), seed.subspan(0, n), seed.subspan(n, n), seed.subspan(2 * n, n), o.pk, o.sk));
        o.sig = sign(set(), o.sk.view(), s.msg, s.ctx, s.addrnd ? s.addrnd->data() : nullptr);
        ASSERT_EQ(o.sig.size(), signature_size(set()));
        o.tampered = tamperings(o.pk, s, o.sig);
        o.first_op = ops.size();
        ops.push_back({{"op", "keygen"}, {"set", name}, {"seed", hex(s.seed)}});
        ops.push_back({{"op", "sign"}, {"set", name}, {"sk", hex(o.sk.view())}, {"msg", hex(s.msg)},
                       {"ctx", hex(s.ctx)}, {"addrnd", s.addrnd ? json(hex(*s.addrnd)) : json(nullptr)}});
        ops.push_back({{"op", "verify"}, {"set", name}, {"pk", hex(o.pk)}, {"msg", hex(s.msg)},
                       {"sig", hex(o.sig)}, {"ctx", hex(s.ctx)}});
        for (const Tampered& t : o.tampered) {
            ops.push_back({{"op", "verify"}, {"set", name}, {"pk", hex(t.pk)}, {"msg", hex(t.msg)},
                           {"sig", hex(t.sig)}, {"ctx", hex(t.ctx)}});
        }
        ours.push_back(std::move(o));
    }
    // A context one byte too long is refused by both sides.
    const base::Bytes long_ctx = pattern(kMaxContextSize + 1, 6);
    const std::size_t long_ctx_op = ops.size();
    ops.push_back({{"op", "sign"}, {"set", name}, {"sk", hex(ours[0].sk.view())}, {"msg", "00"},
                   {"ctx", hex(long_ctx)}, {"addrnd", nullptr}});
    EXPECT_TRUE(sign(set(), ours[0].sk.view(), base::Bytes{0}, long_ctx).empty());

    const std::vector<json> results = run_oracle(ops);
    ASSERT_EQ(results.size(), ops.size());
    const std::vector<Scenario> all = scenarios();
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("scenario " + std::to_string(i));
        const Ours& o = ours[i];
        const Scenario& s = all[i];
        const json& keys = results[o.first_op];
        const json& signed_by_oracle = results[o.first_op + 1];
        ASSERT_TRUE(keys.contains("pk") && signed_by_oracle.contains("sig")) << keys << signed_by_oracle;
        EXPECT_EQ(unhex(keys["pk"]), o.pk);
        EXPECT_EQ(unhex(keys["sk"]), base::Bytes(o.sk.view().begin(), o.sk.view().end()));
        const base::Bytes oracle_sig = unhex(signed_by_oracle["sig"]);
        EXPECT_EQ(oracle_sig, o.sig) << "signatures from the same key and randomiser differ";
        EXPECT_TRUE(verify(set(), o.pk, s.msg, oracle_sig, s.ctx)) << "we refuse the oracle's signature";
        EXPECT_EQ(results[o.first_op + 2], json({{"ok", true}})) << "the oracle refuses our signature";
        for (std::size_t t = 0; t < o.tampered.size(); ++t) {
            const Tampered& bad = o.tampered[t];
            EXPECT_FALSE(verify(set(), bad.pk, bad.msg, bad.sig, bad.ctx)) << "we accept a changed " << bad.what;
            EXPECT_EQ(results[o.first_op + 3 + t], json({{"ok", false}})) << "the oracle accepts a changed " << bad.what;
        }
    }
    EXPECT_TRUE(results[long_ctx_op].contains("error")) << results[long_ctx_op];
}

INSTANTIATE_TEST_SUITE_P(AllSets, SlhDsaOracle,
                         ::testing::Values(SetCase{"128s", ParameterSet::Sha2_128s},
                                           SetCase{"192s", ParameterSet::Sha2_192s},
                                           SetCase{"256s", ParameterSet::Sha2_256s}),
                         [](const auto& info) { return std::string("Sha2_") + info.param.name; });

}  // namespace
}  // namespace drelm::core::algo::slhdsa
