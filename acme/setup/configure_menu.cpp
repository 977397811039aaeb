#include "acme/setup/configure_menu.hpp"

namespace drelm::acme::setup {

boost::asio::awaitable<WizardResult> configure_menu(InstallationInfo installation, Prompter prompter) {
    (void)installation;
    (void)prompter;
    co_return base::Err(std::string("The configure menu is not available in this build yet"));
}

}  // namespace drelm::acme::setup
