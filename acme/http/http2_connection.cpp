/*
 * Serves one HTTP/2 connection by joining nghttp2's callback-driven session to Asio coroutines,
 * over plain TCP or TLS. Bytes read in run pass through take into the session, whose callbacks
 * build an Http2Stream per request; at END_STREAM dispatch spawns answer, which awaits the handler
 * and submits the reply, and flush starts write_frames to carry queued frames to the socket. A
 * watch coroutine ends silent connections. The spawned coroutines co-own the connection and share
 * its session, flags and stream map without a lock, so the executor must not run two of them at
 * once.
 */
#include "acme/http/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace drelm::acme::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One request stream: the request as it arrives, then the reply until nghttp2 has sent it.
struct Http2Stream {
    std::int32_t id = 0;
    Request request;
    // Held apart until dispatch, which turns it into a host field only if the request has none.
    std::string authority;
    std::size_t header_bytes = 0;
    bool dispatched = false;
    // Set when nghttp2 closes the stream, so that an answer still holding its own reference does
    // not submit a reply.
    bool closed = false;
    Response reply;
    std::size_t body_sent = 0;
};

// Fields that belong to one HTTP/1.1 connection and may not appear in HTTP/2 (RFC 9113 8.2.2).
bool is_connection_specific(std::string_view name) {
    for (std::string_view banned : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
        if (header_name_equals(name, banned)) return true;
    }
    return false;
}

// Changes A to Z only, whatever the locale. HTTP/2 requires lower-case field names.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename Stream>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Stream>> {
public:
    // The parameter has been moved from by the time watchdog_ is built, so the executor comes from
    // the member. This relies on stream_ being declared before watchdog_.
    Http2Connection(Stream stream, asio::ip::address peer, std::shared_ptr<const ListenerShared> shared)
        : stream_(std::move(stream)), peer_(peer), shared_(std::move(shared)), watchdog_(stream_.get_executor()) {}
    ~Http2Connection() {
        // Null if start could not create a session. The coroutines that use the session hold a
        // reference to the connection, so none of them is left at this point.
        if (session_ != nullptr) nghttp2_session_del(session_);
    }
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    // Runs until the session wants neither to read nor to write, a read fails, or nghttp2 refuses
    // the input. The bytes in `received` are fed in before the first socket read, so they must be
    // the ones that come earlier in the client's byte stream.
    asio::awaitable<void> run(std::string received) {
        if (!start()) co_return;
        auto self = this->shared_from_this();
        asio::co_spawn(stream_.get_executor(), watch(self), asio::detached);
        last_activity_ = Clock::now();
        bool ok = take(received);
        received.clear();
        // This coroutine's frame lasts as long as the connection, and clear alone may keep the
        // memory allocated.
        received.shrink_to_fit();
        std::string buffer(16 * 1024, '\0');
        while (ok && (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0)) {
            // When `received` is empty, take returns before its own flush, so this call is what
            // sends the first SETTINGS frame.
            flush();
            boost::system::error_code error;
            const std::size_t got = co_await stream_.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
            last_activity_ = Clock::now();
            ok = take(std::string_view(buffer.data(), got));
        }
        flush();  // a GOAWAY nghttp2 queued on a protocol error
        // Set before the cancel, so that the woken watch coroutine leaves its loop instead of
        // arming the timer again and keeping the connection object alive. The flush above has to
        // come before close_after_writes, because flush does nothing once closing_ is set.
        finished_ = true;
        watchdog_.cancel();
        close_after_writes();
    }

private:
    bool start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        // Passes `this` as the user data that each callback gets back, so the object must stay at
        // one address; serve_with creates it in a shared_ptr. nghttp2 copies the callback table,
        // which is why it can be deleted right after.
        const int made = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) {
            session_ = nullptr;
            return false;
        }
        const ListenerLimits& limits = shared_->limits;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.header_limit},
        };
        // Only queues the SETTINGS frame; a later flush puts it on the wire.
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    // Hands received bytes to nghttp2; false when the session cannot go on.
    bool take(std::string_view bytes) {
        if (bytes.empty()) return true;
        // The static callbacks run inside this call, so streams are created, filled, dispatched
        // and closed here. It may also queue frames such as a SETTINGS acknowledgement, hence the
        // flush that follows.
        const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (used < 0) return false;
        flush();
        return true;
    }

    // Starts the writer when nghttp2 has frames to send and no write is under way.
    void flush() {
        if (writing_ || closing_ || nghttp2_session_want_write(session_) == 0) return;
        // Set here and not in the coroutine, so that a second flush before the writer starts
        // cannot spawn another. Two writers would overlap on the socket and overwrite out_.
        writing_ = true;
        asio::co_spawn(stream_.get_executor(), write_frames(this->shared_from_this()), asio::detached);
    }

    asio::awaitable<void> write_frames([[maybe_unused]] std::shared_ptr<Http2Connection> self) {
        for (;;) {
            out_.clear();
            // nghttp2's pointer is valid only until the next send call, so each piece is copied.
            // The size is tested before a piece is added, so a batch can pass 65536 bytes: at
            // 60000, a frame of 16393 still goes in and makes 76393.
            while (out_.size() < 64 * 1024) {
                const std::uint8_t* data = nullptr;
                const auto length = nghttp2_session_mem_send(session_, &data);
                if (length < 0) {
                    closing_ = true;
                    break;
                }
                if (length == 0) break;
                out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            }
            // Frames queued during a write are picked up by the next round, since flush returned
            // early for them. Nothing suspends between finding the queue empty and clearing
            // writing_, so no frame is left without a writer.
            if (out_.empty()) break;
            boost::system::error_code error;
            co_await asio::async_write(stream_, asio::buffer(out_), asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                closing_ = true;
                break;
            }
            last_activity_ = Clock::now();
        }
        writing_ = false;
        if (closing_) {
            close_socket();
        } else if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
            // Both sides are done (GOAWAY exchanged, no stream left): the reader is still waiting.
            close_socket();
        }
    }

    void close_after_writes() {
        closing_ = true;
        // With a write under way, write_frames closes the socket after draining the queue; closing
        // it here would cut off a queued GOAWAY.
        if (!writing_) close_socket();
    }
    void close_socket() {
        boost::system::error_code ignored;
        // Reaches the TCP socket beneath either stream type. Closing it makes a pending read fail,
        // which ends the loop in run. Errors are ignored because the socket may already be closed.
        auto& socket = boost::beast::get_lowest_layer(stream_).socket();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Ends a connection that has been silent too long: with no stream open, after the idle time
    // (before the first request, the header time); with a request still arriving, after the
    // body time. While a handler works on a request, the connection waits for it.
    asio::awaitable<void> watch([[maybe_unused]] std::shared_ptr<Http2Connection> self) {
        const ListenerLimits& limits = shared_->limits;
        while (!finished_) {
            // Running handlers are tested first: their streams are usually still in streams_ too,
            // and would otherwise fall under the body time.
            const auto allowed = running_handlers_ > 0 ? limits.idle_timeout
                                 : !streams_.empty()   ? limits.body_timeout
                                 : seen_request_       ? limits.idle_timeout
                                                       : limits.header_timeout;
            const auto deadline = last_activity_ + allowed;
            // Reads and writes do not move the timer; the deadline is worked out again on each
            // wake. With 60 s allowed and activity at 0 s and 50 s, the timer fires at 60 s, finds
            // the deadline at 110 s and sleeps again.
            if (running_handlers_ == 0 && Clock::now() >= deadline) {
                // Queues a GOAWAY. The flush must come before close_after_writes, which sets
                // closing_ and so blocks any new writer.
                nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
                flush();
                close_after_writes();
                co_return;
            }
            // During a long handler, last_activity_ plus the allowance may already be past; using
            // it would make the loop spin without waiting.
            watchdog_.expires_at(running_handlers_ > 0 ? Clock::now() + allowed : deadline);
            boost::system::error_code error;
            co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
    }

    static Http2Connection& of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }
    Http2Stream* stream_of(std::int32_t id) {
        // Null when nghttp2 no longer has the stream or no pointer was set on it, so callers check
        // the result.
        return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& self = of(user_data);
        auto stream = std::make_shared<Http2Stream>();
        stream->id = frame->hd.stream_id;
        stream->request.peer = self.peer_;
        self.seen_request_ = true;
        // nghttp2 keeps a bare pointer; streams_ owns the object until on_stream_close removes it.
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        self.streams_.emplace(stream->id, std::move(stream));
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes, std::size_t name_length,
                         const std::uint8_t* value_bytes, std::size_t value_length, std::uint8_t, void* user_data) {
        auto& self = of(user_data);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
        Http2Stream* stream = self.stream_of(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        // The size a field counts for in SETTINGS_MAX_HEADER_LIST_SIZE (RFC 9113 6.5.2).
        stream->header_bytes += name_length + value_length + 32;
        // ":method" with the value "GET" adds 7 + 3 + 32 = 42. This return value makes nghttp2
        // reset the one stream and carry on with the connection.
        if (stream->header_bytes > self.shared_->limits.header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
        const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
        Request& request = stream->request;
        // Three pseudo-header fields are kept. Another one, such as :scheme, matches no branch and
        // so never appears among the request's ordinary headers.
        if (name == ":method") {
            request.method = value;
        } else if (name == ":path") {
            request.target = value;
        } else if (name == ":authority") {
            stream->authority = value;
        } else if (!name.starts_with(':')) {
            request.headers.append(name, std::string(value));
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                             void* user_data) {
        auto& self = of(user_data);
        Http2Stream* stream = self.stream_of(stream_id);
        if (stream == nullptr || stream->dispatched) return 0;
        Request& request = stream->request;
        if (request.body_too_large) return 0;
        // A body of exactly body_limit bytes is accepted. Beyond that the stream is not reset:
        // later chunks are dropped, and the handler gets the request with an empty body and
        // body_too_large set.
        if (request.body.size() + length > self.shared_->limits.body_limit) {
            request.body_too_large = true;
            // Swapping with a temporary releases the memory, which clear need not do.
            std::string().swap(request.body);
            return 0;
        }
        request.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Http2Stream* stream = self.stream_of(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // A declared length over the limit is known now: nothing of that body is kept.
            if (auto length = stream->request.headers.get("content-length")) {
                std::uint64_t declared = 0;
                bool digits = !length->empty();
                for (char c : *length) {
                    // The bound is tested before multiplying: at most 1844674407370955160 passes,
                    // and ten times that plus 9 still fits in 64 bits. A value that is empty, not
                    // all digits or too long is ignored here, and on_data_chunk still enforces the
                    // limit.
                    if (c < '0' || c > '9' || declared > (UINT64_MAX - 9) / 10) {
                        digits = false;
                        break;
                    }
                    declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
                }
                if (digits && declared > self.shared_->limits.body_limit) {
                    stream->request.body_too_large = true;
                } else if (digits) {
                    // Reached only when the declared length is within body_limit, which caps what
                    // a header alone can make the server reserve.
                    stream->request.body.reserve(static_cast<std::size_t>(declared));
                }
            }
        }
        // The flag can arrive on the request's HEADERS when there is no body, on the last DATA
        // frame, or on trailers, so it is tested for both frame types.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.dispatch(*stream);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto& self = of(user_data);
        auto found = self.streams_.find(stream_id);
        if (found != self.streams_.end()) {
            found->second->closed = true;
            self.streams_.erase(found);
        }
        return 0;
    }

    void dispatch(Http2Stream& stream) {
        if (stream.dispatched) return;
        stream.dispatched = true;
        if (!stream.authority.empty() && !stream.request.headers.contains("host")) {
            stream.request.headers.append("host", std::move(stream.authority));
        }
        auto found = streams_.find(stream.id);
        if (found == streams_.end()) return;
        // Counted here and not in answer, so that watch takes the handler into account even before
        // its coroutine has started. Passing the shared pointer keeps the stream alive if the
        // client resets it meanwhile.
        ++running_handlers_;
        asio::co_spawn(stream_.get_executor(), answer(this->shared_from_this(), found->second), asio::detached);
    }

    asio::awaitable<void> answer([[maybe_unused]] std::shared_ptr<Http2Connection> self, std::shared_ptr<Http2Stream> stream) {
        bool failed = false;
        try {
            Response reply = co_await shared_->handler(stream->request);
            // Inside the try block, so that an exception from the check is handled like one from
            // the handler.
            stream->reply = checked_for_wire(std::move(reply));
        } catch (...) {
            failed = true;
        }
        // Must come before the early return below, or a stream closed during the handler would
        // leave the count raised and watch would never time the connection out.
        --running_handlers_;
        last_activity_ = Clock::now();
        // The connection or the stream may have ended while the handler was awaited; there is then
        // nothing to answer.
        if (finished_ || closing_ || stream->closed) co_return;
        if (failed) {
            // Only this stream is reset; others on the connection continue.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        } else {
            submit(*stream);
        }
        flush();
    }

    void submit(Http2Stream& stream) {
        const Response& reply = stream.reply;
        const auto& fields = reply.headers.fields();
        const bool has_length = reply.headers.contains("content-length");
        const std::string status = std::to_string(reply.status);
        const std::string length = std::to_string(reply.body.size());
        // Lower-cased names, all in one buffer sized first so the views into it stay put.
        std::size_t name_bytes = 0;
        for (const auto& field : fields) name_bytes += field.name.size();
        std::string names;
        names.reserve(name_bytes);
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size() + 2);
        auto add = [&](const char* name, std::size_t name_length, const std::string& value) {
            // Without the no-copy flags nghttp2 copies names and values, so the local strings need
            // to last only until the submit call returns. The casts merely satisfy the C struct.
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name_length,
                                     value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        // Pseudo-header fields must precede ordinary ones.
        add(":status", 7, status);
        for (const auto& field : fields) {
            if (is_connection_specific(field.name)) continue;
            const std::size_t at = names.size();
            for (char c : field.name) names.push_back(ascii_lower(c));
            add(names.data() + at, field.name.size(), field.value);
        }
        const bool bodiless = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
        // A HEAD reply still states the length of the body it leaves out: 12 bytes give
        // content-length 12 and no DATA. An empty 200 reply gets 0.
        if (!has_length && !bodiless) add("content-length", 14, length);
        const bool head = stream.request.method == "HEAD";
        if (head || bodiless || reply.body.empty()) {
            nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), nullptr);
            return;
        }
        nghttp2_data_provider provider{};
        // Points into the Http2Stream, which must outlive the transfer; streams_ holds it until
        // nghttp2 reports the stream closed.
        provider.source.ptr = &stream;
        provider.read_callback = &read_body;
        nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), &provider);
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                             nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Http2Stream*>(source->ptr);
        const std::string& body = stream.reply.body;
        // Called repeatedly as the client's flow-control window allows. If offered 16384 bytes
        // each time, a body of 40000 goes out as 16384, 16384 and 7232, and the last call sets the
        // EOF flag.
        const std::size_t count = std::min(length, body.size() - stream.body_sent);
        std::memcpy(buffer, body.data() + stream.body_sent, count);
        stream.body_sent += count;
        if (stream.body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    Stream stream_;
    asio::ip::address peer_;
    std::shared_ptr<const ListenerShared> shared_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
    // Must not change during async_write, which reads from it directly; only the single active
    // writer touches it.
    std::string out_;
    asio::steady_timer watchdog_;
    Clock::time_point last_activity_ = Clock::now();
    unsigned running_handlers_ = 0;
    bool seen_request_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool finished_ = false;
};

template <typename Stream>
asio::awaitable<void> serve_with(Stream stream, std::string received, asio::ip::address peer,
                                 std::shared_ptr<const ListenerShared> shared) {
    // Turns off the Beast stream's own timeout, leaving the time limits to the connection's watch
    // coroutine.
    boost::beast::get_lowest_layer(stream).expires_never();
    auto connection = std::make_shared<Http2Connection<Stream>>(std::move(stream), peer, std::move(shared));
    co_await connection->run(std::move(received));
}

}  // namespace

asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream, std::string received, asio::ip::address peer,
                                  std::shared_ptr<const ListenerShared> shared) {
    return serve_with(std::move(stream), std::move(received), peer, std::move(shared));
}

asio::awaitable<void> serve_http2(boost::beast::ssl_stream<boost::beast::tcp_stream> stream, std::string received,
                                  asio::ip::address peer, std::shared_ptr<const ListenerShared> shared) {
    return serve_with(std::move(stream), std::move(received), peer, std::move(shared));
}

}  // namespace drelm::acme::http
