// The lockbox format checked against an independent implementation: Python's `cryptography`
// (AES-GCM) and `argon2` packages, reading what we write and writing what we read.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "common/lockbox.hpp"
#include "common/passphrase_encryption.hpp"
#include "common/testing/temp_dir.hpp"

namespace drelm::common {
namespace {

// Debian's interpreter, where python3-cryptography and python3-argon2 are installed (another
// python3 earlier on PATH may lack them).
constexpr const char* kPython = "/usr/bin/python3";
const std::string kPeer = std::string(DRELM_SOURCE_DIR) + "/common/testdata/lockbox_peer.py";

// Single-quoted for the shell.
std::string quote(const std::string& arg) {
    std::string out;
    out.reserve(arg.size() + 2);
    out.push_back('\'');
    for (char c : arg) {
        if (c == '\'') out.append("'\\''");
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Runs the peer and parses its JSON answer; fails the test when it does not succeed.
nlohmann::json run_peer(const std::vector<std::string>& args) {
    std::string command = kPython;
    command.append(" ").append(quote(kPeer));
    for (const auto& a : args) command.append(" ").append(quote(a));
    command.append(" 2>&1");
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << command << " failed:\n" << output;
        return {};
    }
    return nlohmann::json::parse(output);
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
    testing::TempDir dir{"drelm-lockbox-peer"};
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
