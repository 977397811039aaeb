// The CRL command in process, for what the black-box tests cannot reach easily: CAs that only
// this system's own builder makes (ML-DSA), whose CRLs an independent verifier checks, and the
// lockbox as the key's source.
#include "acme/cli/crl_command.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/testing/scoped_env.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/lockbox.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::acme::cli {
namespace {

namespace fs = std::filesystem;
using base::testing::ScratchDir;
using core::algo::AlgorithmId;

// Used both to create the lockbox and as the environment value that opens it, so the two have to
// stay equal for the lockbox cases to succeed.
constexpr const char* kPassphrase = "crl command passphrase";

using base::testing::ScopedEnv;

// What one run returned, together with the full text it printed on each of its two streams.
struct CommandRun {
    base::Result<CrlUpdateOutcome, DispatchError> result;
    std::string out;
    std::string err;
};

// Returns everything written to the stream and closes it, so a stream can be drained once only.
// The rewind is needed because the command leaves the position at the end, where a read would find
// nothing.
std::string drain(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Temporary files stand in for the two standard streams. The command has finished before either is
// drained, so both texts are complete.
CommandRun run_on(const fs::path& state_dir) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto result = regenerate_crl(state_dir, out, err);
    return CommandRun{std::move(result), drain(out), drain(err)};
}

// The setup wizard may make any CA the system supports; the CRL command must then serve it.
core::cert::CaCreated make_root(AlgorithmId algorithm) {
    // This switch is global. It is on only while the CA is made and goes off again before the
    // result is checked, so the command under test runs with it off.
    core::algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    auto made = core::cert::init_root(core::cert::CaParams::root("CRL Command Test Root", algorithm));
    core::algo::ALLOW_NON_FIPS_ALGORITHMS = false;
    if (!made) {
        // The function returns a value, so the ASSERT macros, which return nothing, cannot be used
        // here. Without a CA no test can go on, hence the abort.
        ADD_FAILURE() << "init_root: " << made.error().to_string();
        std::abort();
    }
    return std::move(made).value();
}

// Creates the lockbox on first use, since the scratch directory starts without one. A failed
// ASSERT leaves only this helper: the calling test is marked failed but continues.
void store_in_lockbox(const fs::path& state_dir, std::string_view name, std::string_view pem) {
    auto lockbox = common::Lockbox::open(state_dir / "keystore.db", kPassphrase);
    ASSERT_TRUE(lockbox);
    ASSERT_TRUE(lockbox->store_key(name, base::as_bytes(pem), std::nullopt, "CA key"));
}

// Each algorithm gets its own scratch directory, so the counter starts afresh and both passes
// expect CRL number 1. No ca/root.key is written, which leaves the lockbox as the only possible
// source of the key.
TEST(RegenerateCrl, SignsWithAnMlDsaKeyFromTheLockboxThatAnIndependentVerifierAccepts) {
    for (AlgorithmId algorithm : {AlgorithmId::MlDsa65, AlgorithmId::MlDsa65EcdsaP256}) {
        ScratchDir state;
        const auto ca = make_root(algorithm);
        state.write("ca/root.crt", ca.certificate_pem);
        store_in_lockbox(state.path(), "root-ca", ca.private_key_pem.view());
        // Set inside the loop because a run takes the passphrase out of the environment; the
        // second pass would otherwise find none.
        ScopedEnv passphrase("DRELM_LOCKBOX_PASSPHRASE", kPassphrase);

        const CommandRun run = run_on(state.path());
        ASSERT_TRUE(run.result) << run.result.error().to_string();
        EXPECT_NE(run.out.find("Loaded CA from encrypted lockbox\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("CRL #1 generated successfully\n"), std::string::npos) << run.out;
        EXPECT_EQ(state.read_text("ca/crl-number"), "1");

        // The verifier is given the public key from the certificate, not from the key pair, so a
        // CRL signed with a key that does not belong to the certificate fails.
        const auto certificate = core::cert::decode_certificate_der(ca.certificate_der);
        ASSERT_TRUE(certificate);
        const auto answers = core::cert::testing::oracle_verify({{state.read("ca/crl.der"), certificate->spki_der}});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].ok) << answers[0].error;
    }
}

TEST(RegenerateCrl, ChoosesTheKeySourceLikeEveryCaLoader) {
    const auto ca = make_root(AlgorithmId::EcdsaP256);
    const std::string key_pem(ca.private_key_pem.view());
    struct Case {
        const char* name;
        const char* passphrase;  // DRELM_LOCKBOX_PASSPHRASE
        bool lockbox_key;        // the lockbox holds "root-ca"
        bool key_file;           // ca/root.key exists
        std::string expected;    // a line of the report, or the error
        bool fails;
    };
    // The fourth case has a usable key file and still must fail: a lockbox that cannot be opened
    // is an error, while one that merely lacks the key lets the file be used.
    const std::vector<Case> cases = {
        {"lockbox first", kPassphrase, true, true, "Loaded CA from encrypted lockbox\n", false},
        {"no passphrase: the file", nullptr, true, true, "Loaded CA from file-based keys\n", false},
        {"key not in the lockbox: the file", kPassphrase, false, true, "Loaded CA from file-based keys\n", false},
        {"wrong passphrase never falls back", "wrong", true, true, "Failed to open lockbox: Wrong passphrase", true},
        {"neither", nullptr, true, false, "CA key not found (no lockbox passphrase and no key file at ", true},
    };
    for (const Case& c : cases) {
        ScratchDir state;
        state.write("ca/root.crt", ca.certificate_pem);
        if (c.key_file) state.write("ca/root.key", key_pem);
        if (c.lockbox_key) store_in_lockbox(state.path(), "root-ca", key_pem);
        ScopedEnv passphrase("DRELM_LOCKBOX_PASSPHRASE", c.passphrase);
        // Cleared for every case, so that a value inherited from the shell running the tests
        // cannot change which source is chosen.
        ScopedEnv older("DRELM_KEYSTORE_PASSPHRASE", nullptr);

        const CommandRun run = run_on(state.path());
        if (c.fails) {
            ASSERT_FALSE(run.result) << c.name;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // check. The last case needs it, as its message goes on with the path of the scratch
            // directory.
            EXPECT_EQ(run.result.error().to_string().rfind(c.expected, 0), 0u) << c.name << ": " << run.result.error().to_string();
            EXPECT_FALSE(fs::exists(state / "ca/crl-number")) << c.name << ": a failed run takes no number";
        } else {
            ASSERT_TRUE(run.result) << c.name << ": " << run.result.error().to_string();
            EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.name << ": " << run.out;
        }
    }
}

}  // namespace
}  // namespace drelm::acme::cli
