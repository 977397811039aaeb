#include "acme/setup/security_menu.hpp"

namespace drelm::acme::setup {

WizardResult security_menu(const InstallationInfo& installation, Prompter prompter) {
    (void)installation;
    (void)prompter;
    return base::Err(std::string("The security menu is not available in this build yet"));
}

}  // namespace drelm::acme::setup
