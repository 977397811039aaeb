#include "acme/setup/backup_schedule.hpp"

namespace drelm::acme::setup {

boost::asio::awaitable<WizardResult> configure_backup_schedule(std::filesystem::path state_dir, Prompter prompter) {
    (void)state_dir;
    (void)prompter;
    co_return base::Err(std::string("The backup schedule is not available in this build yet"));
}

}  // namespace drelm::acme::setup
