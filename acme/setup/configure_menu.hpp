#pragma once
// The configure menu of an existing installation: the admin web interface's settings, the
// server's TLS certificate, the system trust store, a reverse proxy and the admin client
// certificates. One action per visit; the lockbox is never opened.

#include <utility>  // before any Asio header

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/setup/admin_certificate_menus.hpp"
#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"
#include "acme/setup/reverse_proxy.hpp"
#include "acme/setup/trust_store.hpp"

namespace drelm::acme::setup {

// What the menu reaches of the machine: the screen, the trust stores, the web servers.
struct ConfigureMenuSystem {
    AdminMenuScreen screen;
    std::vector<TrustStoreFamily> trust_stores = system_trust_stores();
    WebServerPaths web_servers;
};

// The error is the message of the step that failed; the menu prints nothing for it. A failure to
// trust the CA is shown and is no error.
boost::asio::awaitable<WizardResult> configure_menu(InstallationInfo installation, Prompter prompter);
boost::asio::awaitable<WizardResult> configure_menu(InstallationInfo installation, Prompter prompter,
                                                    ConfigureMenuSystem system);

}  // namespace drelm::acme::setup
