#pragma once
// The rules the setup interview applies to typed answers: cleaning the external host name,
// resolving the installation directory, the terms' acceptance phrase, and the checks that keep
// the host and bind address fit for the root-run service, its environment and web-server files.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace drelm::acme::setup {

// Removes a leading "https://" (else "http://"), then everything from the first "/", then a
// trailing ":" with only digits after it, unless the text begins with "[" or is a bare IPv6
// address (two or more ":"). With `report`, each cut is described there as a yellow warning.
std::string normalize_hostname(std::string_view text, std::FILE* report);

// "~" and "~/rest" from home_dir_or_tmp(), an absolute path as it is, anything else joined to
// the current directory.
std::string resolve_install_path(std::string_view text);
// The same, except that other texts stay as they are (the review screen's edit).
std::string resolve_edited_install_path(std::string_view text);

// Exactly 8 bytes equal to "I ACCEPT" with ASCII letters compared without regard to case.
bool is_accept_phrase(std::string_view answer);

// Why `host` cannot be the external host name (it must be a DNS name or an IP address written
// without brackets, with no control characters); none when it can.
std::optional<std::string> host_name_problem(std::string_view host);
// Why `address` cannot be the bind address (it must be an IPv4 or IPv6 address); none when it can.
std::optional<std::string> bind_address_problem(std::string_view address);

// A bare IPv6 address in brackets, any other host as it is.
std::string url_host(std::string_view host);
// "https://" + url_host(host) + ":" + port; the port is always written.
std::string external_url(std::string_view host, std::uint16_t port);

}  // namespace drelm::acme::setup
