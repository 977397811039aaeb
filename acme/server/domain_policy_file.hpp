#pragma once
// The domain policy of the server at start-up: the allow- and deny-lists of host-name patterns
// from the optional policy file (by default `domain-policy.toml` of the state directory) and from
// the repeatable --allow-domain and --deny-domain options, with a label saying where they came
// from. How a name is held against the lists is the engine's check, not this file's.
//
// The file is a small subset of TOML read line by line, each line trimmed:
//
//   # a comment
//   [allowed]
//   *.internal.example      # a comment after white space
//   "exact.example"
//   [denied]  # old entries below
//   bad.internal.example
//
// A "#" that starts a line, or follows white space, starts a comment: so `[denied]  # old` is a
// header and its deny patterns never fall into the allow list. Headers ([allowed], [denied],
// written in any case and with blanks inside the brackets) choose the list; entries before the
// first header or under another header are dropped. An entry loses its surrounding double quotes,
// then its single quotes, then white space; an empty entry is dropped.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/server/server_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::server {

struct DomainPolicyLists {
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

// The patterns of a policy file's text, in file order. No text is refused.
DomainPolicyLists parse_domain_policy(std::string_view text);

// The patterns of the file, or "Failed to read domain policy file '<path>': <system message>"
// (missing, no permission, not UTF-8).
base::Result<DomainPolicyLists, std::string> read_domain_policy_file(const std::filesystem::path& path);

// The three policy members of the server configuration; each absent when empty or unset.
struct DomainPolicySettings {
    std::optional<std::vector<std::string>> allowed_domains;
    std::optional<std::vector<std::string>> denied_domains;
    // The file's path, that path followed by " + CLI flags", or "CLI flags".
    std::optional<std::string> source;
};

// Reads `explicit_file`, else `<state_dir>/domain-policy.toml` when it exists, and merges the
// option patterns after the file's. An explicit file that cannot be read ends start-up with the
// reader's text; an unreadable default file is a WARN "Failed to load domain policy file,
// ignoring" and the options still apply. A file read logs INFO "Loaded domain policy file" with
// its own counts (target drelm_acme::server_startup).
base::Result<DomainPolicySettings, ServerError> load_domain_policy(
    const std::optional<std::filesystem::path>& explicit_file, const std::optional<std::filesystem::path>& state_dir,
    const std::vector<std::string>& allow_options, const std::vector<std::string>& deny_options);

}  // namespace drelm::acme::server
