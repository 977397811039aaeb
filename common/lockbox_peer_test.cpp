// The lockbox format checked against an independent implementation: Python's `cryptography`
// (AES-GCM) and `argon2` packages, reading what we write and writing what we read.

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/lockbox.hpp"
#include "common/passphrase_encryption.hpp"

namespace drelm::common {
namespace {

// Debian's interpreter, where python3-cryptography and python3-argon2 are installed (another
// python3 earlier on PATH may lack them).
constexpr const char* kPython = "/usr/bin/python3";
const std::string kPeer = std::string(DRELM_SOURCE_DIR) + "/common/testdata/lockbox_peer.py";

using base::testing::shell_quote;

// Runs the peer and parses its JSON answer; fails the test when it does not succeed.
nlohmann::json run_peer(const std::vector<std::string>& args) {
    std::string command = kPython;
    command.append(" ").append(shell_quote(kPeer));
    for (const auto& a : args) command.append(" ").append(shell_quote(a));
    const auto run = base::testing::run_command(command);
    if (!run.ok()) {
        ADD_FAILURE() << command << " failed:\n" << run.output;
        return {};
    }
    return nlohmann::json::parse(run.output);
}

bool peer_available() {
    const std::string probe = std::string(kPython) + " -c 'import argon2, cryptography' >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

class LockboxPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer_available()) GTEST_SKIP() << kPython << " with python3-argon2 and python3-cryptography is not installed";
    }
    base::testing::ScratchDir dir{"drelm-lockbox-peer"};
    std::filesystem::path path = dir / "keystore.db";
};

TEST_F(LockboxPeerTest, KeyDerivationMatches) {
    std::array<std::uint8_t, kPassphraseSaltSize> salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0xa0 + i);
    const std::string passphrase = "pässphrase with UTF-8 ";
    auto ours = derive_key_from_passphrase(passphrase, salt);
    ASSERT_TRUE(ours.has_value());
    const auto theirs = run_peer({"derive", passphrase, base::hex_encode(salt)});
    EXPECT_EQ(base::hex_encode(ours->view()), theirs.value("key", ""));
}

TEST_F(LockboxPeerTest, PeerOpensWhatWeSealAndWeOpenWhatItSeals) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ+key+material\n-----END PRIVATE KEY-----\n";
    {
        auto box = Lockbox::open(path, "operator passphrase");
        ASSERT_TRUE(box.has_value());
        ASSERT_TRUE(box->store_key("issuing-ca", base::as_bytes(pem), "ecdsa-p384", "Issuing CA key").has_value());
    }
    const auto read = run_peer({"read", path.string(), "operator passphrase", "issuing-ca"});
    EXPECT_EQ(read.value("journal_mode", ""), "wal");
    EXPECT_EQ(read["columns"], nlohmann::json::parse(R"json([
        ["name", "TEXT", 1, null], ["encrypted_data", "BLOB", 1, null], ["algorithm", "TEXT", 0, null],
        ["created_at", "TEXT", 1, "datetime('now')"], ["description", "TEXT", 0, null]])json"));
    EXPECT_EQ(read.value("value", ""), base::hex_encode(base::as_bytes(pem)));
    EXPECT_EQ(read.value("sentinel", "").size(), 2u * 17u);

    const std::string secret = "windows service password";
    run_peer({"write", path.string(), "operator passphrase", "windows-ca-password", base::hex_encode(base::as_bytes(secret))});
    auto box = Lockbox::open(path, "operator passphrase");
    ASSERT_TRUE(box.has_value());
    auto value = box->get_key("windows-ca-password");
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(base::as_text(value->view()), secret);
}

}  // namespace
}  // namespace drelm::common
