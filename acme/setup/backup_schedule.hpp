#pragma once
// The automatic-backup dialog: a systemd timer and service that run the one-shot backup command
// of the installed executable, or their removal.

#include <utility>  // before any Asio header

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"

namespace drelm::acme::setup {

boost::asio::awaitable<WizardResult> configure_backup_schedule(std::filesystem::path state_dir, Prompter prompter);

}  // namespace drelm::acme::setup
