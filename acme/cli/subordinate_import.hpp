#pragma once
// `--import-cert`: the second half of the subordinate-CA enrolment. Checks that the certificate
// the parent CA signed is a CA certificate for exactly the pending request and key, installs it
// as the issuing CA (`ca/issuing-ca.*`, and `ca/issuing.*` where the CA loaders look), stores the
// pending key again as "issuing-ca", rewrites `ca/config.json` as a "subordinate_ca"
// configuration and issues the server's TLS certificate from the new CA.
//
// The pieces are public for the tests and the fuzz target: the certificate reader (PEM or DER),
// the CA-extension, subject and key checks, and the reader of the pending state's names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "acme/state/subordinate_import.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::cli {

using state::SubordinateImportError;

template <typename T = void>
using ImportResult = base::Result<T, SubordinateImportError>;

// The pending state's algorithm text, read by the one reader of stored names; InvalidCertificate
// "unknown algorithm: {text}" otherwise.
ImportResult<core::algo::AlgorithmId> parse_pending_algorithm(std::string_view text);

// True when a component is ".." or a text component holds "%2e%2e", "%2E%2E", "..%2f", "..%2F",
// "..%5c" or "..%5C".
bool has_path_traversal(const std::filesystem::path& path);

// One certificate, PEM (the first CERTIFICATE block of a text holding one; text around it is
// ignored) or else DER. Failures are InvalidCertificate: "missing PEM footer", "malformed PEM:
// header appears after footer", "invalid base64: ...", "invalid DER: ...".
ImportResult<core::cert::Certificate> read_imported_certificate(base::ByteView file);

// BasicConstraints cA of every such extension OR-ed (NotCaCertificate when false or absent;
// InvalidCertificate "failed to parse BasicConstraints: ..." for one that does not decode).
ImportResult<> verify_ca_basic_constraints(const core::cert::Certificate& certificate);
// The first KeyUsage extension must have keyCertSign (MissingKeyCertSign; InvalidCertificate
// "failed to parse KeyUsage: ...").
ImportResult<> verify_key_cert_sign(const core::cert::Certificate& certificate);
// The subject's last commonName whose bytes are UTF-8 ("<no CN>" without one) must equal
// `expected` byte for byte: SubjectMismatch otherwise.
ImportResult<> verify_subject_cn(const core::cert::Certificate& certificate, std::string_view expected);
// The certificate's public key must be the pending key's: the SubjectPublicKeyInfo for keys that
// export one, the subjectPublicKey bits for ML-DSA and SLH-DSA keys, which export the raw key.
ImportResult<> verify_pending_key_match(core::algo::AlgorithmId algorithm, const core::cert::Certificate& certificate,
                                        std::string_view key_pem);

// The whole command. Step-1 failures (no or no usable pending state) are printed and end in
// success; later failures are the returned error.
base::Result<void, DispatchError> import_subordinate_cert(const server::Cli& cli,
                                                          const std::filesystem::path& certificate_path,
                                                          const std::optional<std::filesystem::path>& chain_path);

}  // namespace drelm::acme::cli
