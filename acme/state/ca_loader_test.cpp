#include "acme/state/ca_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "acme/state/serial_counter.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/result_matchers.hpp"
#include "base/secret.hpp"
#include "common/lockbox.hpp"
#include "core/cert/authority.hpp"
#include "core/der/pem.hpp"
#include "core/der/writer.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using core::algo::AlgorithmId;
using core::cert::CaKind;
using base::testing::HasKind;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::server::issuance";
constexpr std::string_view kPassphrase = "correct horse battery";

// A root CA made once for all tests: its certificate and key PEM.
struct TestCa {
    std::string certificate_pem;
    std::string key_pem;
    base::Bytes certificate_der;
    base::SecretBytes key_der;
};
const TestCa& test_ca() {
    static const TestCa ca = [] {
        auto made = core::cert::init_root(core::cert::CaParams::root("Loader Test Root", AlgorithmId::EcdsaP256));
        if (!made) std::abort();
        TestCa out;
        out.certificate_pem = made->certificate_pem;
        out.key_pem = std::string(made->private_key_pem.view());
        out.certificate_der = made->certificate_der;
        out.key_der = base::SecretBytes(core::der::pem_decode(out.key_pem)->der);
        return out;
    }();
    return ca;
}

using base::testing::ScopedEnv;

void put_ca_files(const fs::path& dir, const std::string& stem, bool with_key = true) {
    testing::write_text(dir / (stem + ".crt"), test_ca().certificate_pem);
    if (with_key) testing::write_text(dir / (stem + ".key"), test_ca().key_pem);
}

// A certificate around a given SubjectPublicKeyInfo. Its signature is not valid; the loader only
// reads the key's algorithm.
base::Bytes certificate_with_spki(std::string_view key_oid, const std::optional<std::string>& curve,
                                  base::ByteView key_bits) {
    using core::der::Writer;
    const base::UtcTime now = base::UtcTime::now().floor_seconds();
    const auto name = [](Writer& w) {
        w.sequence([](Writer& w) {
            w.set([](Writer& w) { w.sequence([](Writer& w) { w.oid("2.5.4.3").utf8_string("synthetic"); }); });
        });
    };
    Writer w;
    w.sequence([&](Writer& w) {
        w.sequence([&](Writer& w) {
            w.explicit_tag(0, [](Writer& w) { w.integer(2); });
            w.integer(7);
            w.sequence([](Writer& w) { w.oid("1.2.840.10045.4.3.2"); });
            name(w);
            w.sequence([&](Writer& w) { w.utc_time(now).utc_time(now + std::chrono::hours(24)); });
            name(w);
            w.sequence([&](Writer& w) {
                w.sequence([&](Writer& w) {
                    w.oid(key_oid);
                    if (curve) w.oid(*curve);
                });
                w.bit_string(key_bits);
            });
        });
        w.sequence([](Writer& w) { w.oid("1.2.840.10045.4.3.2"); });
        w.bit_string(base::Bytes{0x30, 0x00});
    });
    return std::move(w).finish().value();
}

base::Bytes rsa_public_key(std::size_t modulus_bytes) {
    base::Bytes modulus(modulus_bytes, 0x5A);
    modulus[0] = 0xC1;
    core::der::Writer w;
    w.sequence([&](core::der::Writer& w) { w.integer_unsigned(modulus).integer(std::uint64_t{65537}); });
    return std::move(w).finish().value();
}

// An RSAPublicKey whose SEQUENCE length takes nine length octets (not DER), around a
// 383-byte modulus.
base::Bytes rsa_public_key_with_wide_sequence_length() {
    base::Bytes modulus(383, 0x5A);
    modulus[0] = 0xC1;
    const base::Bytes head = {0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x88, 0x02, 0x82, 0x01, 0x7F};
    const base::Bytes exponent = {0x02, 0x03, 0x01, 0x00, 0x01};
    base::Bytes key;
    for (const base::Bytes* part : std::initializer_list<const base::Bytes*>{&head, &modulus, &exponent})
        key.insert(key.end(), part->begin(), part->end());
    return key;
}

TEST(AlgorithmFromSpkiOid, MapsKeysOfEveryKindAndRefusesOthers) {
    const base::Bytes point(65, 0x04);
    struct Case {
        std::string oid;
        std::optional<std::string> curve;
        base::Bytes key;
        std::optional<AlgorithmId> expected;
        std::string error;
        StateError::Kind kind = StateError::Kind::Internal;
    };
    const Case cases[] = {
        {"2.16.840.1.101.3.4.3.18", {}, base::Bytes(1952, 1), AlgorithmId::MlDsa65, ""},
        {"2.16.840.1.101.3.4.3.24", {}, base::Bytes(64, 1), AlgorithmId::SlhDsaSha2_256s, ""},
        {"2.16.840.1.114027.80.8.1.2", {}, base::Bytes(40, 1), AlgorithmId::MlDsa65EcdsaP256, ""},
        {"1.3.101.112", {}, base::Bytes(32, 1), AlgorithmId::Ed25519, ""},
        {"1.2.840.10045.2.1", "1.2.840.10045.3.1.7", point, AlgorithmId::EcdsaP256, ""},
        {"1.2.840.10045.2.1", "1.3.132.0.34", base::Bytes(97, 4), AlgorithmId::EcdsaP384, ""},
        {"1.2.840.10045.2.1", "1.3.132.0.35", base::Bytes(133, 4), {}, "Unknown EC curve OID: 1.3.132.0.35",
         StateError::Kind::UnsupportedAlgorithm},
        {"1.2.840.10045.2.1", {}, point, {}, "EC key without curve parameters", StateError::Kind::InvalidCertificate},
        {"1.2.840.113549.1.1.1", {}, rsa_public_key(256), AlgorithmId::Rsa2048, ""},
        {"1.2.840.113549.1.1.1", {}, rsa_public_key(383), AlgorithmId::Rsa2048, ""},
        {"1.2.840.113549.1.1.1", {}, rsa_public_key(384), AlgorithmId::Rsa3072, ""},
        {"1.2.840.113549.1.1.1", {}, rsa_public_key(512), AlgorithmId::Rsa4096, ""},
        {"1.2.840.113549.1.1.10", {}, rsa_public_key(256), AlgorithmId::Rsa3072Pss, ""},
        {"1.2.840.113549.1.1.10", {}, rsa_public_key(512), AlgorithmId::Rsa4096Pss, ""},
        // RSA keys are read as RSAPublicKeys or not at all: no size is guessed from other bytes.
        {"1.2.840.113549.1.1.1", {}, base::Bytes(600, 0x11), {}, "RSA public key does not decode",
         StateError::Kind::InvalidCertificate},
        {"1.2.840.113549.1.1.1", {}, rsa_public_key_with_wide_sequence_length(), {}, "RSA public key does not decode",
         StateError::Kind::InvalidCertificate},
        {"1.2.840.10045.2.1", "1.3.132.0.10", point, {}, "Unknown EC curve OID: 1.3.132.0.10",
         StateError::Kind::UnsupportedAlgorithm},
        {"1.3.101.113", {}, base::Bytes(57, 1), {}, "Unknown public key algorithm OID: 1.3.101.113",
         StateError::Kind::UnsupportedAlgorithm},
    };
    for (const Case& c : cases) {
        const auto result = algorithm_from_spki_oid(certificate_with_spki(c.oid, c.curve, c.key));
        if (c.expected) {
            ASSERT_TRUE(result) << c.oid << ": " << result.error().to_string();
            EXPECT_EQ(*result, *c.expected) << c.oid << " " << c.key.size();
        } else {
            ASSERT_FALSE(result) << c.oid;
            EXPECT_EQ(result.error().to_string(), c.error);
            EXPECT_EQ(result.error().kind(), c.kind) << c.error;
        }
    }
    const auto garbage = algorithm_from_spki_oid(base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), StateError::Kind::InvalidCertificate);
    EXPECT_THAT(garbage.error().to_string(), StartsWith("Failed to parse certificate: "));
}

TEST(LoadCaFromStateDir, TakesTheFirstCompleteLayoutWithItsSerialCounter) {
    testing::ScratchDir state;
    put_ca_files(state / "ca", "issuing", false);  // no key: this layout does not count
    put_ca_files(state / "ca", "root");
    testing::write_text(state / "ca" / "config.json", R"({"type": "imported", "serial_counter": 42})");
    testing::LogCapture log;
    auto loaded = load_ca_from_state_dir(state.path(), "default");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->authority.kind(), CaKind::Intermediate);
    EXPECT_EQ(loaded->authority.serial_counter, 42u);
    EXPECT_EQ(loaded->certificate_der, test_ca().certificate_der);
    EXPECT_FALSE(loaded->authority.crl_url || loaded->authority.aia_base_url);
    // The key that was loaded is the certificate's.
    EXPECT_EQ(loaded->authority.key_pair().value()->public_key_der().value(), loaded->authority.certificate().spki_der);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Found top-level root CA in ca/ directory"));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded serial counter from config.json: 42"));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Detected CA algorithm: EcdsaP256"));
    EXPECT_TRUE(log.has(Level::Info, kTarget,
                        "Loading CA from files: cert=" + (state / "ca" / "root.crt").native() +
                            ", key=" + (state / "ca" / "root.key").native()));
}

TEST(LoadCaFromStateDir, OtherLayoutsAndTheirFailures) {
    {  // the CA-identifier directory
        testing::ScratchDir state;
        put_ca_files(state / "tenant", "ca");
        auto loaded = load_ca_from_state_dir(state.path(), "tenant");
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->authority.serial_counter, 1u);
    }
    {  // a tier directory whose key is missing
        testing::ScratchDir state;
        put_ca_files(state / "intermediate-a", "ca", false);
        auto loaded = load_ca_from_state_dir(state.path(), "default");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), StateError::Kind::Io);
        EXPECT_THAT(loaded.error().to_string(),
                    StartsWith("Failed to read CA private key from " +
                               (state / "intermediate-a" / "ca.key").native() + ": "));
    }
    {  // a root-* directory with the issuing pair
        testing::ScratchDir state;
        put_ca_files(state / "root-2024", "issuing");
        EXPECT_TRUE(load_ca_from_state_dir(state.path(), "default"));
    }
    {
        testing::ScratchDir state;
        auto loaded = load_ca_from_state_dir(state.path(), "acme");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), StateError::Kind::NotFound);
        EXPECT_EQ(loaded.error().to_string(),
                  "No CA found in state directory: " + state.path().native() +
                      ". Expected ca/issuing.crt, ca/root.crt, acme/ca.crt, or intermediate-*/root-* subdirectory");
    }
    {
        testing::ScratchDir state;
        testing::write_text(state / "ca" / "root.crt", "not a certificate");
        testing::write_text(state / "ca" / "root.key", test_ca().key_pem);
        EXPECT_THAT(load_ca_from_state_dir(state.path(), "default"),
                    AllOf(HasKind(StateError::Kind::InvalidCertificate), IsErrWithText(StartsWith("Invalid PEM: "))));
        testing::write_text(state / "ca" / "root.crt", test_ca().certificate_pem);
        testing::write_text(state / "ca" / "root.key", "-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n");
        EXPECT_THAT(load_ca_from_state_dir(state.path(), "default"),
                    AllOf(HasKind(StateError::Kind::InvalidKey), IsErrWithText(StartsWith("Invalid key PEM: "))));
    }
}

TEST(LoadCaFromStateDir, UnusableCounterFilesGiveOne) {
    struct Case {
        std::optional<std::string> config;
        Level level;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, Level::Info, "No config.json found, using serial counter 1"},
        {"{}", Level::Info, "Loaded serial counter from config.json: 1"},
        {R"({"serial_counter": -4})", Level::Info, "Loaded serial counter from config.json: 1"},
        {R"({"serial_counter": 2.5})", Level::Info, "Loaded serial counter from config.json: 1"},
        {R"("serial_counter")", Level::Info, "Loaded serial counter from config.json: 1"},
        {R"({"serial_counter": 0})", Level::Info, "Loaded serial counter from config.json: 0"},
        {"{nope", Level::Warn, "Failed to parse config.json: "},
        // Of a member named twice no reader may pick one: the file is not taken.
        {R"({"serial_counter": 5, "serial_counter": 50})", Level::Warn,
         "Failed to parse config.json: duplicate member name \"serial_counter\""},
    };
    for (const Case& c : cases) {
        testing::ScratchDir state;
        put_ca_files(state / "ca", "issuing");
        if (c.config) testing::write_text(state / "ca" / "config.json", *c.config);
        testing::LogCapture log;
        auto loaded = load_ca_from_state_dir(state.path(), "default");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->authority.serial_counter, c.message.ends_with(": 0") ? 0u : 1u);
        EXPECT_EQ(log.count_starting(c.level, kTarget, c.message), 1u) << c.message;
    }
}

// A state directory with the CA certificate under ca/ and a lockbox holding `key_value` as
// "root-ca" (nothing when empty).
void make_lockbox(const fs::path& state, std::optional<base::ByteView> key_value, std::string_view name = "root-ca") {
    auto lockbox = common::Lockbox::open(state / "keystore.db", kPassphrase);
    ASSERT_TRUE(lockbox);
    if (key_value) {
        ASSERT_TRUE(lockbox->store_key(name, *key_value, std::nullopt, "CA key"));
    }
}

TEST(LoadCaFromLockbox, LoadsTheStoredKeyWithTheSavedCounterFirst) {
    testing::ScratchDir state;
    testing::write_text(state / "ca" / "root.crt", test_ca().certificate_pem);
    make_lockbox(state.path(), base::as_bytes(test_ca().key_pem));
    testing::write_text(state / "ca" / "root-config.json", R"({"serial_counter": 7})");
    testing::write_text(state / "ca" / "config.json", R"({"serial_counter": 500})");

    testing::LogCapture log;
    auto loaded = load_ca_from_lockbox(state.path(), kPassphrase);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->authority.kind(), CaKind::Root);
    EXPECT_EQ((*loaded)->authority.serial_counter, 500u);
    EXPECT_EQ((*loaded)->authority.key_pair().value()->public_key_der().value(),
              (*loaded)->authority.certificate().spki_der);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded CA from encrypted lockbox (key: root-ca)"));

    // Without the saved counter the tier file's applies; without both, 1. A file naming the
    // counter twice holds none.
    testing::write_text(state / "ca" / "config.json", R"({"serial_counter": 500, "serial_counter": 600})");
    EXPECT_EQ((*load_ca_from_lockbox(state.path(), kPassphrase))->authority.serial_counter, 7u);
    fs::remove(state / "ca" / "config.json");
    EXPECT_EQ((*load_ca_from_lockbox(state.path(), kPassphrase))->authority.serial_counter, 7u);
    testing::write_text(state / "ca" / "root-config.json", R"({"serial_counter": 7, "serial_counter": 8})");
    EXPECT_EQ((*load_ca_from_lockbox(state.path(), kPassphrase))->authority.serial_counter, 1u);
    fs::remove(state / "ca" / "root-config.json");
    EXPECT_EQ((*load_ca_from_lockbox(state.path(), kPassphrase))->authority.serial_counter, 1u);
}

TEST(LoadCaFromLockbox, RawDerValueAndTheIssuingTierWithItsOwnKeyName) {
    testing::ScratchDir state;
    testing::write_text(state / "ca" / "issuing.crt", test_ca().certificate_pem);
    testing::write_text(state / "ca" / "root.crt", test_ca().certificate_pem);
    make_lockbox(state.path(), test_ca().key_der.view(), "issuing-ca");
    testing::write_text(state / "ca" / "issuing-config.json", R"({"serial_counter": 9})");
    auto loaded = load_ca_from_lockbox(state.path(), kPassphrase);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->authority.kind(), CaKind::Intermediate);
    EXPECT_EQ((*loaded)->authority.serial_counter, 9u);
    EXPECT_EQ((*loaded)->authority.key_pair().value()->public_key_der().value(),
              (*loaded)->authority.certificate().spki_der);

    // A value that starts like PEM must be a PEM block; an encrypted key is not one we can use.
    const std::string encrypted = "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n"
                                  "-----END EC PRIVATE KEY-----\n";
    for (const std::string& value : {std::string("-----not a PEM block"), encrypted}) {
        make_lockbox(state.path(), base::as_bytes(value), "issuing-ca");
        auto refused = load_ca_from_lockbox(state.path(), kPassphrase);
        ASSERT_FALSE(refused) << value;
        EXPECT_THAT(refused.error().to_string(),
                    StartsWith("Failed to parse key PEM from lockbox: "));
        EXPECT_EQ(refused.error().kind(), StateError::Kind::InvalidKey);
    }
}

TEST(LoadCaFromLockbox, NoCaWhenAnythingIsMissing) {
    ScopedEnv no_current("DRELM_LOCKBOX_PASSPHRASE", nullptr);
    ScopedEnv no_older("DRELM_KEYSTORE_PASSPHRASE", nullptr);
    testing::ScratchDir state;
    EXPECT_FALSE(*load_ca_from_lockbox(state.path(), kPassphrase));  // no keystore.db

    testing::write_text(state / "ca" / "issuing.crt", test_ca().certificate_pem);
    testing::write_text(state / "ca" / "root.crt", test_ca().certificate_pem);
    make_lockbox(state.path(), base::as_bytes(test_ca().key_pem), "root-ca");
    EXPECT_FALSE(*load_ca_from_lockbox(state.path(), std::nullopt));  // no passphrase anywhere
    EXPECT_FALSE(*load_ca_from_lockbox(state.path(), kPassphrase));   // issuing.crt asks for issuing-ca only

    // The deprecated variable is taken, and said to be.
    ScopedEnv older("DRELM_KEYSTORE_PASSPHRASE", std::string(kPassphrase).c_str());
    ScopedEnv empty_current("DRELM_LOCKBOX_PASSPHRASE", "");
    fs::remove(state / "ca" / "issuing.crt");
    testing::LogCapture log;
    auto loaded = load_ca_from_lockbox(state.path(), std::nullopt);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded);
    EXPECT_TRUE(log.has(Level::Info, kTarget,
                        "Using deprecated DRELM_KEYSTORE_PASSPHRASE — please migrate to DRELM_LOCKBOX_PASSPHRASE"));
}

TEST(LoadCaFromLockbox, AWrongPassphraseStopsTheLoadInsteadOfFallingBackToKeyFiles) {
    ScopedEnv current("DRELM_LOCKBOX_PASSPHRASE", "also wrong");
    testing::ScratchDir state;
    put_ca_files(state / "ca", "root");  // plaintext files a fallback could use
    make_lockbox(state.path(), base::as_bytes(test_ca().key_pem));

    auto loaded = load_ca_from_lockbox(state.path(), std::string_view("wrong"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), StateError::Kind::WrongPassphrase);
    EXPECT_EQ(loaded.error().to_string(), "Failed to open lockbox: Wrong passphrase");
    // An empty passphrase given by the caller is used as it is, not replaced from the environment.
    EXPECT_THAT(load_ca_from_lockbox(state.path(), std::string_view("")), HasKind(StateError::Kind::WrongPassphrase));

    auto local = load_local_ca(state.path(), "default", std::string_view("wrong"));
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().to_string(), "Failed to open lockbox: Wrong passphrase");
    EXPECT_EQ(local.error().kind(), StateError::Kind::WrongPassphrase);
}

TEST(LoadLocalCa, FallsBackToFilesWhenTheLockboxHasNoCaOrIsDamaged) {
    testing::ScratchDir state;
    put_ca_files(state / "ca", "root");
    make_lockbox(state.path(), std::nullopt);
    testing::LogCapture log;
    auto loaded = load_local_ca(state.path(), "default", kPassphrase);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Found top-level root CA in ca/ directory"));

    // A lockbox file that is not a database: WARN, then the files.
    testing::write_text(state / "keystore.db", std::string(4096, 'x'));
    log.clear();
    ASSERT_TRUE(load_local_ca(state.path(), "default", kPassphrase));
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to open lockbox: SQLite error: "), 1u);
}

// Issuance saves the advanced counter into the file the CA was loaded from, so that the next load
// starts from it whatever the layout; saved anywhere else, the counter would go back.
TEST(SerialCounterAcrossARestart, IsSavedWhereTheLoaderReadsIt) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> lay_out;
        std::string ca_id;  // empty: the CA comes from the lockbox
        fs::path counter_file;
    };
    std::vector<Case> cases;
    // Without ca/config.json, two tier folders each with a config.json: the CA and its counter
    // are those of the intermediate folder, whichever of the two the directory lists first.
    for (const char* suffix : {"a", "q", "2024", "x9"}) {
        cases.push_back({fmt::format("two tier folders ({})", suffix),
                         [suffix](const fs::path& state) {
                             for (const auto& [tier, counter] : {std::pair{"intermediate-", 10}, std::pair{"root-", 3}}) {
                                 const fs::path dir = state / (tier + std::string(suffix));
                                 put_ca_files(dir, "ca");
                                 testing::write_text(dir / "config.json", fmt::format(R"({{"serial_counter": {}}})", counter));
                             }
                         },
                         "default", fs::path("intermediate-" + std::string(suffix)) / "config.json"});
    }
    cases.push_back({"the CA-identifier folder beside a tier folder",
                     [](const fs::path& state) {
                         put_ca_files(state / "tenant", "ca");
                         testing::write_text(state / "tenant" / "config.json", R"({"serial_counter": 20})");
                         testing::write_text(state / "root-x" / "config.json", R"({"serial_counter": 2})");
                     },
                     "tenant", "tenant/config.json"});
    cases.push_back({"the ca/ folder",
                     [](const fs::path& state) {
                         put_ca_files(state / "ca", "root");
                         testing::write_text(state / "ca" / "config.json", R"({"serial_counter": 30})");
                         testing::write_text(state / "root-x" / "config.json", R"({"serial_counter": 2})");
                     },
                     "default", "ca/config.json"});
    cases.push_back({"a lockbox CA with its tier file only",
                     [](const fs::path& state) {
                         testing::write_text(state / "ca" / "issuing.crt", test_ca().certificate_pem);
                         make_lockbox(state, base::as_bytes(test_ca().key_pem), "issuing-ca");
                         testing::write_text(state / "ca" / "issuing-config.json", R"({"cn": "Issuing", "serial_counter": 9})");
                     },
                     "", "ca/issuing-config.json"});

    for (const Case& c : cases) {
        testing::ScratchDir state;
        c.lay_out(state.path());
        const auto load = [&]() -> base::Result<LoadedCa, StateError> {
            if (!c.ca_id.empty()) return load_ca_from_state_dir(state.path(), c.ca_id);
            auto loaded = DRELM_TRY(load_ca_from_lockbox(state.path(), kPassphrase));
            if (!loaded) return base::Err(StateError::not_found("no CA in the lockbox"));
            return std::move(*loaded);
        };
        auto loaded = load();
        ASSERT_THAT(loaded, IsOk()) << c.name;
        EXPECT_EQ(loaded->serial_counter_file, state / c.counter_file) << c.name;

        const std::uint64_t issued = loaded->authority.serial_counter + 5;
        ASSERT_THAT(persist_serial_counter(loaded->serial_counter_file, issued), IsOk()) << c.name;
        auto restarted = load();
        ASSERT_THAT(restarted, IsOk()) << c.name;
        EXPECT_EQ(restarted->authority.serial_counter, issued) << c.name;
    }
}

TEST(CrlEndpointHelpers, MapErrorsAndUnknownSubjects) {
    auto mapped = map_ca_load_error(base::Err(StateError::not_found("boom")));
    EXPECT_EQ(mapped.error(), "CA load error: Internal error: boom");
    EXPECT_EQ(ca_subject_or_unknown(base::Bytes{0x30, 0x00}).common_name, "Unknown");
    auto certificate = core::cert::decode_certificate_der(test_ca().certificate_der);
    EXPECT_EQ(ca_subject_or_unknown(certificate->subject_der).common_name, "Loader Test Root");
    auto key_error = map_signing_key_error(base::Result<int, core::algo::CoreError>(
        base::Err(core::algo::CoreError::invalid_key("no key"))));
    EXPECT_EQ(key_error.error(), "Failed to get signing key: Invalid key: no key");
}

}  // namespace
}  // namespace drelm::acme::state
