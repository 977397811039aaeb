/*
 * Sends HTTP requests through libcurl's multi interface on an Asio event loop, so a waiting
 * coroutine blocks no thread. send_request checks the request and makes one Transfer for each
 * address it tries; run_transfer posts that to the client's strand and sleeps until its outcome is
 * set. On the strand, libcurl names through callbacks the sockets and the time-out it wants
 * watched, and Impl reports events back and then collects finished transfers. While the client
 * runs, the strand takes the place of a mutex for the multi handle and both maps.
 */
#include "acme/http/outbound_http_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drelm::acme::http {

namespace asio = boost::asio;
using Kind = OutboundHttpError::Kind;
using Outcome = base::Result<OutboundResponse, OutboundHttpError>;

namespace {

// Ignores the locale, unlike std::tolower, and leaves bytes outside A to Z as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// RFC 9110 token characters: the method and header names.
bool is_token(std::string_view text) {
    // all_of is true for an empty range, so an empty name would otherwise pass.
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// The length 3 is given because the literal holds a NUL, at which a plain string_view would end. A
// line break in a value would begin a header line of its own, and a NUL would cut the text short
// where libcurl takes it as a C string.
bool has_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Line ends are cut at the back because libcurl hands over header lines with theirs. The result is
// a view into the argument's storage.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// libcurl wants one process-wide initialisation before any handle exists.
bool curl_ready() {
    // Threads that arrive during the first call wait for it to end, so `ready` is read only after
    // it was written. A failure is remembered and not tried again.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

std::string milliseconds_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// One attempt of a request at one address (or at the URL's own host), as the client's strand
// drives it. The caller waits on `waiter`, which never expires by itself: the strand cancels it
// once `outcome` is set.
struct Transfer {
    Transfer(asio::any_io_executor caller, std::shared_ptr<const OutboundRequest> request,
             std::optional<asio::ip::address> address, std::chrono::milliseconds time_left)
        : request(std::move(request)), address(std::move(address)), time_left(time_left), waiter(std::move(caller)) {
        waiter.expires_at(asio::steady_timer::time_point::max());
    }

    // Keeps the strings alive that libcurl merely points at, above all the body.
    std::shared_ptr<const OutboundRequest> request;
    // Empty when libcurl is to resolve the URL's host itself.
    std::optional<asio::ip::address> address;
    // What remained of the request's whole time-out when this attempt was made.
    std::chrono::milliseconds time_left;

    // The handle and the two lists belong to the transfer, but no destructor frees them:
    // release_curl has to run.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* connect_to = nullptr;
    // libcurl writes its message here, so the transfer must stay at one address while the easy
    // handle lives.
    char error_buffer[CURL_ERROR_SIZE] = {};

    OutboundResponse response;
    bool head_complete = false;  // the final response's head has ended
    // Shows outcome_of that the server had been reached when a time-out struck.
    bool any_head_line = false;
    bool body_too_large = false;

    // Written by finish on the strand before it cancels `waiter`, and read by the caller's
    // coroutine once that wait has ended.
    std::optional<Outcome> outcome;
    asio::steady_timer waiter;
};

// Status line or header line of a response head, as libcurl hands them over one by one.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    // Every path returns the full length, even for lines that are dropped, because any other count
    // makes libcurl fail the transfer.
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    t.any_head_line = true;
    if (t.head_complete) return length;  // trailers of a chunked body: not part of the head
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx interim one): "HTTP/1.1 404 Not Found".
        t.response.headers.clear();
        t.response.reason.clear();
        t.response.status = 0;
        // For "HTTP/1.1 404 Not Found" this leaves " 404 Not Found"; the digits then give 404 and
        // the rest gives the reason "Not Found". Without a blank, find returns npos, min limits
        // that to the end of the line, and the rest is empty.
        std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
        rest = trim_blanks(rest);
        int status = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
            status = status * 10 + (rest[digits++] - '0');
        // Fewer than three digits leave the status at 0. The head then does not count as complete,
        // and outcome_of reports a Transfer error even if libcurl ended well.
        t.response.status = digits == 3 ? status : 0;
        t.response.reason = std::string(trim_blanks(rest.substr(digits)));
        return length;
    }
    // An empty line ends a head. After a 100 response the status is below 200, so head_complete
    // stays false and the next status line starts over; only the final response's headers remain.
    if (trim_blanks(line).empty()) {
        if (t.response.status >= 200) t.head_complete = true;
        return length;
    }
    // The first colon separates, so colons inside a value, as in a Location URL, are kept.
    // Repeated names stay separate entries in order of arrival.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;  // a folded continuation line: dropped
    t.response.headers.push_back(
        {std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
    return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Subtracting avoids an overflow of the sum, and the difference cannot go below zero because
    // this check keeps the body within the limit. With a limit of 10 and 8 bytes held, 2 more pass
    // and 3 are refused.
    if (length > t.request->max_body_bytes - t.response.body.size()) {
        t.body_too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t.response.body.append(data, length);
    return length;
}

// libcurl's hook into each TLS connection's context, after its own roots were loaded: the
// request's extra roots join that context's store. A text holding no certificate fails the
// handshake.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    const auto& t = *static_cast<const Transfer*>(user);
    // The optional may be dereferenced because configure installs this hook only when
    // extra_roots_pem is set.
    const std::string& pem = *t.request->tls.extra_roots_pem;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (store == nullptr || !bio) return CURLE_SSL_CERTPROBLEM;
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The store takes a reference of its own, so the one from PEM_read_bio_X509 is freed
        // whether or not adding worked.
        if (X509_STORE_add_cert(store, certificate) == 1) ++added;
        X509_free(certificate);
    }
    // Left in the thread's error queue, that entry could be taken by a later TLS call for its own
    // failure.
    ERR_clear_error();  // the end of the text reads as an error
    return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Also records whether the final response's head had arrived before the failure.
OutboundHttpError failure(Kind kind, std::string detail, const Transfer& t) {
    return OutboundHttpError(kind, std::move(detail), t.head_complete);
}

// What a finished transfer comes to.
Outcome outcome_of(Transfer& t, CURLcode code) {
    const std::string detail = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : curl_easy_strerror(code);
    const std::string cap = "more than " + std::to_string(t.request->max_body_bytes) + " bytes";
    // Tested before the code, because the abort by on_body_bytes reaches this point as a general
    // write error, which the default case would call Transfer.
    if (t.body_too_large) return base::Err(failure(Kind::BodyTooLarge, cap, t));
    switch (code) {
    case CURLE_OK:
        if (!t.head_complete) return base::Err(failure(Kind::Transfer, "no complete response head", t));
        return std::move(t.response);
    case CURLE_URL_MALFORMAT:
        return base::Err(failure(Kind::InvalidRequest, detail, t));
    case CURLE_COULDNT_RESOLVE_HOST:
        return base::Err(failure(Kind::Resolve, detail, t));
    case CURLE_COULDNT_CONNECT:
        return base::Err(failure(Kind::Connect, detail, t));
    // libcurl has one code for a connection that was not made in time and for a response that took
    // too long. The connect time stays 0 until a connection stands, so a positive value or a
    // received head line means Timeout. Otherwise it is Connect, which lets send_request go on to
    // the next address.
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connect_time = 0;
        curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
        const bool connected = connect_time > 0 || t.any_head_line;
        return base::Err(failure(connected ? Kind::Timeout : Kind::Connect, detail, t));
    }
    // A TLS failure is kept apart from Connect, so send_request ends with it and does not try a
    // further address.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return base::Err(failure(Kind::Tls, detail, t));
    default:
        return base::Err(failure(Kind::Transfer, detail, t));
    }
}

// The request's own faults, found before any traffic.
std::optional<OutboundHttpError> request_fault(const OutboundRequest& request) {
    auto invalid = [](std::string detail) { return OutboundHttpError(Kind::InvalidRequest, std::move(detail)); };
    if (!is_token(request.method)) return invalid("method '" + request.method + "' is not a token");
    if (!starts_with_ignoring_case(request.url, "http://") && !starts_with_ignoring_case(request.url, "https://"))
        return invalid("only http and https URLs are fetched, not '" + request.url + "'");
    if (has_line_break_or_nul(request.url) || request.url.find(' ') != std::string::npos)
        return invalid("the URL holds a blank or a line break");
    for (const auto& header : request.headers) {
        if (!is_token(header.name)) return invalid("header name '" + header.name + "' is not a token");
        if (has_line_break_or_nul(header.value)) return invalid("the value of header " + header.name + " holds a line break");
    }
    if (request.user_agent && has_line_break_or_nul(*request.user_agent)) return invalid("the user agent holds a line break");
    // Otherwise the deadline would already have passed and the caller would see a Timeout for what
    // is a mistake in the request.
    if (request.timeout.count() <= 0) return invalid("the time-out must be positive");
    return std::nullopt;
}

}  // namespace

// Pending socket waits, timer waits and posted work each hold a shared_ptr to this object, so it
// outlives the client until they have run. close ends those waits, which lets the last reference
// go.
class OutboundHttpClient::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(asio::any_io_executor executor) : strand_(asio::make_strand(executor)), timer_(strand_) {}

    ~Impl() {
        // Only when the io_context has gone away without running `close` (or never had to):
        // nothing else holds this client, so nothing runs on its strand any more.
        if (multi_ == nullptr) return;
        for (auto& [easy, transfer] : transfers_) {
            curl_multi_remove_handle(multi_, easy);
            release_curl(*transfer);
        }
        transfers_.clear();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        forget_all_sockets();
    }

    std::optional<std::string> init() {
        if (!curl_ready()) return "libcurl cannot be initialised";
        multi_ = curl_multi_init();
        if (multi_ == nullptr) return "curl_multi_init failed";
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
        // libcurl keeps this plain pointer, so the multi handle has to be cleaned up before the
        // object goes; both close and the destructor see to that.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        return std::nullopt;
    }

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    // On the strand: hands the transfer to libcurl, or finishes it at once.
    void start(const std::shared_ptr<Transfer>& t) {
        // A request can reach the strand after close has run, when multi_ is already null.
        if (closed_) return finish(*t, base::Err(OutboundHttpError(Kind::Cancelled, {})));
        t->easy = curl_easy_init();
        if (t->easy == nullptr) return finish(*t, base::Err(OutboundHttpError(Kind::Setup, "curl_easy_init failed")));
        if (const CURLcode code = configure(*t); code != CURLE_OK)
            return finish(*t, base::Err(OutboundHttpError(Kind::Setup, curl_easy_strerror(code))));
        // The map's reference keeps the transfer alive while libcurl holds plain pointers into it.
        transfers_.emplace(t->easy, t);
        // Adding the handle does not send anything yet. libcurl asks for a time-out through
        // timer_callback, and the act call made when that expires sets the transfer going.
        if (const CURLMcode code = curl_multi_add_handle(multi_, t->easy); code != CURLM_OK) {
            transfers_.erase(t->easy);
            return finish(*t, base::Err(OutboundHttpError(Kind::Setup, curl_multi_strerror(code))));
        }
    }

    // On the strand, once the client is dropped: every transfer in flight ends as cancelled, and
    // libcurl lets go of its sockets and timer.
    void close() {
        closed_ = true;
        // The map is moved out so that nothing called in the loop can change what it walks over.
        auto transfers = std::move(transfers_);
        transfers_.clear();
        for (auto& [easy, transfer] : transfers) {
            // The handle leaves the multi handle first, because finish frees it.
            curl_multi_remove_handle(multi_, easy);
            finish(*transfer, base::Err(OutboundHttpError(Kind::Cancelled, {}, transfer->head_complete)));
        }
        // libcurl can still call back about sockets while it closes its pooled connections, so
        // multi_ is cleared and the remaining sockets are let go only after this.
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        multi_ = nullptr;
        forget_all_sockets();
        timer_.cancel();
    }

private:
    // A socket libcurl asked to watch, watched through an Asio descriptor that never owns it:
    // libcurl closes its sockets itself, through `close_socket_callback`.
    struct Socket {
        explicit Socket(const asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd = CURL_SOCKET_BAD;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        // Set while a wait in this direction is pending, so that a second one is not added.
        bool waiting_read = false;
        bool waiting_write = false;
        // An on_ready call posted by arm has not run yet; until then arm posts no other.
        bool kick_pending = false;
        // Set once the socket is no longer watched. Its number may then belong to a new
        // connection, so late handlers check this before they use `fd`.
        bool gone = false;
    };

    CURLcode configure(Transfer& t) {
        CURL* easy = t.easy;
        const OutboundRequest& request = *t.request;
        CURLcode code = CURLE_OK;
        // After the first failure the remaining options are skipped, so the code returned is that
        // of the option that failed.
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
        };
        set(CURLOPT_PRIVATE, static_cast<void*>(&t));
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_PROXY, "");  // an empty proxy: the environment's proxy variables are ignored
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, t.time_left.count())));
        set(CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::max<std::int64_t>(1, std::min(t.time_left, request.connect_timeout).count())));
        set(CURLOPT_ERRORBUFFER, t.error_buffer);
        set(CURLOPT_HEADERFUNCTION, &on_header_line);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
        set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
        set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket_callback);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
        set(CURLOPT_SSL_VERIFYPEER, request.tls.verify ? 1L : 0L);
        set(CURLOPT_SSL_VERIFYHOST, request.tls.verify ? 2L : 0L);
        // This replaces libcurl's default CA file, while extra_roots_pem adds to whatever roots
        // were loaded.
        if (request.tls.ca_file) set(CURLOPT_CAINFO, request.tls.ca_file->c_str());
        if (request.tls.extra_roots_pem) {
            set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
            set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
            // The roots are added to the connection's own store: never to one libcurl caches for
            // the other transfers.
            set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        }
        if (request.user_agent) set(CURLOPT_USERAGENT, request.user_agent->c_str());

        // HEAD needs its own option: set as a mere custom method name, it would leave libcurl
        // waiting for a body that does not come. CURLOPT_CUSTOMREQUEST changes only the word on
        // the request line.
        if (request.method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else {
            if (request.method == "POST") set(CURLOPT_POST, 1L);
            else set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // POST and PUT come here even with an empty body, so that a length of 0 is sent, while a
        // DELETE without a body does not. libcurl does not copy the data, which therefore has to
        // stay in the shared request. The explicit size lets the body contain NUL bytes.
        if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
            set(CURLOPT_POSTFIELDS, request.body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }

        // No "Expect: 100-continue" round trip before a body.
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        for (const auto& header : request.headers) {
            // libcurl takes "Name:" as an order to leave that header out; "Name;" is its form for
            // sending one with an empty value.
            const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        set(CURLOPT_HTTPHEADER, t.header_list);

        if (t.address) {
            // Every host and port of this URL connects to the address, on the URL's port.
            const std::string text = t.address->to_string();
            // The fields are host, port, address to connect to and port to connect to. The first
            // two are empty and match anything, and the empty last one keeps the URL's port. An
            // IPv6 address needs brackets because its own colons would be read as separators. The
            // URL's host name still serves for the Host header and the certificate check.
            const std::string entry = t.address->is_v6() ? "::[" + text + "]:" : "::" + text + ":";
            t.connect_to = curl_slist_append(nullptr, entry.c_str());
            set(CURLOPT_CONNECT_TO, t.connect_to);
        }
        return code;
    }

    // The handle must already be out of the multi handle. It is freed before the lists because it
    // still points at them, and the pointers are cleared so that a second call does nothing.
    static void release_curl(Transfer& t) {
        if (t.easy != nullptr) curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
        curl_slist_free_all(t.connect_to);
        t.connect_to = nullptr;
    }

    // Sets the outcome and wakes the waiting coroutine. The transfer is out of the multi handle.
    void finish(Transfer& t, Outcome outcome) {
        // The outcome is set before the cancel, because the coroutine may resume on another thread
        // at once and read it.
        t.outcome.emplace(std::move(outcome));
        release_curl(t);
        t.waiter.cancel();
    }

    void act(curl_socket_t fd, int events) {
        // A handler that was queued before close may still arrive here afterwards.
        if (multi_ == nullptr) return;
        int running = 0;
        // One call can finish several transfers, not just the one using this socket, so the whole
        // message queue is read afterwards.
        curl_multi_socket_action(multi_, fd, events, &running);
        collect_finished();
    }

    void collect_finished() {
        int left = 0;
        while (multi_ != nullptr) {
            CURLMsg* message = curl_multi_info_read(multi_, &left);
            if (message == nullptr) break;
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            // Copied now, because the message is no longer valid once its handle has been removed
            // from the multi handle.
            const CURLcode code = message->data.result;
            const auto found = transfers_.find(easy);
            if (found == transfers_.end()) continue;
            // This copy keeps the transfer alive after the map lets go of it.
            const std::shared_ptr<Transfer> t = found->second;
            transfers_.erase(found);
            // The order matters: the outcome reads the easy handle, the handle then leaves the
            // multi handle, and finish frees it.
            Outcome outcome = outcome_of(*t, code);
            curl_multi_remove_handle(multi_, easy);
            finish(*t, std::move(outcome));
        }
    }

    // --- sockets -------------------------------------------------------------------------------

    static int socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
        return static_cast<Impl*>(self)->watch(fd, what);
    }

    int watch(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            // The socket stays open, since libcurl may keep the connection in its pool for a later
            // request.
            forget_socket(fd, false);
            return 0;
        }
        // A new number gets an empty entry to fill in; for a known one only the wanted directions
        // change.
        auto& socket = sockets_[fd];
        if (!socket) {
            socket = std::make_shared<Socket>(strand_);
            socket->fd = fd;
            boost::system::error_code ec;
            socket->descriptor.assign(fd, ec);
            if (ec) {
                // Leaves no half-made entry behind; the -1 tells libcurl that the callback failed.
                sockets_.erase(fd);
                return -1;
            }
        }
        socket->wanted = what;
        arm(socket);
        return 0;
    }

    // Waits for what libcurl wants of the socket. Asio's reactor reports readiness by edges, so
    // a socket that is still ready after libcurl's turn (bytes it left unread) is handed back at
    // once rather than waited on.
    void arm(const std::shared_ptr<Socket>& socket) {
        if (socket->gone) return;
        if (socket->wanted & CURL_POLL_IN) wait(socket, socket->waiting_read, CURL_CSELECT_IN);
        if (socket->wanted & CURL_POLL_OUT) wait(socket, socket->waiting_write, CURL_CSELECT_OUT);
        if (socket->kick_pending || socket->wanted == 0) return;
        // A poll with a time-out of 0 only asks for the present state and does not block the
        // strand.
        pollfd probe{socket->fd, 0, 0};
        if (socket->wanted & CURL_POLL_IN) probe.events |= POLLIN;
        if (socket->wanted & CURL_POLL_OUT) probe.events |= POLLOUT;
        if (::poll(&probe, 1, 0) <= 0) return;
        int events = 0;
        // A hang-up counts as readable, so that libcurl reads on and finds the end of the stream.
        if (probe.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
        if (probe.revents & POLLOUT) events |= CURL_CSELECT_OUT;
        if (probe.revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
        socket->kick_pending = true;
        // Posted rather than called, because arm also runs inside libcurl's socket callback, from
        // which libcurl must not be entered again.
        asio::post(strand_, [self = shared_from_this(), socket, events] {
            socket->kick_pending = false;
            self->on_ready(socket, events, true);
        });
    }

    // One wait for reading (CURL_CSELECT_IN) or writing, unless one is pending already.
    void wait(const std::shared_ptr<Socket>& socket, bool& waiting, int event) {
        if (waiting) return;
        waiting = true;
        const auto direction = event == CURL_CSELECT_IN ? asio::posix::descriptor_base::wait_read
                                                        : asio::posix::descriptor_base::wait_write;
        // `waiting` refers to a member of the Socket, which the handler keeps alive by holding
        // `socket`.
        socket->descriptor.async_wait(
            direction, asio::bind_executor(strand_, [self = shared_from_this(), socket, &waiting, event](auto ec) {
                waiting = false;
                self->on_ready(socket, event, !ec);
            }));
    }

    void on_ready(const std::shared_ptr<Socket>& socket, int events, bool ok) {
        // A wait ends with an error when its descriptor is released or closed.
        if (!ok || socket->gone) return;
        // A wait is not withdrawn when libcurl changes its mind. If it waited for reading and
        // libcurl now wants only writing, a late read event is masked to 0 and dropped here;
        // errors pass in either case.
        const int wanted = (socket->wanted & CURL_POLL_IN ? CURL_CSELECT_IN : 0) |
                           (socket->wanted & CURL_POLL_OUT ? CURL_CSELECT_OUT : 0) | CURL_CSELECT_ERR;
        if ((events & wanted) == 0) return;
        act(socket->fd, events & wanted);
        // A wait covers one event, so it is set again. If libcurl gave up the socket during act,
        // arm sees `gone` and returns.
        arm(socket);
    }

    // Stops watching the socket; closes it when libcurl asks for that.
    void forget_socket(curl_socket_t fd, bool close) {
        const auto found = sockets_.find(fd);
        if (found == sockets_.end()) return;
        const std::shared_ptr<Socket> socket = found->second;
        // Erased before closing, so that a new socket with the same number starts with an entry of
        // its own.
        sockets_.erase(found);
        socket->gone = true;
        boost::system::error_code ec;
        // Both calls cancel the pending waits, whose handlers then drop their references. release
        // leaves the socket open, because libcurl still owns it.
        if (close) socket->descriptor.close(ec);
        else socket->descriptor.release();
    }

    // Starts from the first entry each time, because forget_socket erases it and would invalidate
    // an iterator.
    void forget_all_sockets() {
        while (!sockets_.empty()) forget_socket(sockets_.begin()->first, false);
    }

    static int close_socket_callback(void* self, curl_socket_t fd) {
        auto& impl = *static_cast<Impl*>(self);
        // A socket still being watched is closed through its descriptor, so that Asio's reactor
        // forgets it too; otherwise a plain close is enough.
        if (impl.sockets_.count(fd) != 0) impl.forget_socket(fd, true);
        else ::close(fd);
        return 0;
    }

    // --- timer ---------------------------------------------------------------------------------

    static int timer_callback(CURLM*, long timeout_ms, void* self) {
        static_cast<Impl*>(self)->schedule(timeout_ms);
        return 0;
    }

    void schedule(long timeout_ms) {
        // libcurl passes -1 to call the timer off.
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        // Setting a new expiry cancels the earlier wait, so one time-out is in force at a time.
        // Even 0 ms goes through the event loop, which keeps libcurl from being entered from its
        // own callback.
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](auto ec) {
            if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
        }));
    }

    // Declared before timer_, which is constructed from it.
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
    bool closed_ = false;
};

namespace {

// One attempt: hands the transfer to the client's strand and waits until it has an outcome.
asio::awaitable<void> run_transfer(std::shared_ptr<OutboundHttpClient::Impl> impl, std::shared_ptr<Transfer> t) {
    boost::system::error_code ignored;  // the wait always ends by cancellation
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    // Setting the wait and posting the work belong to one suspension. If the strand cancelled the
    // timer before anyone waited on it, that cancel would have no effect and the later wait would
    // not end.
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
            // The wait is in place before the strand can cancel it.
            t->waiter.async_wait(std::move(handler));
            asio::post(impl->strand(), [impl, t] { impl->start(t); });
        },
        token);
}

}  // namespace

// Gives the first header of that name, as a view into this response that is valid while its
// headers stay unchanged.
std::optional<std::string_view> OutboundResponse::header(std::string_view name) const {
    for (const auto& header : headers)
        if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

// Other 3xx statuses, such as 300 and 304, do not count.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<UrlParts> resolve_url_reference(std::string_view base, std::string_view reference) {
    if (!curl_ready()) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return std::nullopt;
    const std::string base_text(base);
    const std::string reference_text(reference);
    // Setting a second URL on the same handle resolves it against the first: with a base path of
    // /a/b, the reference "c" gives /a/c and "/c" gives /c. The flag admits schemes libcurl does
    // not support, so the caller has to look at the scheme itself.
    if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, reference_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    // Copies the text so that libcurl's memory can be freed at once; a part the URL lacks gives
    // nullopt.
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    UrlParts parts;
    auto url = part(CURLUPART_URL, 0);
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    if (!url || !scheme || !host) return std::nullopt;
    parts.url = std::move(*url);
    parts.scheme = std::move(*scheme);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ascii_lower);
    parts.host = std::move(*host);
    // libcurl returns an IPv6 host in brackets, which are not part of the address itself.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    // The flag supplies the scheme's default when the URL names no port, 443 for https. A scheme
    // without a known default leaves parts.port as it was initialised.
    if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        const unsigned long number = std::stoul(*port);
        // Without this check the cast to 16 bits would turn 65536 into 0.
        if (number > 65535) return std::nullopt;
        parts.port = static_cast<std::uint16_t>(number);
    }
    return parts;
}

base::Result<OutboundHttpClient, OutboundHttpError> OutboundHttpClient::create(asio::any_io_executor executor) {
    auto impl = std::make_shared<Impl>(std::move(executor));
    if (auto fault = impl->init()) return base::Err(OutboundHttpError(Kind::Setup, std::move(*fault)));
    return OutboundHttpClient(std::move(impl));
}

OutboundHttpClient::OutboundHttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutboundHttpClient::OutboundHttpClient(OutboundHttpClient&&) noexcept = default;

OutboundHttpClient& OutboundHttpClient::operator=(OutboundHttpClient&& other) noexcept {
    if (this != &other) {
        // The temporary takes over the old Impl and its destructor posts close, so requests in
        // flight on the replaced client end as cancelled. Overwriting impl_ directly would skip
        // that.
        OutboundHttpClient dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

OutboundHttpClient::~OutboundHttpClient() {
    // A client that was moved from has nothing to close.
    if (!impl_) return;
    // Copied first, because the lambda empties impl_ and the order in which arguments are
    // evaluated is not fixed.
    const auto strand = impl_->strand();
    // Posting makes close take its turn on the strand behind work already queued, so the
    // destructor does not wait for it.
    asio::post(strand, [impl = std::move(impl_)] { impl->close(); });
}

namespace {

asio::awaitable<Outcome> send_request(std::shared_ptr<OutboundHttpClient::Impl> impl,
                                      std::shared_ptr<const OutboundRequest> request) {
    if (auto fault = request_fault(*request)) co_return base::Err(std::move(*fault));
    // The client was moved from before it was asked to send.
    if (!impl) co_return base::Err(OutboundHttpError(Kind::Cancelled, {}));
    const auto executor = co_await asio::this_coro::executor;
    // One deadline covers all attempts. With a time-out of 30 s and a connect time-out of 10 s, a
    // silent first address uses up 10 s and the second attempt starts with about 20 s.
    const auto deadline = std::chrono::steady_clock::now() + request->timeout;

    std::vector<std::optional<asio::ip::address>> targets;
    for (const auto& address : request->connect_addresses) targets.emplace_back(address);
    // Without given addresses there is one attempt, for which libcurl resolves the host.
    if (targets.empty()) targets.emplace_back(std::nullopt);

    std::string earlier_failures;  // connection failures at the addresses tried before
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The cast rounds towards zero, so less than a millisecond left counts as none.
        const auto time_left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (time_left.count() <= 0)
            co_return base::Err(OutboundHttpError(
                Kind::Timeout, earlier_failures + "no connection within " + milliseconds_text(request->timeout)));
        auto transfer = std::make_shared<Transfer>(executor, request, targets[i], time_left);
        co_await run_transfer(impl, transfer);
        Outcome outcome = std::move(*transfer->outcome);
        // Only a Connect failure leads to another attempt. After other failures the server may
        // already have received the request, and repeating it could carry it out twice.
        if (outcome.has_value() || outcome.error().kind() != Kind::Connect) co_return outcome;
        if (i + 1 == targets.size())
            co_return base::Err(OutboundHttpError(Kind::Connect, earlier_failures + outcome.error().detail()));
        // The details add up in the order tried, so two refused addresses end in one error reading
        // "first; second".
        earlier_failures += outcome.error().detail() + "; ";
    }
    co_return base::Err(OutboundHttpError(Kind::Setup, "no target"));  // not reached
}

}  // namespace

// This is not a coroutine itself: impl_ is copied during the call, while the request starts only
// when the result is awaited. If the client is dropped in between, start finds it closed and the
// answer is Cancelled.
asio::awaitable<Outcome> OutboundHttpClient::send(OutboundRequest request) {
    // The request lives behind a pointer that every attempt shares, so that it stays alive
    // whatever happens to this client while the request waits.
    return send_request(impl_, std::make_shared<const OutboundRequest>(std::move(request)));
}

}  // namespace drelm::acme::http
