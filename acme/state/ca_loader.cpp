#include "acme/state/ca_loader.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/state/lockbox_access.hpp"
#include "acme/state/serial_counter.hpp"
#include "base/json_file.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "common/lockbox.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/key_pem.hpp"
#include "core/cert/certificate.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using core::algo::AlgorithmId;
using core::cert::CaKind;
using core::cert::CertificateAuthority;

constexpr std::string_view kTarget = "drelm_acme::server::issuance";

bool has_status(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_utf8(std::string_view text) { return core::cert::utf8_length(text).has_value(); }

// The same error with the message of the step that met it.
StateError reported(const StateError& cause, std::string message) {
    return StateError(cause.kind(), std::move(message));
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// A certificate file's whole text, which must be UTF-8. The message is the bare fault, for the
// caller to put into its own.
base::Result<std::string, StateError> read_certificate_text(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text) return base::Err(StateError::io(text.error().detail));
    if (!is_utf8(*text)) return base::Err(StateError::invalid_certificate(std::string(kNotUtf8)));
    return std::move(text).value();
}

// A CA that `CertificateAuthority::create` refused, under the kind of its fault.
StateError ca_refused(const core::algo::CoreError& cause, std::string message) {
    using Cause = core::algo::CoreError::Kind;
    switch (cause.kind()) {
    case Cause::InvalidKey: return StateError::invalid_key(std::move(message));
    case Cause::UnsupportedAlgorithm: return StateError::unsupported_algorithm(std::move(message));
    default: return StateError::invalid_certificate(std::move(message));
    }
}

// The counter of a JSON file, or nothing for a file that is missing, unreadable, not strict JSON
// (a member named twice would leave the counter to the parser's choice) or holds none.
std::optional<std::uint64_t> counter_in(const fs::path& path) {
    auto document = base::read_json_file(path);
    if (!document) return std::nullopt;
    return serial_counter_of(*document);
}

// A starting counter and the file it belongs to.
struct CounterSource {
    std::uint64_t counter = 1;
    fs::path file;
};

// A counter saved into ca/config.json comes first, so that a reload never starts below what was
// issued; the tier files hold the value the CA was set up with, and take the saved counter when
// there is no ca/config.json.
CounterSource lockbox_ca_serial_counter(const fs::path& state_dir) {
    const fs::path saved = state_dir / "ca" / "config.json";
    if (auto counter = counter_in(saved)) return {*counter, saved};
    const fs::path issuing = state_dir / "ca" / "issuing-config.json";
    const fs::path tier = has_status(issuing) ? issuing : state_dir / "ca" / "root-config.json";
    if (auto counter = counter_in(tier)) return {*counter, tier};
    // Neither holds a counter: one saved into ca/config.json, when it exists, is found first.
    return {1, has_status(saved) || !has_status(tier) ? saved : tier};
}

CounterSource files_ca_serial_counter(const fs::path& ca_dir) {
    const fs::path path = ca_dir / "config.json";
    if (!has_status(path)) {
        base::log::info(kTarget, "No config.json found, using serial counter 1");
        return {1, path};
    }
    auto text = base::read_file(path);
    if (!text) {
        base::log::warn(kTarget, fmt::format("Failed to read config.json: {}, using serial counter 1", text.error().detail));
        return {1, path};
    }
    auto document = base::parse_json_strict(*text);
    if (!document) {
        base::log::warn(kTarget, fmt::format("Failed to parse config.json: {}, using serial counter 1",
                                             document.error().detail));
        return {1, path};
    }
    const std::uint64_t counter = serial_counter_of(*document).value_or(1);
    base::log::info(kTarget, fmt::format("Loaded serial counter from config.json: {}", counter));
    return {counter, path};
}

struct CaFiles {
    fs::path dir;
    fs::path certificate;
    fs::path key;
};

// The first directory directly under `state_dir` whose name starts with `prefix`; an error when
// the directory cannot be listed.
base::Result<std::optional<fs::path>, std::error_code> first_tier_directory(const fs::path& state_dir,
                                                                            std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(state_dir, ec);
    if (ec) return base::Err(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        if (it->path().filename().string().starts_with(prefix)) return std::optional<fs::path>(it->path());
    }
    return std::optional<fs::path>();
}

CaFiles files_in_tier_directory(const fs::path& dir) {
    for (const char* stem : {"issuing", "root"}) {
        const fs::path certificate = dir / fmt::format("{}.crt", stem);
        const fs::path key = dir / fmt::format("{}.key", stem);
        if (has_status(certificate) && has_status(key)) return {dir, certificate, key};
    }
    return {dir, dir / "ca.crt", dir / "ca.key"};
}

base::Result<CaFiles, StateError> find_ca_files(const fs::path& state_dir, std::string_view ca_id) {
    const fs::path ca = state_dir / "ca";
    if (has_status(ca / "issuing.crt") && has_status(ca / "issuing.key")) {
        base::log::info(kTarget, "Found top-level issuing CA in ca/ directory");
        return CaFiles{ca, ca / "issuing.crt", ca / "issuing.key"};
    }
    if (has_status(ca / "root.crt") && has_status(ca / "root.key")) {
        base::log::info(kTarget, "Found top-level root CA in ca/ directory");
        return CaFiles{ca, ca / "root.crt", ca / "root.key"};
    }
    const fs::path by_id = state_dir / ca_id;
    if (has_status(by_id / "ca.crt") && has_status(by_id / "ca.key")) return CaFiles{by_id, by_id / "ca.crt", by_id / "ca.key"};

    if (auto intermediate = first_tier_directory(state_dir, "intermediate-"); intermediate && *intermediate)
        return files_in_tier_directory(**intermediate);
    auto root = first_tier_directory(state_dir, "root-");
    if (!root) return base::Err(StateError::io(fmt::format("Cannot read state directory: {}", root.error().message())));
    if (*root) return files_in_tier_directory(**root);
    return base::Err(StateError::not_found(fmt::format(
        "No CA found in state directory: {}. Expected ca/issuing.crt, ca/root.crt, {}/ca.crt, or intermediate-*/root-* "
        "subdirectory",
        state_dir.native(), ca_id)));
}

// PEM text of one block, label ignored, to its body.
base::Result<base::Bytes, std::string> pem_body_of(std::string_view text) {
    auto block = core::der::pem_decode(text);
    if (!block) return base::Err(block.error().to_string());
    return std::move(block->der);
}

// The same for a private key: the Base64 text and the key bytes live in wiped buffers only.
base::Result<base::SecretBytes, std::string> key_body_of(std::string_view text) {
    auto block = core::algo::decode_private_key_pem(text);
    if (!block) return base::Err(block.error().to_string());
    return std::move(block->der);
}

// A key file's whole text, which must be UTF-8, read straight into wiping storage.
base::Result<base::SecretBytes, StateError> read_key_text(const fs::path& path) {
    auto bytes = base::read_secret_file(path);
    if (!bytes) return base::Err(StateError::io(bytes.error().detail));
    if (!is_utf8(base::as_text(bytes->view()))) return base::Err(StateError::invalid_key(std::string(kNotUtf8)));
    return std::move(bytes).value();
}

}  // namespace

base::Result<AlgorithmId, StateError> algorithm_from_spki_oid(base::ByteView certificate_der) {
    auto certificate = core::cert::decode_certificate_der(certificate_der);
    if (!certificate)
        return base::Err(StateError::invalid_certificate(fmt::format("Failed to parse certificate: {}", certificate.error().to_string())));
    auto algorithm = core::algo::algorithm_from_public_key(certificate->spki_der);
    if (!algorithm) {
        const auto& error = algorithm.error();
        if (error.kind() == core::algo::CoreError::Kind::UnsupportedAlgorithm)
            return base::Err(StateError::unsupported_algorithm(error.detail()));
        return base::Err(StateError::invalid_certificate(error.detail()));
    }
    // CAs are loaded on P-256 and P-384 only: a P-521 key is refused as an unknown curve is.
    if (*algorithm == AlgorithmId::EcdsaP521)
        return base::Err(StateError::unsupported_algorithm(
            fmt::format("Unknown EC curve OID: {}", core::algo::ec_curve_oid(AlgorithmId::EcdsaP521)->to_string())));
    return *algorithm;
}

base::Result<std::optional<LoadedCa>, StateError> load_ca_from_lockbox(
    const fs::path& state_dir, const std::optional<std::string_view>& passphrase) {
    const fs::path lockbox_path = state_dir / "keystore.db";
    if (!has_status(lockbox_path)) return std::optional<LoadedCa>();

    std::optional<base::SecretString> secret =
        passphrase ? std::optional<base::SecretString>(base::SecretString(*passphrase)) : passphrase_from_environment(kTarget);
    if (!secret) return std::optional<LoadedCa>();

    auto lockbox = common::Lockbox::open(lockbox_path, secret->view());
    secret.reset();
    if (!lockbox) {
        const common::LockboxError& cause = lockbox.error();
        const std::string text = fmt::format("Failed to open lockbox: {}", cause.to_string());
        if (cause.kind() == common::LockboxError::Kind::WrongPassphrase)
            return base::Err(StateError::wrong_passphrase(text));
        base::log::warn(kTarget, text);
        return std::optional<LoadedCa>();
    }

    const fs::path issuing_certificate = state_dir / "ca" / "issuing.crt";
    const fs::path root_certificate = state_dir / "ca" / "root.crt";
    std::string_view key_name;
    fs::path certificate_path;
    if (has_status(issuing_certificate)) {
        key_name = common::kLockboxIssuingCaKey;
        certificate_path = issuing_certificate;
    } else if (has_status(root_certificate)) {
        key_name = common::kLockboxRootCaKey;
        certificate_path = root_certificate;
    } else {
        return std::optional<LoadedCa>();
    }

    auto stored = lockbox->contains(key_name);
    if (!stored) {
        base::log::warn(kTarget, fmt::format("Failed to check lockbox for key {}: {}", key_name, stored.error().to_string()));
        return std::optional<LoadedCa>();
    }
    if (!*stored) return std::optional<LoadedCa>();
    auto value = lockbox->get_key(key_name);
    if (!value) {
        base::log::warn(kTarget, fmt::format("Failed to load key {} from lockbox: {}", key_name, value.error().to_string()));
        return std::optional<LoadedCa>();
    }

    base::SecretBytes key_der;
    const std::string_view value_text = base::as_text(value->view());
    if (value_text.size() >= 5 && value_text.starts_with("-----")) {
        auto body = key_body_of(value_text);
        if (!body) return base::Err(StateError::invalid_key(fmt::format("Failed to parse key PEM from lockbox: {}", body.error())));
        key_der = std::move(body).value();
    } else {
        key_der = std::move(value).value();
    }

    auto certificate_text = read_certificate_text(certificate_path);
    if (!certificate_text) {
        const StateError& cause = certificate_text.error();
        return base::Err(reported(cause, fmt::format("Failed to read CA certificate: {}", cause.detail())));
    }
    auto certificate_der = pem_body_of(*certificate_text);
    if (!certificate_der) {
        return base::Err(StateError::invalid_certificate(
            fmt::format("Failed to parse CA certificate PEM: {}", certificate_der.error())));
    }

    const AlgorithmId algorithm = DRELM_TRY(algorithm_from_spki_oid(*certificate_der));

    CounterSource counter = lockbox_ca_serial_counter(state_dir);
    const CaKind kind = key_name == common::kLockboxIssuingCaKey ? CaKind::Intermediate : CaKind::Root;
    auto authority = CertificateAuthority::create(kind, *certificate_der, std::move(key_der), algorithm, counter.counter);
    if (!authority) {
        return base::Err(ca_refused(authority.error(),
                                    fmt::format("Failed to load CA from lockbox: {}", authority.error().to_string())));
    }

    base::log::info(kTarget, fmt::format("Loaded CA from encrypted lockbox (key: {})", key_name));
    return std::optional<LoadedCa>(
        LoadedCa{std::move(authority).value(), std::move(certificate_der).value(), std::move(counter.file)});
}

base::Result<LoadedCa, StateError> load_ca_from_state_dir(const fs::path& state_dir, std::string_view ca_id) {
    const CaFiles files = DRELM_TRY(find_ca_files(state_dir, ca_id));
    CounterSource counter = files_ca_serial_counter(files.dir);
    base::log::info(kTarget,
                    fmt::format("Loading CA from files: cert={}, key={}", files.certificate.native(), files.key.native()));

    auto certificate_text = read_certificate_text(files.certificate);
    if (!certificate_text) {
        const StateError& cause = certificate_text.error();
        return base::Err(reported(cause, fmt::format("Failed to read CA certificate from {}: {}",
                                                     files.certificate.native(), cause.detail())));
    }
    auto key_pem = read_key_text(files.key);
    if (!key_pem) {
        const StateError& cause = key_pem.error();
        return base::Err(reported(
            cause, fmt::format("Failed to read CA private key from {}: {}", files.key.native(), cause.detail())));
    }

    auto certificate_der = pem_body_of(*certificate_text);
    if (!certificate_der)
        return base::Err(StateError::invalid_certificate(fmt::format("Invalid PEM: {}", certificate_der.error())));
    auto key_body = key_body_of(base::as_text(key_pem->view()));
    if (!key_body) return base::Err(StateError::invalid_key(fmt::format("Invalid key PEM: {}", key_body.error())));
    base::SecretBytes key_der = std::move(key_body).value();

    const AlgorithmId algorithm = DRELM_TRY(algorithm_from_spki_oid(*certificate_der));
    base::log::info(kTarget, fmt::format("Detected CA algorithm: {}", core::algo::variant_name(algorithm)));

    auto authority =
        CertificateAuthority::create(CaKind::Intermediate, *certificate_der, std::move(key_der), algorithm, counter.counter);
    if (!authority)
        return base::Err(ca_refused(authority.error(), fmt::format("Failed to load CA: {}", authority.error().to_string())));
    return LoadedCa{std::move(authority).value(), std::move(certificate_der).value(), std::move(counter.file)};
}

base::Result<LoadedCa, StateError> load_local_ca(const fs::path& state_dir, std::string_view ca_id,
                                                 const std::optional<std::string_view>& passphrase) {
    auto from_lockbox = load_ca_from_lockbox(state_dir, passphrase);
    if (from_lockbox) {
        if (*from_lockbox) return std::move(**from_lockbox);
    } else if (from_lockbox.error().kind() == StateError::Kind::WrongPassphrase) {
        return base::Err(std::move(from_lockbox).error());
    } else {
        base::log::warn(kTarget, "Loading the CA from the lockbox failed, trying the CA files",
                        {{"error", from_lockbox.error().to_string()}});
    }
    return load_ca_from_state_dir(state_dir, ca_id);
}

base::Result<LoadedCa, std::string> map_ca_load_error(base::Result<LoadedCa, StateError> loaded) {
    if (loaded) return std::move(loaded).value();
    return base::Err("CA load error: Internal error: " + loaded.error().to_string());
}

core::cert::SubjectName ca_subject_or_unknown(base::ByteView name_der) {
    auto subject = core::cert::SubjectName::from_x509_name(name_der);
    if (subject) return std::move(subject).value();
    return core::cert::SubjectName("Unknown");
}

}  // namespace drelm::acme::state
