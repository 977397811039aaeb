#pragma once
// How the installer's dialogs end: success, or one message for the operator made of a fixed
// phrase and the underlying error's text.

#include <string>

#include "base/result.hpp"

namespace drelm::acme::setup {

using WizardResult = base::Result<void, std::string>;

}  // namespace drelm::acme::setup
