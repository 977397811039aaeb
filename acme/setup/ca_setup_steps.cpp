// Steps 1 to 3: the state directory, the lockbox and the certificate authority of the chosen
// deployment type.

#include <system_error>

#include <fmt/format.h>

#include "acme/setup/command_output.hpp"
#include "acme/setup/installation_files.hpp"
#include "acme/setup/setup_steps_internal.hpp"
#include "acme/setup/state_files.hpp"
#include "acme/setup/wizard_values.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/time.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::setup::steps {

namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;
using core::cert::CaParams;
using core::cert::SubjectName;

// Compared with the passphrase's size() before the lockbox is opened, so a passphrase that is too
// short creates nothing.
constexpr std::size_t kMinimumPassphraseBytes = 8;

// The CA tiers' subject: the common name, the organization, then every unit and every domain
// component in the order entered.
base::Result<SubjectName, std::string> compose_subject(const WizardAnswers& answers, const std::string& common_name) {
    // The adders are called on an rvalue, so each step moves the subject out and assigns the
    // extended one back; the loops keep the entered order.
    SubjectName subject = SubjectName::with_common_name(common_name).with_organization(answers.organization);
    for (const std::string& unit : answers.organizational_units) subject = std::move(subject).add_organizational_unit(unit);
    for (const std::string& component : answers.domain_components)
        subject = std::move(subject).add_domain_component(component);
    // Checks the finished subject as a whole and turns a refusal into text. The callers compose
    // the subject before they create the certificate or request that carries it.
    auto validated = SubjectName::validated(std::move(subject));
    if (!validated) return base::Err(validated.error().to_string());
    return std::move(validated).value();
}

// Builds the record shared by root and issuing tiers. `parent` is left alone here;
// create_three_tier sets it for the issuing tier. The algorithm is the name chosen in the answers,
// and `created` is the moment of this call.
CaTierConfig tier_config(const WizardAnswers& answers, std::string type, std::string cn, std::uint64_t path_length,
                         std::uint64_t serial_counter) {
    CaTierConfig tier;
    tier.type = std::move(type);
    tier.cn = std::move(cn);
    tier.algorithm = std::string(stored_name(answers.algorithm));
    tier.organization = answers.organization;
    tier.organizational_units = answers.organizational_units;
    tier.domain_components = answers.domain_components;
    tier.fips_mode = answers.fips_mode;
    tier.path_length_constraint = path_length;
    tier.serial_counter = serial_counter;
    tier.created = base::UtcTime::now();
    return tier;
}

// Dereferences run.lockbox without a check, so set_up_lockbox must have succeeded first. `phrase`
// opens the error text and tells the user which secret could not be stored; `algorithm` is empty
// for a secret that is not a key, such as the Windows password.
StepResult store_key(SetupRun& run, std::string_view name, base::ByteView value, std::optional<std::string_view> algorithm,
                     std::string_view description, std::string_view phrase) {
    if (auto stored = run.lockbox->store_key(name, value, algorithm, description); !stored)
        return base::Err(installer_error(phrase, stored.error().to_string()));
    return {};
}

// Writes the same certificate in both encodings and stops at the first failure, so the PEM file
// can be left without its DER twin.
StepResult write_certificate_files(const fs::path& pem_path, const fs::path& der_path, std::string_view pem,
                                   base::ByteView der) {
    DRELM_TRY_VOID(write_whole(pem_path, pem));
    return write_whole(der_path, base::as_text(der));
}

// A CA, or a key waiting for its certificate, that a setup run must never replace: the CA files
// or the lockbox entries of an earlier installation.
StepResult refuse_existing_ca(SetupRun& run) {
    // The three-tier setup writes the root and issuing records; the other deployments all write
    // config.json. One hit is enough to refuse, whatever deployment is chosen now.
    for (const char* name : {"config.json", "root-config.json", "issuing-config.json"})
        if (path_present(run.ca_dir / name)) return base::Err(existing_ca_message(run.state_dir));
    // Catches a run that broke off halfway: keys are stored before the record is written, so a key
    // can exist without any of the files above.
    for (const std::string_view key :
         {common::kLockboxRootCaKey, common::kLockboxIssuingCaKey, common::kLockboxPendingSubordinateKey}) {
        auto held = run.lockbox->contains(key);
        // A lockbox that cannot answer stops the setup; treating the error as "not there" could
        // let an existing key be overwritten.
        if (!held) return base::Err(held.error().to_string());
        if (*held) return base::Err(existing_ca_message(run.state_dir));
    }
    return {};
}

// The root tier: its certificate files, its key in the lockbox and its record.
base::Result<core::cert::CaCreated, std::string> create_root(SetupRun& run, std::uint8_t path_length,
                                                             const char* record_name, std::string_view store_phrase) {
    // The order is certificate files, key, record. The record comes last, so its presence means
    // that the certificate and key were stored before it. A failure after the key was stored
    // leaves an entry that refuse_existing_ca finds on the next attempt.
    const WizardAnswers& a = run.answers;
    CaParams params = CaParams::root(a.root_ca_name, algorithm_id(a.algorithm));
    // Replaces the subject that the factory derived from the name alone with the full one,
    // including organization, units and domain components.
    params.subject = DRELM_TRY(compose_subject(a, a.root_ca_name));
    // The number of CA levels allowed below the root: 0 lets it issue server certificates but no
    // further CA, 1 leaves room for the single issuing CA of the three-tier setup.
    params.path_len = path_length;
    auto root = core::cert::init_root(std::move(params));
    if (!root) return base::Err(installer_error(installer_phrase::kInitializeRootCa, root.error().to_string()));
    DRELM_TRY_VOID(write_certificate_files(run.ca_dir / "root.crt", run.ca_dir / "root.der", root->certificate_pem,
                                           root->certificate_der));
    DRELM_TRY_VOID(store_key(run, common::kLockboxRootCaKey, root->private_key_pem.bytes(), stored_name(a.algorithm),
                             "Root CA private key", store_phrase));
    DRELM_TRY_VOID(write_state_file(run.ca_dir / record_name,
                                    ca_tier_config_json(tier_config(a, "root", a.root_ca_name, path_length,
                                                                    root->authority.serial_counter))));
    // Handed back whole, because the three-tier setup still needs the authority to sign with and
    // the PEM text for the chain file.
    return std::move(root).value();
}

// The root is the issuer itself here, so its path length is 0 and its record is the plain
// config.json.
StepResult create_two_tier(SetupRun& run) {
    auto root = DRELM_TRY(create_root(run, 0, "config.json", installer_phrase::kStoreRootKeyInLockbox));
    run.done(fmt::format("Root CA initialized ({})", stored_name(run.answers.algorithm)));
    run.detail("Certificate: " + run.ca_dir.string() + "/root.crt");
    run.locked("Private key stored in encrypted lockbox");
    // Moved last, as nothing below needs the root any more; from here on run.ca is the authority
    // of this setup.
    run.ca = CaInUse{std::move(root.authority), algorithm_id(run.answers.algorithm)};
    return {};
}

// Creates the root completely, files, key and record, before the issuing tier begins. If the
// second half fails, the root stays on disk, and another run on the same state directory is
// refused because root-config.json exists.
StepResult create_three_tier(SetupRun& run) {
    const WizardAnswers& a = run.answers;
    const core::algo::AlgorithmId algorithm = algorithm_id(a.algorithm);
    auto root = DRELM_TRY(create_root(run, 1, "root-config.json", installer_phrase::kStoreRootKey));
    run.done("Root CA initialized");

    CaParams issuing_params = CaParams::intermediate(a.issuing_ca_name, algorithm);
    issuing_params.subject = DRELM_TRY(compose_subject(a, a.issuing_ca_name));
    // Signed by the root that was just created, so root.authority has to be alive and unmoved up
    // to this call.
    auto issuing = core::cert::init_intermediate(std::move(issuing_params), root.authority);
    if (!issuing) return base::Err(installer_error(installer_phrase::kInitializeIssuingCa, issuing.error().to_string()));
    DRELM_TRY_VOID(write_certificate_files(run.ca_dir / "issuing.crt", run.ca_dir / "issuing.der",
                                           issuing->certificate_pem, issuing->certificate_der));
    DRELM_TRY_VOID(store_key(run, common::kLockboxIssuingCaKey, issuing->private_key_pem.bytes(), stored_name(a.algorithm),
                             "Issuing CA private key", installer_phrase::kStoreIssuingKey));
    // The issuing certificate goes first and its signer after it, the order in which TLS servers
    // send a chain. The "\n" keeps the two PEM blocks apart even if the first has no line end.
    DRELM_TRY_VOID(write_whole(run.ca_dir / "chain.crt", issuing->certificate_pem + "\n" + root.certificate_pem));
    CaTierConfig issuing_tier = tier_config(a, "issuing", a.issuing_ca_name, 0, issuing->authority.serial_counter);
    issuing_tier.parent = "root";
    DRELM_TRY_VOID(write_state_file(run.ca_dir / "issuing-config.json", ca_tier_config_json(issuing_tier)));
    run.done("Issuing CA initialized");
    run.detail("Chain: " + run.ca_dir.string() + "/chain.crt");
    // Only the issuing authority is passed on. The root object ends with this function; its key
    // remains in the lockbox.
    run.ca = CaInUse{std::move(issuing->authority), algorithm};
    return {};
}

// Fills in this run's request path, state directory and port, so the commands can be copied from
// the screen.
void print_subordination_steps(const SetupRun& run, const fs::path& csr_path) {
    const std::string rule = styled("  " + repeat("═", 54), Colour::Yellow);
    const std::string state_dir = run.state_dir.string();
    run.line();
    run.line(rule);
    run.line(styled("  NEXT STEPS - Windows CA Subordination", Colour::Yellow));
    run.line(rule);
    run.line();
    run.line("  1. Submit the CSR to your Windows CA:");
    run.line("     certreq -submit -attrib \"CertificateTemplate:SubCA\" " + csr_path.string());
    run.line();
    run.line("  2. Once issued, import the signed certificate:");
    run.line("     ./drelm-acme --import-cert <signed-cert.cer> --state-dir " + state_dir);
    run.line();
    run.line("  3. Then start the ACME server:");
    run.line(fmt::format("     ./drelm-acme --state-dir {} --port {}", state_dir, run.answers.acme_port));
    run.line();
}

// Ends without a certificate: the key pair is made here, the request goes to a file, and the key
// waits in the lockbox for the signed certificate. run.ca is not set, which is why
// set_up_certificate_authority answers false for this deployment.
StepResult request_windows_subordinate(SetupRun& run) {
    const WizardAnswers& a = run.answers;
    const core::algo::AlgorithmId algorithm = algorithm_id(a.algorithm);
    auto key = core::algo::KeyPair::generate(algorithm);
    if (!key) return base::Err(installer_error(installer_phrase::kGenerateKeyPair, key.error().to_string()));
    core::cert::CsrParams request;
    request.subject = DRELM_TRY(compose_subject(a, a.issuing_ca_name));
    // `key` is a result that holds a pointer, hence the two dereferences.
    auto csr = core::cert::build_csr_der(request, **key);
    if (!csr) return base::Err(installer_error(installer_phrase::kCreateCsr, csr.error().to_string()));
    const fs::path csr_path = a.csr_path ? fs::path(*a.csr_path) : run.ca_dir / "drelm-acme.csr";
    // A bare file name such as "request.csr" has an empty parent path, so there is no directory to
    // create.
    if (csr_path.has_parent_path()) DRELM_TRY_VOID(make_directories(csr_path.parent_path()));
    // Written before the key is stored. If storing fails, a request without a key is left over;
    // refuse_existing_ca does not look for it, so setup can be run again.
    DRELM_TRY_VOID(write_whole(csr_path, core::cert::csr_der_to_pem(*csr)));
    auto key_pem = (*key)->private_key_pem();
    if (!key_pem) return base::Err(installer_error(installer_phrase::kExportPrivateKey, key_pem.error().to_string()));
    // Kept under a name of its own, apart from the issuing key, because no certificate belongs to
    // it yet. refuse_existing_ca checks this name too, so a new run cannot replace a key whose
    // request may already have been submitted.
    DRELM_TRY_VOID(store_key(run, common::kLockboxPendingSubordinateKey, key_pem->bytes(), stored_name(a.algorithm),
                             "Pending subordinate CA key", installer_phrase::kStorePendingKey));
    // The import issues the server's TLS certificate for the host recorded here.
    DRELM_TRY_VOID(write_state_file(run.ca_dir / "config.json",
                              pending_subordinate_config_json(a.issuing_ca_name, a.algorithm, a.fips_mode, csr_path.string(),
                                                              external_url(a.external_hostname, a.acme_port),
                                                              base::UtcTime::now())));
    run.done("CSR generated: " + csr_path.string());
    print_subordination_steps(run, csr_path);
    return {};
}

// Sets up no local authority: run.ca is left as it was although the setup goes on, so later steps
// must not assume that it holds a CA.
StepResult configure_windows_bridge(SetupRun& run) {
    if (!run.answers.windows_ca) return base::Err(std::string(kWindowsBridgeConfigurationMissing));
    const WindowsBridgeSettings& windows = *run.answers.windows_ca;
    // Stored ahead of the record, with no algorithm since it is a password. Its lockbox name is
    // not among those refuse_existing_ca checks, so a failure between the two writes does not
    // block another attempt.
    DRELM_TRY_VOID(store_key(run, common::kLockboxWindowsCaPassword, base::as_bytes(windows.password), std::nullopt,
                             "Windows CA WinRM password", installer_phrase::kStoreWindowsCaPassword));
    DRELM_TRY_VOID(write_state_file(run.ca_dir / "config.json", windows_bridge_config_json(windows, base::UtcTime::now())));
    run.done("Windows CA Bridge configured");
    run.detail("CA: " + windows.hostname + "\\" + windows.ca_name);
    run.detail("Template: " + windows.template_name);
    return {};
}

// Takes over an existing CA: the PFX supplies certificate, key, parents and algorithm, while the
// answers supply the path, the password and the names for the record. The record is written last,
// after the certificate files and the key.
StepResult import_pfx(SetupRun& run) {
    const WizardAnswers& a = run.answers;
    if (!a.pfx_path) return base::Err(std::string("PFX path not configured"));
    if (!a.pfx_password) return base::Err(std::string("PFX password not configured"));
    run.detail("Parsing PFX file: " + *a.pfx_path);
    auto file = base::read_file(*a.pfx_path);
    if (!file) return base::Err(installer_error(installer_phrase::kReadPfxFile, file_error_text(file.error())));
    auto read = run.env.read_pfx(base::as_bytes(*file), *a.pfx_password);
    if (!read) return base::Err(std::move(read).error());
    PfxCa pfx = std::move(read).value();
    const core::algo::AlgorithmId algorithm = pfx.algorithm;
    const std::string_view algorithm_name = core::algo::display_name(algorithm);
    run.detail(fmt::format("Detected algorithm: {}", algorithm_name));

    // Treated as an intermediate even if the imported certificate is self-signed. The private key
    // moves into the authority here, so `pfx` must not be asked for it afterwards.
    auto authority = core::cert::CertificateAuthority::create(core::cert::CaKind::Intermediate, pfx.certificate_der,
                                                              std::move(pfx.private_key_der), algorithm, 1);
    if (!authority) return base::Err(installer_error(installer_phrase::kLoadImportedCa, authority.error().to_string()));
    DRELM_TRY_VOID(write_certificate_files(run.ca_dir / "issuing.crt", run.ca_dir / "issuing.der",
                                           authority->certificate_pem(), authority->certificate_der()));

    // chain.crt: the imported certificate, then its parents. root.crt: the chain's last
    // certificate when it signed itself, which is the imported one when it came alone.
    std::string chain = authority->certificate_pem();
    // Points into `authority`, so the authority may not be moved before the last use of this
    // pointer below.
    const core::cert::Certificate* last = &authority->certificate();
    std::string last_pem = authority->certificate_pem();
    std::vector<core::cert::Certificate> parents;
    // `n` counts from 0 in both the file names and the error texts: two parents give chain-0.crt
    // and chain-1.crt. A parent that cannot be decoded ends the import, with the files written so
    // far left in place.
    for (std::size_t n = 0; n < pfx.parents_der.size(); ++n) {
        auto parent = core::cert::decode_certificate_der(pfx.parents_der[n]);
        if (!parent) return base::Err(installer_error(installer_phrase::kParseChainCert, n, parent.error().to_string()));
        auto pem = core::cert::certificate_to_pem(*parent);
        if (!pem) return base::Err(installer_error(installer_phrase::kEncodeChainCert, n, pem.error().to_string()));
        DRELM_TRY_VOID(write_whole(run.ca_dir / fmt::format("chain-{}.crt", n), *pem));
        chain += "\n" + *pem;
        last_pem = *pem;
        parents.push_back(std::move(parent).value());
    }
    // Taken after the loop because push_back may reallocate the vector, which would leave an
    // earlier pointer into it dangling.
    if (!parents.empty()) last = &parents.back();
    // Compares the encoded names. With two parents the second one is examined; if its issuer is
    // another CA, the chain stops short of the root and no root.crt is written.
    if (last->subject_der == last->issuer_der)
        DRELM_TRY_VOID(write_certificate_files(run.ca_dir / "root.crt", run.ca_dir / "root.der", last_pem, last->der));
    DRELM_TRY_VOID(write_whole(run.ca_dir / "chain.crt", chain));

    // The key is fetched back from the authority, which took it over above, and exported as PEM,
    // the form in which the other deployments store theirs.
    auto key = authority->key_pair();
    if (!key) return base::Err(installer_error(installer_phrase::kLoadImportedCa, key.error().to_string()));
    auto key_pem = (*key)->private_key_pem();
    if (!key_pem) return base::Err(installer_error(installer_phrase::kLoadImportedCa, key_pem.error().to_string()));
    // Uses the same lockbox name as the issuing CA of a three-tier setup, so a later run finds the
    // imported key in refuse_existing_ca as well.
    DRELM_TRY_VOID(store_key(run, common::kLockboxIssuingCaKey, key_pem->bytes(), algorithm_name,
                             "Imported CA private key (from PFX)", installer_phrase::kStoreImportedKey));

    ImportedCaConfig imported;
    imported.source = *a.pfx_path;
    imported.algorithm = std::string(algorithm_name);
    imported.cn = a.issuing_ca_name;
    imported.organization = a.organization;
    // Counts the parents alone, not the imported certificate: 0 when it came by itself.
    imported.chain_certs = parents.size();
    imported.imported = base::UtcTime::now();
    DRELM_TRY_VOID(write_state_file(run.ca_dir / "config.json", imported_ca_config_json(imported)));
    run.done(fmt::format("CA imported from PFX ({})", algorithm_name));
    run.detail("Certificate: " + run.ca_dir.string() + "/issuing.crt");
    run.locked("Private key stored in encrypted lockbox");
    if (!parents.empty()) run.detail(fmt::format("Chain: {} parent certificate(s) saved", parents.size()));
    // The move comes last because `last` pointed into this authority until the root files were
    // written.
    run.ca = CaInUse{std::move(authority).value(), algorithm};
    return {};
}

// Printed in addition to the returned error, and just for a permission failure; other errors have
// no such remedy to offer.
void print_permission_help(const SetupRun& run) {
    const std::string rule = styled("  " + repeat("═", 56), Colour::Red);
    run.line();
    run.line(rule);
    run.line(styled("  ERROR: Permission denied", Colour::Red, Style::Bold));
    run.line(rule);
    run.line();
    run.line("  Cannot create directory: " + run.state_dir.string());
    run.line();
    run.line("  " + styled("Option 1:", Colour::Yellow) + " Run with sudo:");
    run.line("    sudo ./drelm-acme");
    run.line();
    run.line("  " + styled("Option 2:", Colour::Yellow) + " Use a user-writable location:");
    run.line("    ./drelm-acme");
    run.line("    Then enter: ~/drelm-acme or ~/.local/share/drelm-acme");
    run.line();
}

}  // namespace

StepResult create_state_directory(SetupRun& run) {
    run.header(1, "Creating data directory...");
    std::error_code error;
    // An existing directory is no error here, so setup can be started on one that is already
    // there. The overload with an error code reports failures without throwing.
    fs::create_directories(run.state_dir, error);
    if (error) {
        if (error == std::errc::permission_denied) print_permission_help(run);
        return base::Err(fmt::format("I/O error: {}: {}", error.message(), run.state_dir.string()));
    }
    run.done(run.state_dir.string());
    return {};
}

StepResult set_up_lockbox(SetupRun& run) {
    run.header(2, "Setting up encrypted key storage...");
    // Also under --yes: the passphrase is typed, never taken from elsewhere.
    if (!run.env.input_is_terminal)
        return base::Err(std::string("No TTY available. Lockbox creation requires interactive passphrase entry."));
    // Asks a second time for confirmation, since a mistyped passphrase would lock the user out of
    // every key stored under it.
    auto entered = run.env.prompter.password("  Set lockbox passphrase (encrypts all CA private keys)",
                                             PasswordConfirmation{"  Confirm passphrase", "Passphrases don't match"});
    if (!entered) return base::Err(entered.error().to_string());
    // Kept in the run, not in a local, so it is still available after this step; the lockbox is
    // opened with a view of it.
    run.passphrase = std::move(entered).value();
    if (run.passphrase.size() < kMinimumPassphraseBytes)
        return base::Err(std::string("Passphrase must be at least 8 characters"));
    auto lockbox = state::open_lockbox(run.state_dir, run.passphrase.view());
    if (!lockbox) return base::Err(lockbox.error().to_string());
    // From here on run.lockbox holds a value, which store_key and refuse_existing_ca rely on
    // without checking.
    run.lockbox.emplace(std::move(lockbox).value());
    run.done("Encrypted lockbox created (AES-256-GCM + Argon2id)");
    return {};
}

// True means setup can carry on; false, given for the Windows subordinate alone, means it has to
// wait for a signed certificate. Needs the lockbox of step 2.
base::Result<bool, std::string> set_up_certificate_authority(SetupRun& run) {
    run.header(3, "Initializing Certificate Authority...");
    // Comes before the directory and everything else is written, so a refused run changes nothing
    // of the earlier installation's CA.
    DRELM_TRY_VOID(refuse_existing_ca(run));
    DRELM_TRY_VOID(make_directories(run.ca_dir));
    switch (run.answers.deployment) {
        case DeploymentType::Standalone2Tier: DRELM_TRY_VOID(create_two_tier(run)); break;
        case DeploymentType::Standalone3Tier: DRELM_TRY_VOID(create_three_tier(run)); break;
        case DeploymentType::WindowsSubCa: DRELM_TRY_VOID(request_windows_subordinate(run)); return false;
        case DeploymentType::WindowsProxy: DRELM_TRY_VOID(configure_windows_bridge(run)); break;
        case DeploymentType::ImportPfx: DRELM_TRY_VOID(import_pfx(run)); break;
    }
    return true;
}

}  // namespace drelm::acme::setup::steps
