/*
 * Serves the CA certificate over HTTP in several encodings, and the terms page beside it.
 * Certificate replies start at load_ca_certificate_text; ca_form then stops at the stored text, at
 * the decoded DER or at a PKCS#7 bundle, each step building on the one before. The AIA handler
 * only maps names onto ca_form, so both sets of addresses give the same bodies and differ only in
 * the prefix of a load failure. The chain handler loads for itself, since it also needs the chain
 * text that ca_form leaves aside.
 */
#include "acme/endpoints/pki_publication.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "acme/endpoints/terms_page.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"
#include "base/utf8.hpp"
#include "core/cms/certs_only_pkcs7.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPem = "application/x-pem-file";
constexpr std::string_view kCertificate = "application/pkix-cert";
constexpr std::string_view kPkcs7 = "application/x-pkcs7-certificates";
constexpr std::string_view kDefaultCaName = "DRELM CA";

// Asks only whether stat succeeds, so a directory or a file without read permission counts as
// present and a dangling symlink as absent. load_ca_certificate_text relies on this to report an
// unreadable issuing.crt instead of passing on to root.crt.
bool has_status(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A whole file as UTF-8 text; the error is the bare fault.
base::Result<std::string, std::string> read_text(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text) return base::Err(text.error().detail);
    // A binary DER certificate stored in place of PEM typically begins 30 82, and 82 cannot follow
    // an ASCII byte in UTF-8, so it is refused here and not served as text.
    if (!base::is_valid_utf8(*text)) return base::Err(std::string("stream did not contain valid UTF-8"));
    return std::move(text).value();
}

base::Result<CaCertificateText, std::string> certificate_file(const fs::path& path, std::string_view name,
                                                             std::vector<std::string> chain = {}) {
    auto text = read_text(path);
    if (!text) return base::Err(fmt::format("Failed to read {}: {}", name, text.error()));
    return CaCertificateText{std::move(text).value(), std::move(chain)};
}

// Which form of the CA certificate a reply carries, and the text that precedes a load failure.
enum class Form { Pem, Der, Pkcs7 };

http::Response ca_form(const EndpointState& state, Form form, std::string_view not_found) {
    auto text = load_ca_certificate_text(state);
    if (!text) return http::Response::text(404, fmt::format("{}{}", not_found, text.error()));
    // Returns before any decoding, so a text without a usable PEM block still gets a 200 here
    // while the other two forms answer 500. Moving the text out is possible only because this
    // branch returns.
    if (form == Form::Pem) return http::Response::with_body(200, std::string(kPem), std::move(text->pem));

    auto block = core::der::pem_decode(text->pem);
    if (!block) return http::Response::text(500, "Failed to parse CA: " + block.error().to_string());
    if (form == Form::Der)
        return http::Response::with_body(200, std::string(kCertificate), std::string(base::as_text(block->der)));

    auto bundle = core::cms::build_certs_only_pkcs7({std::move(block->der)});
    if (!bundle) return http::Response::text(500, "Failed to build PKCS#7: " + bundle.error().to_string());
    return http::Response::with_body(200, std::string(kPkcs7), std::string(base::as_text(*bundle)));
}

constexpr std::string_view kCaNotFound = "CA certificate not found: ";
constexpr std::string_view kAiaNotFound = "CA not found: ";

// The CA's common name from a setup configuration file, when it holds one.
std::optional<std::string> ca_name_in(const fs::path& config) {
    // Each failure, from an unreadable file to {"cn":7}, becomes nullopt so that the caller's
    // default applies. The is_string test must come before get, which throws for a value of
    // another type.
    auto text = base::read_file(config);
    if (!text) return std::nullopt;
    auto document = base::parse_json_strict(*text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto cn = document->find("cn");
    if (cn == document->end() || !cn->is_string()) return std::nullopt;
    return cn->get<std::string>();
}

std::string terms_ca_name(const EndpointState& state) {
    const auto& state_dir = state.engine.settings.state_dir;
    if (!state_dir) return std::string(kDefaultCaName);
    const fs::path issuing = *state_dir / "ca" / "issuing-config.json";
    // Existence alone picks the file. An issuing configuration without a name leads to the default
    // name, not to the root's, so the terms do not name a different CA.
    const fs::path config = has_status(issuing) ? issuing : *state_dir / "ca" / "root-config.json";
    return ca_name_in(config).value_or(std::string(kDefaultCaName));
}

}  // namespace

base::Result<CaCertificateText, std::string> load_ca_certificate_text(const EndpointState& state) {
    if (const auto& signer = state.engine.signer) {
        std::string pem = signer->ca_certificate_pem();
        if (!pem.empty()) return CaCertificateText{std::move(pem), {}};
    }
    const auto& state_dir = state.engine.settings.state_dir;
    if (!state_dir) return base::Err(std::string("No state directory configured"));

    const fs::path ca = *state_dir / "ca";
    // The first certificate file that exists decides the result, even when reading it fails, so an
    // unreadable issuing.crt does not lead to the root being published in its place.
    if (has_status(ca / "issuing.crt")) {
        std::vector<std::string> chain;
        // When neither file exists this names root.crt, and the next test leaves the chain empty.
        // A read failure is dropped too, because the CA certificate can be served without its
        // chain.
        const fs::path chain_file = has_status(ca / "chain.crt") ? ca / "chain.crt" : ca / "root.crt";
        if (has_status(chain_file)) {
            if (auto text = read_text(chain_file)) chain.push_back(std::move(text).value());
        }
        return certificate_file(ca / "issuing.crt", "issuing.crt", std::move(chain));
    }
    if (has_status(ca / "root.crt")) return certificate_file(ca / "root.crt", "root.crt");
    const fs::path by_id = *state_dir / state.engine.settings.ca_id / "ca.crt";
    if (has_status(by_id)) return certificate_file(by_id, "ca.crt");
    return base::Err(std::string("No CA certificate found"));
}

http::Response get_ca_crt(const EndpointState& state) { return ca_form(state, Form::Pem, kCaNotFound); }
http::Response get_ca_cer(const EndpointState& state) { return ca_form(state, Form::Der, kCaNotFound); }
http::Response get_ca_p7c(const EndpointState& state) { return ca_form(state, Form::Pkcs7, kCaNotFound); }

http::Response get_chain_p7c(const EndpointState& state) {
    auto text = load_ca_certificate_text(state);
    if (!text) return http::Response::text(404, fmt::format("{}{}", kCaNotFound, text.error()));

    std::vector<base::Bytes> certificates;
    // A chain file that repeats the issuing certificate, or a root given twice, would put the same
    // certificate into the bundle twice; clients that build a path from it may then loop or refuse.
    const auto add = [&](base::Bytes der) {
        if (std::find(certificates.begin(), certificates.end(), der) == certificates.end())
            certificates.push_back(std::move(der));
    };
    // A first block that does not decode is skipped rather than answered with 500, so the chain
    // can still be served.
    if (auto first = core::der::pem_decode(text->pem)) add(std::move(first->der));
    for (const std::string& chain : text->chain) {
        auto blocks = core::der::pem_decode_all(chain);
        if (!blocks) continue;
        for (auto& block : *blocks)
            if (block.label == "CERTIFICATE") add(std::move(block.der));
    }
    // The list may be empty here, which still gives a 200 with an empty bundle.
    auto bundle = core::cms::build_certs_only_pkcs7(certificates);
    if (!bundle) return http::Response::text(500, "Failed to build PKCS#7: " + bundle.error().to_string());
    return http::Response::with_body(200, std::string(kPkcs7), std::string(base::as_text(*bundle)));
}

http::Response get_aia_resource(const EndpointState& state, std::string_view filename) {
    // The name never becomes part of a path; it only selects a form. This test decides between 400
    // and 404: "a/b" is 400, "ca.der" is 404.
    if (filename.find("..") != std::string_view::npos || filename.find('/') != std::string_view::npos ||
        filename.find('\\') != std::string_view::npos)
        return http::Response::text(400, "Invalid filename");
    if (filename == "ca.crt") return ca_form(state, Form::Pem, kAiaNotFound);
    if (filename == "ca.cer") return ca_form(state, Form::Der, kAiaNotFound);
    if (filename == "ca.p7c") return ca_form(state, Form::Pkcs7, kAiaNotFound);
    return http::Response::text(404, "Unknown AIA resource");
}

http::Response get_terms_page(const EndpointState& state) {
    return http::Response::with_body(200, "text/html; charset=utf-8", render_terms_page(terms_ca_name(state)));
}

}  // namespace drelm::acme::endpoints
