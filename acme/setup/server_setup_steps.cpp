// Steps 4 to 6: the server's TLS certificate, the SuperAdmin certificate with the dashboard
// credentials, and the server configuration with its first domain policy.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/admin_certificate.hpp"
#include "acme/setup/admin_records.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/installation_files.hpp"
#include "acme/setup/setup_steps_internal.hpp"
#include "acme/setup/state_files.hpp"
#include "acme/setup/wizard_values.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/json_file.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::setup::steps {

namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;
using core::cert::SubjectAltNames;
using core::cert::SubjectName;

// Both kinds of server certificate take this lifetime, the one issued by the local CA and the
// self-signed one of the proxy mode.
constexpr std::uint32_t kTlsValidityDays = 365;
constexpr std::uint32_t kSuperAdminValidityDays = 730;
// The user name is fixed and just the password is generated. The same name reaches the environment
// file and the `--admin-user` argument of the service unit, so a change here shows up in both.
constexpr std::string_view kDashboardUser = "admin";

// TLS has no ML-DSA keys: under such a CA the server's own key is ECDSA P-256, which the CA
// still signs with its own algorithm.
CaAlgorithm tls_key_algorithm(CaAlgorithm ca) {
    // The composite algorithm is mapped as well as the pure one, since its key also has an ML-DSA
    // half. Any other CA algorithm is used unchanged for the server's key.
    if (ca == CaAlgorithm::MlDsa65 || ca == CaAlgorithm::MlDsa65EcdsaP256) return CaAlgorithm::EcdsaP256;
    return ca;
}

// An IP address is named only by an IP entry: a dNSName holds host names.
SubjectAltNames server_names(const std::string& host) {
    SubjectAltNames names;
    if (auto address = core::cert::IpAddress::parse(host)) return std::move(names).add_ip_address(*address);
    return std::move(names).add_dns_name(host);
}

// Both ways of making the certificate store the key under the same lockbox entry; the files they
// write under tls/ hold certificates and a description, not the key. The lockbox is dereferenced
// without a check, so step 2 must have opened it.
StepResult store_tls_key(SetupRun& run, std::string_view pem, std::string_view algorithm, std::string_view description) {
    if (auto stored = run.lockbox->store_key(common::kLockboxTlsServerKey, base::as_bytes(pem), algorithm, description);
        !stored)
        return base::Err(installer_error(installer_phrase::kStoreTlsKey, stored.error().to_string()));
    return {};
}

// The server's loader reads the counter from the tier file, so the serial just used is not
// handed out again. A tier file that cannot be read as an object is left alone.
StepResult record_serial_counter(const SetupRun& run, std::uint64_t counter) {
    const fs::path issuing = run.ca_dir / "issuing-config.json";
    // With a separate issuing CA it is that tier which signs the server certificate, so its file
    // carries the counter. Without one the root signs and config.json is the tier file.
    const fs::path tier = path_present(issuing) ? issuing : run.ca_dir / "config.json";
    auto config = base::read_json_file(tier);
    if (!config || !config->is_object()) return {};
    (*config)["serial_counter"] = counter;
    // The object read above is written back with one member changed, so the tier's other settings
    // survive.
    return write_state_file(tier, *config);
}

// Issues the server certificate from the CA that step 3 left in `run.ca`, then writes it in the
// forms the server and an administrator need: PEM, DER, the full chain and a JSON description. The
// private key goes to the lockbox.
StepResult issue_from_local_ca(SetupRun& run, const fs::path& tls_dir) {
    const std::string& host = run.answers.external_hostname;
    // The host name is checked as a subject before the authority is asked for anything, so an
    // unusable name ends the step without touching the CA or the tls directory.
    auto subject = SubjectName::validated(SubjectName::with_common_name(host));
    if (!subject) return base::Err(installer_error(installer_phrase::kIssueTlsServerCertificate, subject.error().to_string()));
    const CaAlgorithm key_algorithm = tls_key_algorithm(run.answers.algorithm);
    // A reference, not a copy: what issuing changes in the authority must stay in `run.ca`, and
    // the serial counter is read from this same object further down.
    core::cert::CertificateAuthority& authority = run.ca->authority;
    auto issued = authority.issue_with_new_key(*subject, algorithm_id(key_algorithm),
                                               core::cert::Validity::for_days(kTlsValidityDays), server_names(host));
    if (!issued) return base::Err(installer_error(installer_phrase::kIssueTlsServerCertificate, issued.error().to_string()));
    DRELM_TRY_VOID(write_whole(tls_dir / "server.crt", issued->pem));
    DRELM_TRY_VOID(store_tls_key(run, issued->private_key_pem->view(), stored_name(key_algorithm), "TLS server private key"));
    DRELM_TRY_VOID(write_whole(tls_dir / "server.der", base::as_text(issued->der)));
    const fs::path chain_file = run.ca_dir / "chain.crt";
    // chain.crt exists when there is a tier between root and server. In a two-tier installation it
    // is absent and the root certificate alone completes the chain.
    auto chain = base::read_file(path_present(chain_file) ? chain_file : run.ca_dir / "root.crt");
    if (!chain) return base::Err(file_error_text(chain.error()));
    // The server's own certificate comes first, as TLS expects of a certificate list, followed by
    // its issuers. With three tiers the file reads server, issuing, root.
    DRELM_TRY_VOID(write_whole(tls_dir / "server-chain.crt", issued->pem + "\n" + *chain));

    IssuedServerCertConfig record;
    // This names the algorithm of the server's key, not that of the CA. Under an ML-DSA CA it
    // therefore says ECDSA P-256.
    record.algorithm = std::string(stored_name(key_algorithm));
    record.cn = host;
    record.fips_mode = run.answers.fips_mode;
    record.issuer = issued->issuer;
    record.serial_hex = issued->serial_hex;
    record.not_before = issued->validity.not_before;
    record.not_after = issued->validity.not_after;
    DRELM_TRY_VOID(write_state_file(tls_dir / "server-config.json", issued_server_cert_config_json(record)));
    // The counter is read after issuing, so the value stored is the one this certificate left
    // behind.
    DRELM_TRY_VOID(record_serial_counter(run, authority.serial_counter));

    run.done("TLS certificate issued (expires: " + expiry_date_text(issued->validity.not_after.unix_seconds()) + ")");
    run.detail("Certificate: " + tls_dir.string() + "/server.crt");
    run.detail("Full chain:  " + tls_dir.string() + "/server-chain.crt");
    return {};
}

// Without a local CA (Windows proxy mode) the listener gets a self-signed server certificate:
// the host's names and serverAuth, not a CA, so that clients accept it once they trust it.
StepResult create_self_signed(SetupRun& run, const fs::path& tls_dir) {
    const std::string& host = run.answers.external_hostname;
    // Subject, key, builder and PEM errors need not share a type. A generic lambda takes any that
    // has `to_string()` and gives them all the same installer phrase.
    const auto failed = [](const auto& error) {
        return base::Err(installer_error(installer_phrase::kCreateTlsCertificate, error.to_string()));
    };
    auto subject = SubjectName::validated(SubjectName::with_common_name(host).with_organization(run.answers.organization));
    if (!subject) return failed(subject.error());
    // The algorithm chosen in the interview plays no part here, since there is no local CA. The
    // same P-256 identifier has to be given to the builder and to the stored key's name below.
    auto key = core::algo::KeyPair::generate(core::algo::AlgorithmId::EcdsaP256);
    if (!key) return failed(key.error());
    auto public_key = (*key)->public_key_der();
    if (!public_key) return failed(public_key.error());
    // The builder gets the public half of the very key that signs further down, which is what
    // makes the certificate self-signed.
    core::cert::CertificateBuilder builder(*subject, std::move(public_key).value(), core::algo::AlgorithmId::EcdsaP256);
    builder.validity = core::cert::Validity::for_days(kTlsValidityDays);
    // An ECDSA key in TLS signs the handshake, so digitalSignature is enough. Certificate signing
    // is left out because this certificate must not act as a CA.
    builder.key_usage = core::cert::KeyUsage::of({core::cert::KeyUsageBit::DigitalSignature});
    builder.extended_key_usage = core::cert::server_auth_eku();
    builder.subject_alt_names = server_names(host);
    auto certificate = builder.sign_with_key(**key);
    if (!certificate) return failed(certificate.error());
    auto pem = core::cert::certificate_to_pem(*certificate);
    if (!pem) return failed(pem.error());
    auto key_pem = (*key)->private_key_pem();
    if (!key_pem) return failed(key_pem.error());

    // Key generation, signing and PEM encoding are all finished by now, so a failure in any of
    // them leaves no new file in the tls directory.
    DRELM_TRY_VOID(write_whole(tls_dir / "server.crt", *pem));
    DRELM_TRY_VOID(write_whole(tls_dir / "server.der", base::as_text(certificate->der)));
    DRELM_TRY_VOID(store_tls_key(run, key_pem->view(), stored_name(CaAlgorithm::EcdsaP256),
                                 "TLS server private key (self-signed for ACME endpoint)"));
    // There is no issuer to append, so the chain file is the certificate itself. It is still
    // written so that both modes leave the same set of files.
    DRELM_TRY_VOID(write_whole(tls_dir / "server-chain.crt", *pem));
    DRELM_TRY_VOID(write_state_file(tls_dir / "server-config.json", self_signed_server_cert_config_json(host, base::UtcTime::now())));
    run.done("Self-signed TLS certificate created for ACME endpoint");
    run.detail("Certificate: " + tls_dir.string() + "/server.crt");
    run.line("       " + styled("  Note: Consider replacing with a certificate from your Windows CA", Colour::None, Style::Dim));
    return {};
}

std::string box_rule(std::string_view left, std::string_view right) {
    return "  " + std::string(left) + repeat("═", 62) + std::string(right);
}

// The secrets are shown on the controlling terminal only; the lines around them go to `out`.
StepResult show_secret(const SetupRun& run, const std::string& text) {
    // The secret may travel by another stream than `out`. Without the flush, lines still buffered
    // there could appear after the box they introduce.
    std::fflush(run.env.out);
    if (auto shown = run.env.show_secret(text); !shown)
        return base::Err("Cannot show the credentials, which are shown only once: " + shown.error());
    return {};
}

// Builds the whole box in one string so that it is shown by a single call. The padding is fixed,
// not computed: the right border lines up for a password of 25 characters (19 + 25 + 18 = 62) and
// a recovery code of 28 (19 + 28 + 15 = 62).
StepResult show_superadmin_secrets(const SetupRun& run, std::string_view password, std::string_view recovery_code) {
    std::string box;
    const auto add = [&box](const std::string& line) { (box += line) += '\n'; };
    add(styled(box_rule("╔", "╗"), Colour::Yellow));
    add(styled("  ║    ⚠️  SAVE THESE CREDENTIALS NOW - SHOWN ONLY ONCE!  ⚠️      ║", Colour::Yellow, Style::Bold));
    add(styled(box_rule("╠", "╣"), Colour::Yellow));
    add(styled("  ║  PFX Password:    ", Colour::Yellow) + styled(password, Colour::Green, Style::Bold) +
        styled(repeat(" ", 18) + "║", Colour::Yellow));
    add(styled("  ║  Recovery Code:   ", Colour::Yellow) + styled(recovery_code, Colour::Green, Style::Bold) +
        styled(repeat(" ", 15) + "║", Colour::Yellow));
    add(styled(box_rule("╚", "╝"), Colour::Yellow));
    // The result is kept instead of returned directly, so that the box is wiped both when it was
    // shown and when showing it failed.
    const StepResult shown = show_secret(run, box);
    base::secure_wipe(box.data(), box.size());
    return shown;
}

// Reads the user and password from the run, so both must be set before the call. The box is built,
// shown and wiped in the same way as the SuperAdmin one.
StepResult show_dashboard_credentials(const SetupRun& run) {
    std::string box;
    const auto add = [&box](const std::string& line) { (box += line) += '\n'; };
    add(styled(box_rule("╔", "╗"), Colour::Cyan));
    add(styled("  ║    🔐  ADMIN DASHBOARD CREDENTIALS (Basic Auth)            ║", Colour::Cyan, Style::Bold));
    add(styled(box_rule("╠", "╣"), Colour::Cyan));
    add(styled("  ║  Username:  ", Colour::Cyan) + styled(run.dashboard_user, Colour::Green, Style::Bold) +
        styled(repeat(" ", 41) + "║", Colour::Cyan));
    add(styled("  ║  Password:  ", Colour::Cyan) + styled(run.dashboard_password.view(), Colour::Green, Style::Bold) +
        styled(repeat(" ", 25) + "║", Colour::Cyan));
    add(styled(box_rule("╚", "╝"), Colour::Cyan));
    const StepResult shown = show_secret(run, box);
    base::secure_wipe(box.data(), box.size());
    return shown;
}

StepResult create_superadmin(SetupRun& run, const fs::path& admin_dir) {
    const fs::path& c = run.ca_dir;
    // One test picks both the lockbox key and the certificate file, because the two must belong to
    // the same tier: a signature made with the root key would not match the issuing certificate.
    const bool issuing = path_present(c / "issuing.crt");
    const std::string_view key_name = issuing ? common::kLockboxIssuingCaKey : common::kLockboxRootCaKey;
    const fs::path certificate_file = issuing ? c / "issuing.crt" : c / "root.crt";
    const fs::path der_file = path_present(c / "issuing.der") ? c / "issuing.der" : c / "root.der";
    const fs::path record_file = path_present(c / "issuing-config.json") ? c / "issuing-config.json" : c / "config.json";
    // Success is returned on purpose: the proxy mode has no CA here, and step 5 must still go on
    // to the dashboard credentials.
    if (!run.ca || !path_present(certificate_file) || !path_present(der_file) || !path_present(record_file)) {
        run.warning("CA not available, skipping SuperAdmin cert");
        run.detail("Admin certificates can be created later from the maintenance menu (run drelm-acme again)");
        return {};
    }

    auto key_pem = state::load_key_from_lockbox(*run.lockbox, key_name);
    if (!key_pem) return base::Err(key_pem.error().to_string());
    // The PEM is read under the algorithm recorded for the CA in step 3, so `run.ca` must describe
    // the same key that was just loaded from the lockbox.
    auto key = core::algo::KeyPair::from_pem(run.ca->algorithm, key_pem->view());
    if (!key) return base::Err(installer_error(installer_phrase::kLoadCaKey, key.error().to_string()));
    auto der = base::read_file(der_file);
    if (!der) return base::Err(file_error_text(der.error()));
    AdminSigningCa signing{base::Bytes(der->begin(), der->end()), std::move(key).value()};
    AdminCertProfile profile = AdminCertProfile::with_org(AdminCertProfile::superadmin(), run.answers.organization);
    // Replaces whatever lifetime the profile came with; it has to be set before the certificate is
    // generated.
    profile.validity_days = kSuperAdminValidityDays;
    auto generated = generate_admin_certificate(signing, profile);
    if (!generated) return base::Err(installer_error(installer_phrase::kGenerateSuperAdminCert, generated.error().to_string()));
    AdminCertBundle bundle = std::move(generated).value();
    // The bundle's clear secrets leave memory with the step.
    struct Wipe {
        AdminCertBundle& bundle;
        // Runs on each return below, including a failed write or a failed display. It holds a
        // reference so that the bundle itself is wiped, and is declared after the bundle so that
        // it is destroyed first.
        ~Wipe() {
            base::secure_wipe(bundle.pfx_password.data(), bundle.pfx_password.size());
            base::secure_wipe(bundle.recovery_code.data(), bundle.recovery_code.size());
        }
    } wipe{bundle};

    // The files are written before the password is shown, so the password on screen belongs to a
    // PFX that already exists on disk.
    DRELM_TRY_VOID(write_admin_files(superadmin_pfx_path(run.state_dir), superadmin_record_path(run.state_dir), bundle.pfx,
                                     superadmin_record(run.answers.organization, bundle, base::UtcTime::now())));
    run.done("SuperAdmin PFX generated");
    run.detail("Certificate: " + admin_dir.string() + "/superadmin.pfx");
    run.line();
    DRELM_TRY_VOID(show_superadmin_secrets(run, bundle.pfx_password, bundle.recovery_code));
    run.line();
    run.advice("This PFX is required for CLI admin operations");
    run.advice("Import to browser for WebUI admin access (mTLS)");
    run.line();
    if (run.assume_yes) {
        run.auto_accepted("password saved acknowledgment");
    } else {
        // Whatever the answer, the run goes on: the secrets cannot be shown again.
        (void)run.env.prompter.confirm("I have saved the password and recovery code", false);
    }
    return {};
}

}  // namespace

StepResult issue_tls_certificate(SetupRun& run) {
    run.header(4, "Generating TLS server certificate...");
    const fs::path tls_dir = run.state_dir / "tls";
    DRELM_TRY_VOID(make_directories(tls_dir));
    // Step 3 decides the branch: it leaves `run.ca` filled when this installation can sign for
    // itself and empty in the Windows proxy mode.
    if (run.ca) return issue_from_local_ca(run, tls_dir);
    return create_self_signed(run, tls_dir);
}

StepResult create_admin_credentials(SetupRun& run) {
    run.header(5, "Generating SuperAdmin certificate...");
    const fs::path admin_dir = run.state_dir / "admin";
    DRELM_TRY_VOID(make_directories(admin_dir));
    DRELM_TRY_VOID(create_superadmin(run, admin_dir));

    run.detail("Generating admin dashboard credentials...");
    run.dashboard_user = std::string(kDashboardUser);
    std::string password = generate_dashboard_password();
    // The password stays in the run because the environment file written later must hold the same
    // value that is shown here. It is set before the display, which reads it from the run.
    run.dashboard_password = base::SecretString::take(password);
    DRELM_TRY_VOID(show_dashboard_credentials(run));
    run.advice("These credentials protect the /admin dashboard");
    run.advice("Stored in environment file (not in CLI args)");
    run.line();
    return {};
}

StepResult write_server_configuration(SetupRun& run) {
    run.header(6, "Configuring ACME server...");
    const WizardAnswers& a = run.answers;
    // `url_host` puts a bare IPv6 address in brackets, so a listen address of "::" is stored as
    // "[::]". The external host name is passed as it was given.
    DRELM_TRY_VOID(write_state_file(run.state_dir / "acme-config.json",
                              acme_config_json(url_host(a.bind_address), a.external_hostname, a.acme_port, a.install_path)));
    run.done("ACME configuration saved");
    auto written = write_domain_policy_if_absent(run.state_dir / "domain-policy.toml", a.external_hostname);
    if (!written) return base::Err(file_error_text(written.error()));
    // False means that a policy file was already there and was kept. That is a success too, with
    // no result line printed for it.
    if (*written) {
        const std::string domain = policy_domain_of_host(a.external_hostname);
        run.done("Domain policy written (*." + domain + ", " + domain + ")");
    }
    return {};
}

}  // namespace drelm::acme::setup::steps
