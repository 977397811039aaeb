/*
 * Picks the external signer from the "type" in the CA's configuration file; a null result leaves
 * signing to the local CA, and the two builders judge the settings they are handed.
 */
#include "acme/server/signer_selection.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "acme/signer/ndes_signer.hpp"
#include "acme/signer/windows_ca_signer.hpp"
#include "base/json_file.hpp"

namespace drelm::acme::server {

std::shared_ptr<signer::ExternalSigner> select_signer(const AcmeServerConfig& config) {
    if (!config.state_dir) return nullptr;
    const auto document = base::read_json_file(*config.state_dir / "ca" / "config.json");
    if (!document || !document->is_object() || document->empty()) return nullptr;
    const auto type = document->find("type");
    if (type == document->end() || !type->is_string()) return nullptr;
    // get_ref throws on a type mismatch, so the is_string test must come first. The comparisons
    // are exact: "Windows_Bridge" selects nothing.
    const auto& name = type->get_ref<const std::string&>();
    if (name == "windows_bridge") {
        const auto settings = document->find("windows_ca");
        if (settings == document->end()) return nullptr;
        const base::SecretString* passphrase = config.lockbox_passphrase ? &*config.lockbox_passphrase : nullptr;
        return signer::build_windows_signer(*settings, config.state_dir, passphrase);
    }
    if (name == "ndes_bridge") return signer::build_ndes_signer(*document);
    return nullptr;
}

}  // namespace drelm::acme::server
