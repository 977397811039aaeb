// Our key pairs against independent peers: the openssl command line verifies what we sign and
// reads the keys we write; keys it makes load here; the npm post-quantum implementation checks
// ML-DSA and SLH-DSA signatures and the seed form of ML-DSA keys.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "core/algo/composite_der.hpp"
#include "core/algo/key_pair.hpp"
#include "core/algo/key_pair_test_support.hpp"

namespace drelm::core::algo {
namespace {

using nlohmann::json;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

const base::Bytes kMessage = base::to_bytes("certificate signing request info, as the CA signs it");

// How `openssl` verifies a signature of each classical algorithm over a message file.
std::string openssl_verify_command(AlgorithmId id, const std::string& public_pem, const std::string& message,
                                   const std::string& signature) {
    // Ed25519 signs the message itself, not a digest chosen on the command line, so it goes
    // through pkeyutl with -rawin instead of dgst.
    if (id == AlgorithmId::Ed25519)
        return "openssl pkeyutl -verify -pubin -inkey " + public_pem + " -rawin -in " + message + " -sigfile " +
               signature;
    // The digest has to be the one sign uses for that algorithm. Key size alone doesn't settle it:
    // Rsa3072 takes SHA-384, but Rsa3072Pss and Rsa4096 fall through to SHA-256.
    const char* digest = id == AlgorithmId::EcdsaP384 || id == AlgorithmId::Rsa3072 ? "-sha384"
                         : id == AlgorithmId::EcdsaP521                            ? "-sha512"
                                                                                   : "-sha256";
    std::string command = std::string("openssl dgst ") + digest + " -verify " + public_pem + " -signature " + signature;
    // Without the padding option dgst would check PKCS#1 v1.5. The salt length of 32 equals the
    // SHA-256 output size, and MGF1 uses the same hash.
    if (is_rsa_pss(id))
        command += " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256";
    return command + " " + message;
}

const AlgorithmId kClassical[] = {
    AlgorithmId::Ed25519, AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384,  AlgorithmId::EcdsaP521,
    AlgorithmId::Rsa2048, AlgorithmId::Rsa3072,   AlgorithmId::Rsa4096,    AlgorithmId::Rsa3072Pss,
    AlgorithmId::Rsa4096Pss,
};

class ClassicalPeerTest : public ::testing::TestWithParam<AlgorithmId> {};

// Signs once and lets OpenSSL judge the result, then has it derive the public key from both
// private key encodings. Our own verify is not involved, so an error shared by sign and verify
// would still show.
TEST_P(ClassicalPeerTest, OpensslVerifiesOurSignaturesAndReadsOurKeys) {
    const AlgorithmId id = GetParam();
    const KeyPair& key = shared_key(id);
    ScratchDir dir;
    const std::string public_pem = key.public_key_pem().value();
    dir.write("public.pem", public_pem);
    dir.write("private.pem", key.private_key_pem().value().view());
    dir.write("message", kMessage);
    dir.write("signature", key.sign(kMessage).value());
    dir.write("tampered", base::to_bytes("certificate signing request info, as the CA signs it!"));

    auto good = run_command(openssl_verify_command(id, dir.path("public.pem"), dir.path("message"), dir.path("signature")));
    EXPECT_EQ(good.status, 0) << good.output;
    auto bad = run_command(openssl_verify_command(id, dir.path("public.pem"), dir.path("tampered"), dir.path("signature")));
    // A malformed command would fail too, but the same command line has just been checked on the
    // untouched message, so the failure should come from the added character.
    EXPECT_NE(bad.status, 0) << bad.output;

    // OpenSSL reads our PKCS#8 and derives the very public key we publish.
    auto derived = run_command("openssl pkey -in " + dir.path("private.pem") + " -pubout");
    EXPECT_EQ(derived.status, 0) << derived.output;
    // Compared as text, so the PEM line length and line endings have to match OpenSSL's as well as
    // the key. Standard error is merged into the output, so a warning would also break the match.
    EXPECT_EQ(derived.output, public_pem);
    // And our DER form is the same PKCS#8.
    dir.write("private.der", key.private_key_der().value().view());
    auto from_der = run_command("openssl pkey -inform DER -in " + dir.path("private.der") + " -pubout");
    EXPECT_EQ(from_der.output, public_pem);
}

INSTANTIATE_TEST_SUITE_P(Classical, ClassicalPeerTest, ::testing::ValuesIn(kClassical),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

// The opposite direction: OpenSSL makes the key, from_pem loads it, and OpenSSL then supplies the
// expected public key and checks a signature.
TEST(ClassicalPeerTest, KeysMadeByOpensslLoadAndSign) {
    struct Case {
        AlgorithmId id;
        const char* make;  // writes key.pem
    };
    const Case cases[] = {
        {AlgorithmId::EcdsaP256, "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem"},
        {AlgorithmId::EcdsaP384, "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out key.pem"},
        {AlgorithmId::Ed25519, "openssl genpkey -algorithm ED25519 -out key.pem"},
        {AlgorithmId::Rsa2048, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"},
        // RSA-2048 loads RSA keys of any size (older configurations name every RSA key so).
        {AlgorithmId::Rsa2048, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out key.pem"},
        // A general RSA key also makes PSS signatures.
        {AlgorithmId::Rsa3072Pss, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out key.pem"},
        // The older per-algorithm forms, "EC PRIVATE KEY" and "RSA PRIVATE KEY".
        {AlgorithmId::EcdsaP521,
         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out k.pem && "
         "openssl ec -in k.pem -out key.pem"},
        {AlgorithmId::Rsa2048,
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem && "
         "openssl rsa -traditional -in k.pem -out key.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        ScratchDir dir;
        // The make commands use bare file names, so the shell first moves into the scratch
        // directory; && keeps them from writing elsewhere if that fails.
        auto made = run_command("cd " + dir.path("") + " && " + c.make);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string pem = dir.read_text("key.pem");
        auto key = KeyPair::from_pem(c.id, pem);
        // Forty characters cover the BEGIN line, 31 characters for "RSA PRIVATE KEY", which shows
        // the form that failed without printing the whole key.
        ASSERT_TRUE(key) << key.error().to_string() << "\n" << pem.substr(0, 40);
        auto public_pem = run_command("openssl pkey -in " + dir.path("key.pem") + " -pubout");
        EXPECT_EQ((*key)->public_key_pem().value(), public_pem.output);

        dir.write("public.pem", public_pem.output);
        dir.write("message", kMessage);
        dir.write("signature", (*key)->sign(kMessage).value());
        // Uses the public key OpenSSL derived, not ours. The digest follows the requested
        // identifier, not the key size: the 3072-bit key loaded as Rsa2048 is checked with
        // SHA-256, where Rsa3072 would mean SHA-384.
        auto verified =
            run_command(openssl_verify_command(c.id, dir.path("public.pem"), dir.path("message"), dir.path("signature")));
        EXPECT_EQ(verified.status, 0) << verified.output;
    }
}

TEST(CompositePeerTest, OpensslVerifiesTheEcdsaHalf) {
    for (AlgorithmId id : {AlgorithmId::MlDsa44EcdsaP256, AlgorithmId::MlDsa87EcdsaP384}) {
        SCOPED_TRACE(variant_name(id));
        const KeyPair& key = shared_key(id);
        auto parts = parse_der_sequence(key.sign(kMessage).value()).value();
        // The ECDSA half's key is the PKCS#8 after the ML-DSA seed in the private key.
        auto private_der = key.private_key_der().value();
        ScratchDir dir;
        // Skips the 4-byte length and the 32-byte ML-DSA seed, 36 bytes in all. The offset holds
        // only while the key is stored as its seed, not in the expanded form.
        dir.write("ecdsa.der", private_der.view().subspan(36));
        dir.write("message", kMessage);
        dir.write("signature", parts.ecdsa);
        // The curve also settles the digest in openssl_verify_command: SHA-256 for P-256, SHA-384
        // for P-384. The choice covers just the two composites in this loop.
        const AlgorithmId ecdsa = id == AlgorithmId::MlDsa44EcdsaP256 ? AlgorithmId::EcdsaP256 : AlgorithmId::EcdsaP384;
        auto public_pem = run_command("openssl pkey -inform DER -in " + dir.path("ecdsa.der") + " -pubout -out " +
                                      dir.path("ecdsa.pem"));
        ASSERT_EQ(public_pem.status, 0) << public_pem.output;
        auto verified =
            run_command(openssl_verify_command(ecdsa, dir.path("ecdsa.pem"), dir.path("message"), dir.path("signature")));
        EXPECT_EQ(verified.status, 0) << verified.output;
    }
}

// Runs one batch through the oracle script; one result per operation.
std::vector<json> run_oracle(const std::vector<json>& ops) {
    ScratchDir dir;
    const std::string request = dir.write("request.json", json{{"ops", ops}}.dump());
    auto reply = run_command(std::string("node ") + DRELM_SOURCE_DIR + "/tests/oracle/keypair_oracle.mjs < " + request);
    EXPECT_EQ(reply.status, 0) << reply.output.substr(0, 400);
    // With exceptions turned off, output that isn't JSON comes back as a discarded value, which
    // the next check tests before it looks for members.
    const json parsed = json::parse(reply.output, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("results") || parsed["results"].size() != ops.size()) {
        ADD_FAILURE() << "unexpected oracle output: " << reply.output.substr(0, 400);
        // The failure is already recorded. One empty object per operation keeps the caller's index
        // in range, and each then fails its own comparison.
        return std::vector<json>(ops.size(), json::object());
    }
    return parsed["results"].get<std::vector<json>>();
}

TEST(PostQuantumPeerTest, OracleAcceptsOurSignaturesAndSeeds) {
    struct Check {
        std::string what;
        bool expect_ok;
    };
    // ops and checks run in parallel: entry i of one describes entry i of the other, so a push to
    // ops needs a matching push to checks.
    std::vector<json> ops;
    std::vector<Check> checks;
    const AlgorithmId plain[] = {AlgorithmId::MlDsa44,         AlgorithmId::MlDsa65,         AlgorithmId::MlDsa87,
                                 AlgorithmId::SlhDsaSha2_128s, AlgorithmId::SlhDsaSha2_192s, AlgorithmId::SlhDsaSha2_256s};
    base::Bytes tampered = kMessage;
    // Flips the top bit of the first byte, 'c' 0x63 to 0xe3. The length stays the same, and hex
    // encoding carries the non-ASCII byte through JSON.
    tampered[0] ^= 0x80;
    for (AlgorithmId id : plain) {
        const KeyPair& key = shared_key(id);
        const std::string name(display_name(id));
        const auto signature = key.sign(kMessage).value();
        const std::string pk = base::hex_encode(key.public_key_der().value());
        ops.push_back({{"op", "verify"}, {"alg", name}, {"pk", pk}, {"msg", base::hex_encode(kMessage)},
                       {"sig", base::hex_encode(signature)}});
        checks.push_back({name + " signature", true});
        ops.push_back({{"op", "verify"}, {"alg", name}, {"pk", pk}, {"msg", base::hex_encode(tampered)},
                       {"sig", base::hex_encode(signature)}});
        checks.push_back({name + " signature over another message", false});
        if (is_ml_dsa(id)) {
            // For these keys the private form is the 32-byte seed. The oracle derives a key from
            // it and the loop below compares public keys, so expect_ok is not read for this
            // operation.
            ops.push_back({{"op", "keygen"}, {"alg", name}, {"seed", base::hex_encode(key.private_key_der().value().view())}});
            checks.push_back({name + " seed", true});
        }
    }
    // The ML-DSA half of a composite is a plain ML-DSA signature over the same message.
    for (AlgorithmId id : {AlgorithmId::MlDsa65EcdsaP256, AlgorithmId::MlDsa87EcdsaP384}) {
        const KeyPair& key = shared_key(id);
        auto parts = parse_der_sequence(key.sign(kMessage).value()).value();
        auto bits = key.public_key_der().value();
        // Raw key sizes of ML-DSA-87 and ML-DSA-65, the two used in this loop. The ECDSA key
        // follows directly, so the size also marks where the slice ends: at byte 28 + 1952 = 1980
        // for ML-DSA-65.
        const std::size_t ml_size = id == AlgorithmId::MlDsa87EcdsaP384 ? 2592 : 1952;
        // SPKI header: 30 82 xx xx, 30 0d <oid>, 03 82 xx xx 00, 30 82 xx xx: 4 + 15 + 5 + 4 bytes.
        const base::ByteView ml_key = base::ByteView(bits).subspan(28, ml_size);
        ops.push_back({{"op", "verify"},
                       {"alg", id == AlgorithmId::MlDsa87EcdsaP384 ? "ML-DSA-87" : "ML-DSA-65"},
                       {"pk", base::hex_encode(ml_key)},
                       {"msg", base::hex_encode(kMessage)},
                       {"sig", base::hex_encode(parts.ml_dsa)}});
        checks.push_back({std::string(display_name(id)) + " ML-DSA half", true});
    }

    const auto results = run_oracle(ops);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(checks[i].what);
        const json& r = results[i];
        // An error reply is not a verdict, so it stops the test even where a rejected signature is
        // expected.
        ASSERT_FALSE(r.contains("error")) << r.dump();
        if (ops[i]["op"] == "keygen") {
            // Keygen operations come only from the loop over plain, so the search by display name
            // finds its algorithm there.
            const std::string ours = base::hex_encode(shared_key(*std::find_if(std::begin(plain), std::end(plain), [&](AlgorithmId a) {
                                                           return display_name(a) == ops[i]["alg"].get<std::string>();
                                                       })).public_key_der().value());
            EXPECT_EQ(r.value("pk", ""), ours);
        } else {
            // The fallback is the opposite of what is expected, so a reply without "ok" fails in
            // either case: with false expected, the fallback is true.
            EXPECT_EQ(r.value("ok", !checks[i].expect_ok), checks[i].expect_ok);
        }
    }
}

}  // namespace
}  // namespace drelm::core::algo
