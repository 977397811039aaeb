#pragma once
// Loading the local CA: its certificate from the state directory, its private key from the
// lockbox or from a PEM file beside the certificate, its signature algorithm from the
// certificate's public key, and the serial counter it starts from.
//
// The loaders are synchronous and keep nothing between calls: each reads the files and opens the
// lockbox again (one Argon2id derivation per lockbox open and read). Run them on the blocking
// pool from the asynchronous server. Log target `drelm_acme::server::issuance`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acme/state/state_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/subject_name.hpp"

namespace drelm::acme::state {

struct LoadedCa {
    // Its CRL and AIA URLs are unset: the caller fills them from its configuration.
    core::cert::CertificateAuthority authority;
    base::Bytes certificate_der;  // exactly as decoded from the PEM file
    // The file the serial counter was read from (or, when no file held one, the file the next
    // load reads first), where issuance saves the advanced counter with `persist_serial_counter`:
    // saved anywhere else, the counter would go back at the next load.
    std::filesystem::path serial_counter_file;
    // The PEM of the authority's certificate, the chain served with each certificate it issues:
    // made at its first issuance and kept.
    std::string chain_pem{};
};

// The CA whose key the lockbox `<state_dir>/keystore.db` holds: "issuing-ca" with
// `ca/issuing.crt` when that certificate exists, else "root-ca" with `ca/root.crt`. The
// passphrase is `passphrase` when given (even empty), else the environment's, which reading
// takes out of the environment (see `passphrase_from_environment`): a process that loads the CA
// more than once passes the passphrase it holds. No CA (nothing to report; try the files) when
// there is no lockbox, no passphrase, no such certificate, or no such key, and when the lockbox
// cannot be opened or read for another reason than the passphrase (logged at WARN). The serial counter is that of `ca/config.json`, else that of
// `ca/issuing-config.json` (or, without it, `ca/root-config.json`), else 1.
//
// A wrong passphrase is the error of kind WrongPassphrase, the one failure after which no other
// source of the CA may be tried: the lockbox exists and refused the passphrase, so falling back to
// plaintext key files would sidestep it. The other errors are InvalidKey, InvalidCertificate,
// UnsupportedAlgorithm and Io, with the texts of the steps that failed.
base::Result<std::optional<LoadedCa>, StateError> load_ca_from_lockbox(
    const std::filesystem::path& state_dir, const std::optional<std::string_view>& passphrase);

// The CA from certificate and key files, found in this order: `ca/issuing.crt` + `.key`,
// `ca/root.crt` + `.key`, `<ca_id>/ca.crt` + `.key`, the first `intermediate-*` directory, the
// first `root-*` directory. The serial counter comes from `config.json` of that directory (1
// when absent or unusable). Errors: NotFound when no layout matches, Io when a file or the state
// directory cannot be read, InvalidCertificate, InvalidKey or UnsupportedAlgorithm for material
// that cannot be used.
base::Result<LoadedCa, StateError> load_ca_from_state_dir(const std::filesystem::path& state_dir,
                                                         std::string_view ca_id);

// The order every caller that needs the CA follows: the lockbox first, then the files when the
// lockbox yields no CA or fails, except after a wrong passphrase, which is returned.
base::Result<LoadedCa, StateError> load_local_ca(const std::filesystem::path& state_dir, std::string_view ca_id,
                                                 const std::optional<std::string_view>& passphrase);

// The signature algorithm of a CA certificate, from its public key (P-521 keys are refused):
// InvalidCertificate for a certificate that does not decode or an EC key without its curve,
// UnsupportedAlgorithm for other keys.
base::Result<core::algo::AlgorithmId, StateError> algorithm_from_spki_oid(base::ByteView certificate_der);

// ---- for the CRL endpoint ----

// The loaded CA, or the text "CA load error: Internal error: {}" with the error's message: the
// endpoint reports a CA that cannot be loaded as an internal error of the server.
base::Result<LoadedCa, std::string> map_ca_load_error(base::Result<LoadedCa, StateError> loaded);

// The subject of a CA name, or a name whose common name is "Unknown" when it has none.
core::cert::SubjectName ca_subject_or_unknown(base::ByteView name_der);

// A signing-key result with its error as "Failed to get signing key: {}".
template <typename T>
base::Result<T, std::string> map_signing_key_error(base::Result<T, core::algo::CoreError> result) {
    if (result) return std::move(result).value();
    return base::Err("Failed to get signing key: " + result.error().to_string());
}

}  // namespace drelm::acme::state
