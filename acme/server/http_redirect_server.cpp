/*
 * Answers a request from the path of its target. serve_challenge_or_redirect takes the path, gives
 * a challenge path to serve_challenge when a directory is set, and redirects otherwise.
 * http_redirect_routes puts the settings into one constant shared object, which the handler and
 * each running request own together.
 */
#include "acme/server/http_redirect_server.hpp"

#include <exception>
#include <memory>

#include "acme/http/run_on.hpp"
#include "acme/server/http_redirect_server_paths.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::server {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

struct RedirectSettings {
    std::string external_url;
    std::optional<std::filesystem::path> challenge_dir;
    std::optional<boost::asio::any_io_executor> blocking;
};

// The file's text, or nothing for any failure: missing, unreadable, a directory, not UTF-8.
std::optional<std::string> read_challenge_file(const std::filesystem::path& file) {
    auto content = base::read_file(file);
    if (!content || !base::is_valid_utf8(*content)) return std::nullopt;
    return std::move(content).value();
}

awaitable<Response> serve_challenge(const RedirectSettings& settings, std::string_view token) {
    if (!is_challenge_token(token)) co_return Response::text(400, "Invalid token");
    // The caller must have checked that `challenge_dir` is set. The token check above comes first
    // because it leaves no separator or dot, so the name stays a single component inside the
    // directory.
    const std::filesystem::path file = *settings.challenge_dir / std::string(token);
    std::optional<std::string> content;
    try {
        // The lambda may refer to `file` because this coroutine's frame holds it until the awaited
        // read is done.
        content = co_await http::run_on(settings.blocking, [&file] { return read_challenge_file(file); });
    } catch (const std::exception&) {
        content.reset();
    }
    if (!content) co_return Response::text(404, "Challenge not found");
    co_return Response::with_body(200, "text/plain", std::move(*content));
}

// The settings travel by owner, so that a request outlives any copy of the router it came through.
awaitable<Response> serve_challenge_or_redirect(std::shared_ptr<const RedirectSettings> settings,
                                                const Request& request) {
    const std::string_view path = redirect_path_of(request.target);
    if (settings->challenge_dir) {
        // The prefix alone, with nothing after it, gives an empty token and so a 400, not a
        // redirect. The token is a view into the request's target, so the request must outlive
        // this coroutine.
        if (const auto token = challenge_token_of(path)) co_return co_await serve_challenge(*settings, *token);
    }
    // 308 tells the client to repeat the request with the same method and body, which 301 and 302
    // do not guarantee.
    co_return Response::empty(308, redirect_location(settings->external_url, path));
}

}  // namespace

http::Handler http_redirect_routes(std::string external_url, std::optional<std::filesystem::path> http_challenge_dir,
                                   std::optional<boost::asio::any_io_executor> blocking) {
    auto settings = std::make_shared<const RedirectSettings>(
        RedirectSettings{std::move(external_url), std::move(http_challenge_dir), std::move(blocking)});
    return [settings](Request& request) { return serve_challenge_or_redirect(settings, request); };
}

}  // namespace drelm::acme::server
