/*
 * Builds the start-up policy in three layers. load_domain_policy picks at most one file and merges
 * the options into its lists, read_domain_policy_file turns a path into lists or an error text,
 * and parse_domain_policy splits the text line by line. The parser works on views into the
 * caller's text and copies a pattern when it enters a list, so the result outlives the text. No
 * state is kept between calls.
 */
#include "acme/server/domain_policy_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "acme/server/start_server_files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::server {

namespace {

constexpr std::string_view kTarget = "drelm_acme::server_startup";

enum class Section { None, Allowed, Denied, Other };

// The line up to its comment: a "#" at the start or right after a white-space character.
std::string_view without_comment(std::string_view line) {
    bool after_space = true;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '#' && after_space) return line.substr(0, i);
        // Whole code points are decoded so that white space outside ASCII, such as U+00A0, also
        // opens a comment. A byte that does not decode counts as one non-space character, which
        // keeps the loop moving.
        const auto c = base::decode_utf8_char(line.substr(i));
        const std::size_t length = c ? c->length : 1;
        after_space = c && is_white_space(c->code_point);
        i += length;
    }
    return line;
}

// The quotes need not be paired: `"a.test` loses its one quote, and a text made of quotes alone
// becomes empty.
std::string_view strip_all(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

DomainPolicyLists parse_domain_policy(std::string_view text) {
    DomainPolicyLists lists;
    Section section = Section::None;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a line feed `end` is npos and `end + 1` would wrap to 0, giving the same text
        // again without end; the empty view stops the loop instead.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        // The comment goes first, so that the white space before its "#" is trimmed too; the trim
        // also takes the CR of a CRLF line end.
        line = trim_white_space(without_comment(line));
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            const std::string name = ascii_lower(trim_white_space(line.substr(1, line.size() - 2)));
            section = name == "allowed" ? Section::Allowed : name == "denied" ? Section::Denied : Section::Other;
            continue;
        }
        // Headers are recognised before quotes are stripped, so `"[denied]"` in quotes is an entry
        // and does not switch the section.
        const std::string_view entry = trim_white_space(strip_all(strip_all(line, '"'), '\''));
        if (entry.empty()) continue;
        if (section == Section::Allowed) lists.allowed.emplace_back(entry);
        else if (section == Section::Denied) lists.denied.emplace_back(entry);
    }
    return lists;
}

base::Result<DomainPolicyLists, std::string> read_domain_policy_file(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return base::Err(fmt::format("Failed to read domain policy file '{}': {}", path.string(), text.error().message));
    return parse_domain_policy(text->view());
}

base::Result<DomainPolicySettings, ServerError> load_domain_policy(
    const std::optional<std::filesystem::path>& explicit_file, const std::optional<std::filesystem::path>& state_dir,
    const std::vector<std::string>& allow_options, const std::vector<std::string>& deny_options) {
    std::optional<std::filesystem::path> file = explicit_file;
    // The existence check keeps a missing default file silent; without it each start without one
    // would log the warning below.
    if (!file && state_dir && path_exists(*state_dir / "domain-policy.toml")) file = *state_dir / "domain-policy.toml";

    DomainPolicyLists lists;
    DomainPolicySettings settings;
    if (file) {
        auto read = read_domain_policy_file(*file);
        if (read) {
            lists = std::move(*read);
            base::log::info(kTarget, "Loaded domain policy file",
                            {{"path", file->string()}, {"allowed_count", lists.allowed.size()},
                             {"denied_count", lists.denied.size()}});
            settings.source = file->string();
        } else if (explicit_file) {
            return base::Err(ServerError(std::move(read.error())));
        } else {
            base::log::warn(kTarget, "Failed to load domain policy file, ignoring",
                            {{"path", file->string()}, {"error", read.error()}});
        }
    }

    lists.allowed.insert(lists.allowed.end(), allow_options.begin(), allow_options.end());
    // The allow step runs before the deny step, so with both kinds of option and no file the label
    // is "CLI flags" once. Deny options set a label only where there is none yet.
    if (!allow_options.empty()) settings.source = settings.source ? *settings.source + " + CLI flags" : "CLI flags";
    lists.denied.insert(lists.denied.end(), deny_options.begin(), deny_options.end());
    if (!deny_options.empty() && !settings.source) settings.source = "CLI flags";

    // `source` can be set while both lists stay absent, as after reading an empty file.
    if (!lists.allowed.empty()) settings.allowed_domains = std::move(lists.allowed);
    if (!lists.denied.empty()) settings.denied_domains = std::move(lists.denied);
    return settings;
}

}  // namespace drelm::acme::server
