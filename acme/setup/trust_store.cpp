/*
 * Installs a CA certificate by a table of trust-store layouts: the matching entry supplies the
 * target directory, the update command and the failure text together.
 */
#include "acme/setup/trust_store.hpp"

#include "acme/setup/command_output.hpp"
#include "common/system_command.hpp"

namespace drelm::acme::setup {
namespace fs = std::filesystem;

std::vector<TrustStoreFamily> system_trust_stores() {
    return {
        {"/usr/local/share/ca-certificates", {"update-ca-certificates"}, "update-ca-certificates failed"},
        {"/etc/pki/ca-trust/source/anchors", {"update-ca-trust", "extract"}, "update-ca-trust failed"},
    };
}

base::Result<void, std::string> install_ca_trust(const fs::path& certificate,
                                                 const std::vector<TrustStoreFamily>& families) {
    const TrustStoreFamily* family = nullptr;
    // Order decides: when both directories exist, the earlier entry wins and the later one is not
    // touched.
    for (const TrustStoreFamily& candidate : families) {
        if (path_present(candidate.anchor_dir)) {
            family = &candidate;
            break;
        }
    }
    if (family == nullptr) return base::Err(std::string("Could not find system CA trust store"));

    // With an error code, copy_file reports failure here instead of throwing, and the update
    // command is not reached.
    std::error_code error;
    fs::copy_file(certificate, family->anchor_dir / "drelm-ca.crt", fs::copy_options::overwrite_existing, error);
    if (error) return base::Err(error.message());

    auto status = common::run_attached(family->update_command);
    // Fails when the command could not be run; a nonzero exit is handled next.
    if (!status) return base::Err(status.error());
    if (!common::exited_zero(*status)) return base::Err(family->failure_text);
    return base::Ok{};
}

}  // namespace drelm::acme::setup
