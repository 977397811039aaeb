// Feeds arbitrary bodies to the login form's decoding as the login route runs it. Besides not
// crashing: a body either gives both members as UTF-8 text, or is refused with 422 naming the
// member at fault; a body that names each member once without escapes gives them as written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/server/admin_routes.hpp"
#include "base/utf8.hpp"

namespace {

using namespace drelm::acme::server;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    drelm::acme::http::Request request{.method = "POST", .target = "/admin/login",
                                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}}, .body = text};
    const auto form = form_body_input(request, FormReader<drelm::acme::admin::LoginForm>(read_login_form));
    if (form) {
        require(drelm::base::is_valid_utf8(form->username));
        require(drelm::base::is_valid_utf8(form->password.view()));
    } else {
        require(form.error().status == 422);
        require(form.error().body.starts_with(kFormRefusal));
        require(form.error().body.find("`username`") != std::string::npos ||
                form.error().body.find("`password`") != std::string::npos);
    }
    // "username=<a>&password=<b>" with plain texts reads back as written.
    const auto amp = text.find('&');
    if (amp != std::string::npos && text.find_first_of("%+", 0) == std::string::npos && drelm::base::is_valid_utf8(text)) {
        const std::string user = text.substr(0, amp);
        const std::string pass = text.substr(amp + 1);
        if (user.find_first_of("&=") == std::string::npos && pass.find_first_of("&=") == std::string::npos) {
            request.body = "username=" + user + "&password=" + pass;
            const auto plain = form_body_input(request, FormReader<drelm::acme::admin::LoginForm>(read_login_form));
            require(plain.has_value() && plain->username == user && plain->password.view() == pass);
        }
    }
    return 0;
}
