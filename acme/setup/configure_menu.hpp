#pragma once
// The configure menu of an existing installation: the admin web interface's settings, the
// server's TLS certificate, the system trust store, a reverse proxy and the admin client
// certificates. One action per visit; the lockbox is never opened.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"

namespace drelm::acme::setup {

boost::asio::awaitable<WizardResult> configure_menu(InstallationInfo installation, Prompter prompter);

}  // namespace drelm::acme::setup
