#pragma once
// Test-only: what the publication and CRL tests share: a small CA hierarchy made once, a state
// directory laid out as the setup wizard leaves it, an external signer standing in for an outside
// CA, running a handler's coroutine to its end, and reading a reply's PKCS#7 bundle back through
// openssl.

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/cert/authority.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::endpoints::testing {

using base::testing::run_command;
using base::testing::ScratchDir;

// A root CA and an issuing CA under it, made once for the test run.
struct Hierarchy {
    core::cert::CaCreated root;
    core::cert::CaCreated issuing;
};
inline Hierarchy& hierarchy() {
    static Hierarchy made = [] {
        auto root = core::cert::init_root(core::cert::CaParams::root("Publication Test Root", core::algo::AlgorithmId::EcdsaP256));
        if (!root) throw std::runtime_error(root.error().to_string());
        auto issuing = core::cert::init_intermediate(
            core::cert::CaParams::intermediate("Publication Test Issuing", core::algo::AlgorithmId::EcdsaP256), root->authority);
        if (!issuing) throw std::runtime_error(issuing.error().to_string());
        return Hierarchy{std::move(root).value(), std::move(issuing).value()};
    }();
    return made;
}

// Writes `text` to `name` inside `dir`, making the folders on the way.
inline void put(const ScratchDir& dir, const std::string& name, std::string_view text) {
    std::filesystem::create_directories((dir / name).parent_path());
    dir.write(name, text);
}

// Stands in for an outside CA: only its cached certificate is read by these endpoints.
class CachedPemSigner final : public signer::ExternalSigner {
public:
    explicit CachedPemSigner(std::string pem) : pem_(std::move(pem)) {}
    boost::asio::awaitable<base::Result<signer::SignedCertificate, signer::SignerError>> sign(
        std::string, std::vector<std::string>) override {
        co_return base::Err(signer::SignerError::issuance_denied("not used by these tests"));
    }
    std::string ca_certificate_pem() const override { return pem_; }
    boost::asio::awaitable<base::Result<void, signer::SignerError>> health_check() override {
        co_return base::Result<void, signer::SignerError>();
    }
    std::string_view name() const override { return "Stand-in CA"; }

private:
    std::string pem_;
};

// Runs a handler's coroutine to its end on a context of its own.
inline http::Response run(boost::asio::awaitable<http::Response> handler) {
    boost::asio::io_context context;
    std::optional<http::Response> reply;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { reply.emplace(co_await std::move(handler)); },
        boost::asio::detached);
    context.run();
    return std::move(*reply);
}

inline std::string content_type(const http::Response& reply) {
    return std::string(reply.headers.get("content-type").value_or(""));
}

// The certificates of a certs-only PKCS#7 body as `openssl pkcs7 -print_certs` reads them, in
// order; a bundle openssl refuses fails the test.
inline std::vector<base::Bytes> bundle_certificates(const std::string& body) {
    ScratchDir dir;
    const std::string file = dir.write("bundle.p7c", body);
    const auto printed = run_command("openssl pkcs7 -inform DER -print_certs -in " + file);
    EXPECT_TRUE(printed.ok()) << printed.output;
    std::vector<base::Bytes> out;
    if (printed.output.find("-----BEGIN") == std::string::npos) return out;
    auto blocks = core::der::pem_decode_all(printed.output);
    EXPECT_TRUE(blocks.has_value());
    if (blocks)
        for (auto& block : *blocks) out.push_back(std::move(block.der));
    return out;
}

}  // namespace drelm::acme::endpoints::testing
