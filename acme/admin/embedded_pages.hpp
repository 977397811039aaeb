#pragma once
// The admin interface's HTML pages, built into the program from the files of this folder and
// handed out byte for byte.

#include <string_view>

namespace drelm::acme::admin::embedded {

// login_page.html
std::string_view login_page();

}  // namespace drelm::acme::admin::embedded
