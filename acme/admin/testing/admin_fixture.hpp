#pragma once
// Test-only: an engine state over in-memory stores with the admin settings beside it, clocks the
// test sets, certificates made by the openssl command (hostile names included), and a way to run
// a handler to its end.

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "acme/admin/admin_context.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::admin::testing {

using engine::testing::run;

// 2023-11-14T22:13:20Z
inline constexpr std::uint64_t kNow = 1'700'000'000;

inline http::SessionKey test_session_key() {
    http::SessionKey::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
    return http::SessionKey(bytes);
}

struct TestCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A self-signed P-256 certificate from the openssl command, valid for `days` from now, one per
// (subject, SAN, days) for the whole run. `subject` is openssl's "/CN=..." form, read as UTF-8.
inline const TestCertificate& openssl_certificate(const std::string& subject, const std::string& san = "DNS:a.example",
                                                  int days = 30) {
    static std::map<std::string, TestCertificate> made;
    const std::string key = subject + "\n" + san + "\n" + std::to_string(days);
    auto found = made.find(key);
    if (found != made.end()) return found->second;
    base::testing::ScratchDir dir("drelm-admin-cert");
    const auto result = base::testing::run_command(
        "openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir.path("k.pem") +
        " -out " + dir.path("c.pem") + " -subj " + base::testing::shell_quote(subject) + " -addext " +
        base::testing::shell_quote("subjectAltName=" + san) + " -days " + std::to_string(days));
    EXPECT_TRUE(result.ok()) << result.output;
    return made.emplace(key, TestCertificate{dir.read_text("c.pem"), dir.read_text("k.pem")}).first->second;
}

class AdminFixture : public ::testing::Test {
protected:
    AdminContext context() {
        return AdminContext{.engine = engine_,
                            .auth = auth_,
                            .tls_enabled = tls_enabled_,
                            .lockbox_encrypted = false,
                            .unix_now = [this] { return unix_now_; },
                            .now = [this] { return base::UtcTime::from_unix(static_cast<std::int64_t>(unix_now_)); }};
    }

    static nlohmann::json body_of(const http::Response& reply) {
        EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/json");
        return nlohmann::json::parse(reply.body);
    }

    engine::EngineState engine_;
    http::AdminAuthSettings auth_{std::nullopt, std::nullopt, test_session_key()};
    bool tls_enabled_ = false;
    std::uint64_t unix_now_ = kNow;
};

}  // namespace drelm::acme::admin::testing
