#pragma once
// Test helpers of the certificate and CRL tests: the post-quantum oracle, on top of the key-pair
// tests' scratch directories, command runner and shared keys.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "core/algo/key_pair_test_support.hpp"

namespace drelm::core::cert::testing {

using algo::testing::flip_bit;
using algo::testing::run_command;
using algo::testing::ScratchDir;
using algo::testing::shared_key;

// One signed structure and the SubjectPublicKeyInfo of the key that signed it.
struct OracleCheck {
    base::Bytes der;
    base::Bytes spki;
};

struct OracleAnswer {
    bool ok = false;
    std::string error;  // set when the oracle could not evaluate the structure
};

// Asks the independent post-quantum implementation whether each signature verifies over the
// exact TBS bytes of its structure.
inline std::vector<OracleAnswer> oracle_verify(const std::vector<OracleCheck>& checks) {
    nlohmann::json request;
    request["checks"] = nlohmann::json::array();
    for (const auto& c : checks)
        request["checks"].push_back({{"der", base::hex_encode(c.der)}, {"spki", base::hex_encode(c.spki)}});
    ScratchDir dir;
    const std::string request_file = dir.write("request.json", request.dump());
    const std::string oracle_dir = std::string(DRELM_SOURCE_DIR) + "/tests/oracle";
    auto result = run_command("cd '" + oracle_dir + "' && node cert_oracle.mjs < '" + request_file + "'");
    std::vector<OracleAnswer> answers;
    auto reply = nlohmann::json::parse(result.output, nullptr, false);
    if (reply.is_discarded() || !reply.contains("results")) {
        answers.assign(checks.size(), OracleAnswer{false, "oracle failed: " + result.output});
        return answers;
    }
    for (const auto& r : reply["results"]) {
        OracleAnswer a;
        if (r.contains("error"))
            a.error = r["error"].get<std::string>();
        else
            a.ok = r["ok"].get<bool>();
        answers.push_back(a);
    }
    return answers;
}

}  // namespace drelm::core::cert::testing
