#include <utility>  // before any Asio header

#include "acme/engine/validation/dns_resolver.hpp"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "acme/engine/unicode_text.hpp"

namespace drelm::acme::engine::validation {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Record types and class of the questions asked.
constexpr int kClassIn = 1;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeDname = 39;
constexpr std::uint16_t kTypeCaa = 257;

// Resolver options: each attempt waits 5 seconds for an answer, and a query is tried twice.
constexpr int kQueryTimeoutMs = 5000;
constexpr int kAttempts = 2;

// A status of our own beside c-ares' positive ones: the resolver has no name server to ask.
constexpr int kNoNameServer = -1;

std::string_view type_name(std::uint16_t type) {
    switch (type) {
    case kTypeA: return "A";
    case kTypeAaaa: return "AAAA";
    case kTypeTxt: return "TXT";
    case kTypeCaa: return "CAA";
    default: return "DNS";
    }
}

// ---- name servers ----

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "192.0.2.53:53" or "[2001:db8::53]:53"; nothing else (no host names, no address without a port).
std::optional<NameServer> parse_socket_address(std::string_view text) {
    std::string host;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        in6_addr bytes{};
        if (::inet_pton(AF_INET6, host.c_str(), &bytes) != 1) return std::nullopt;
        asio::ip::address_v6::bytes_type raw;
        std::memcpy(raw.data(), &bytes, raw.size());
        const auto number = parse_port(port);
        if (!number) return std::nullopt;
        return NameServer{asio::ip::address_v6(raw), *number};
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    in_addr bytes{};
    if (::inet_pton(AF_INET, host.c_str(), &bytes) != 1) return std::nullopt;
    const auto number = parse_port(text.substr(colon + 1));
    if (!number) return std::nullopt;
    return NameServer{asio::ip::address_v4(ntohl(bytes.s_addr)), *number};
}

// The address of a `nameserver` line: an IPv4 or IPv6 address (an IPv6 zone is dropped).
std::optional<asio::ip::address> parse_resolv_conf_address(std::string text) {
    if (const std::size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(text, error);
    if (error) return std::nullopt;
    return address;
}

// The whole file, or "{path}: {the system's reason}".
base::Result<std::string, std::string> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Err(fmt::format("{}: {}", path, std::strerror(errno)));
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return base::Err(fmt::format("{}: {}", path, std::strerror(error)));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// ---- DNS names ----

// A name the resolver may ask for: at most 253 octets (one trailing "." allowed), labels of 1 to
// 63 visible ASCII characters other than "\" (which c-ares would read as an escape).
bool is_dns_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (c <= 0x20 || c >= 0x7F || c == '\\') return false;
        if (++label > 63) return false;
    }
    return label != 0;
}

// ---- answers ----

struct RawAnswer {
    int status = ARES_SUCCESS;
    std::vector<unsigned char> bytes;
};

// One record of an answer section, its data left in the message (names in it may be compressed).
struct AnswerRecord {
    std::string name;
    std::uint16_t type = 0;
    std::size_t data = 0;  // offset of the data in the message
    std::size_t length = 0;
};

std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The name at `at` (compression followed) and the octets it takes there; nothing when malformed.
std::optional<std::pair<std::string, std::size_t>> expand_name(const std::vector<unsigned char>& message,
                                                              std::size_t at) {
    if (at >= message.size()) return std::nullopt;
    char* name = nullptr;
    long length = 0;
    if (ares_expand_name(message.data() + at, message.data(), static_cast<int>(message.size()), &name, &length) !=
        ARES_SUCCESS)
        return std::nullopt;
    std::string out(name);
    ares_free_string(name);
    return std::pair{std::move(out), static_cast<std::size_t>(length)};
}

// The records of the answer section, in answer order (class IN only). Nothing when the message is
// malformed.
std::optional<std::vector<AnswerRecord>> answer_records(const std::vector<unsigned char>& message) {
    if (message.size() < 12) return std::nullopt;
    const std::uint16_t questions = read16(&message[4]);
    const std::uint16_t answers = read16(&message[6]);
    std::size_t at = 12;
    for (std::uint16_t i = 0; i < questions; ++i) {
        const auto name = expand_name(message, at);
        if (!name || at + name->second + 4 > message.size()) return std::nullopt;
        at += name->second + 4;
    }
    std::vector<AnswerRecord> out;
    for (std::uint16_t i = 0; i < answers; ++i) {
        auto name = expand_name(message, at);
        if (!name || at + name->second + 10 > message.size()) return std::nullopt;
        at += name->second;
        const std::uint16_t type = read16(&message[at]);
        const std::uint16_t klass = read16(&message[at + 2]);
        const std::size_t length = read16(&message[at + 8]);
        at += 10;
        if (at + length > message.size()) return std::nullopt;
        if (klass == kClassIn) out.push_back({std::move(name->first), type, at, length});
        at += length;
    }
    return out;
}

std::optional<std::vector<std::string>> txt_strings(const std::vector<unsigned char>& message,
                                                    const AnswerRecord& record) {
    std::vector<std::string> out;
    std::size_t at = record.data;
    const std::size_t end = record.data + record.length;
    while (at < end) {
        const std::size_t length = message[at++];
        if (at + length > end) return std::nullopt;
        out.emplace_back(reinterpret_cast<const char*>(&message[at]), length);
        at += length;
    }
    return out;
}

std::optional<CaaRecord> caa_record(const std::vector<unsigned char>& message, const AnswerRecord& record) {
    if (record.length < 2) return std::nullopt;
    const unsigned char flags = message[record.data];
    const std::size_t tag_length = message[record.data + 1];
    if (tag_length == 0 || 2 + tag_length > record.length) return std::nullopt;
    const char* data = reinterpret_cast<const char*>(&message[record.data]);
    return CaaRecord{(flags & 0x80) != 0, std::string(data + 2, tag_length),
                     std::string(data + 2 + tag_length, record.length - 2 - tag_length)};
}

// The record data in presentation form: addresses as text, names absolute (with the final "."),
// anything else in the generic form of RFC 3597 ("\# 3 0a0b0c").
std::optional<std::string> presentation(const std::vector<unsigned char>& message, const AnswerRecord& record) {
    const unsigned char* data = message.data() + record.data;
    switch (record.type) {
    case kTypeA:
    case kTypeAaaa: {
        const bool v4 = record.type == kTypeA;
        if (record.length != (v4 ? 4u : 16u)) return std::nullopt;
        char text[INET6_ADDRSTRLEN];
        if (::inet_ntop(v4 ? AF_INET : AF_INET6, data, text, sizeof text) == nullptr) return std::nullopt;
        return std::string(text);
    }
    case kTypeCname:
    case kTypeDname:
    case kTypeNs:
    case kTypePtr: {
        auto name = expand_name(message, record.data);
        if (!name || name->second != record.length) return std::nullopt;
        return name->first + ".";
    }
    default: {
        if (record.length == 0) return std::string();
        std::string out = fmt::format("\\# {} ", record.length);
        for (std::size_t i = 0; i < record.length; ++i) out += fmt::format("{:02x}", data[i]);
        return out;
    }
    }
}

// ---- failures ----

DnsError error_of(int status, std::uint16_t type, std::string_view name) {
    using Kind = DnsError::Kind;
    const std::string_view t = type_name(type);
    switch (status) {
    case ARES_ENODATA: return {Kind::NoRecords, fmt::format("no {} records for {}", t, name)};
    case ARES_ENOTFOUND: return {Kind::NoSuchName, fmt::format("no such name {} (NXDOMAIN, {} lookup)", name, t)};
    case ARES_ETIMEOUT:
        return {Kind::Timeout, fmt::format("{} lookup for {} timed out ({} attempts of {} s each)", t, name, kAttempts,
                                           kQueryTimeoutMs / 1000)};
    case ARES_EBADNAME: return {Kind::InvalidName, fmt::format("{} lookup for '{}': not a valid DNS name", t, name)};
    case ARES_ESERVFAIL: return {Kind::ServerFailure, fmt::format("{} lookup for {} failed: server failure (SERVFAIL)", t, name)};
    case ARES_EREFUSED: return {Kind::ServerFailure, fmt::format("{} lookup for {} failed: query refused (REFUSED)", t, name)};
    case ARES_EBADRESP: return {Kind::ServerFailure, fmt::format("{} lookup for {} failed: malformed answer", t, name)};
    case ARES_ECONNREFUSED:
        return {Kind::ServerFailure, fmt::format("{} lookup for {} failed: connection refused by the DNS server", t, name)};
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
        return {Kind::ServerFailure, fmt::format("{} lookup for {} failed: the resolver was shut down", t, name)};
    case kNoNameServer:
        return {Kind::ServerFailure, fmt::format("{} lookup for {} failed: no DNS server is configured", t, name)};
    default: return {Kind::ServerFailure, fmt::format("{} lookup for {} failed: {}", t, name, ares_strerror(status))};
    }
}

DnsError malformed(std::uint16_t type, std::string_view name) { return error_of(ARES_EBADRESP, type, name); }

// ---- the channel and its Asio driving ----

struct Question {
    std::string name;
    std::uint16_t type = 0;
};

// Queries started together, completed together: the handler of the waiting coroutine is posted
// to its own executor once every answer is in.
class Batch {
public:
    explicit Batch(std::size_t size) : answers_(size), outstanding_(size) {}
    virtual ~Batch() = default;

    void answer(std::size_t index, int status, const unsigned char* bytes, int length) {
        answers_[index].status = status;
        if (bytes != nullptr && length > 0) answers_[index].bytes.assign(bytes, bytes + length);
        if (--outstanding_ == 0) complete(std::move(answers_));
    }

protected:
    virtual void complete(std::vector<RawAnswer> answers) = 0;

private:
    std::vector<RawAnswer> answers_;
    std::size_t outstanding_;
};

template <typename Handler>
class BatchOf final : public Batch {
public:
    BatchOf(std::size_t size, Handler handler)
        : Batch(size),
          work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

private:
    void complete(std::vector<RawAnswer> answers) override {
        asio::post(work_, [handler = std::move(handler_), answers = std::move(answers)]() mutable {
            std::move(handler)(std::move(answers));
        });
    }

    asio::any_io_executor work_;
    Handler handler_;
};

struct QueryArg {
    std::shared_ptr<Batch> batch;
    std::size_t index = 0;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* bytes, int length) {
    const std::unique_ptr<QueryArg> query(static_cast<QueryArg*>(arg));
    query->batch->answer(query->index, status, bytes, length);
}

// One c-ares channel and the Asio objects that drive it. c-ares 1.18 is not thread-safe, so every
// call into the channel runs on one strand, made on the executor of the first lookup. The
// resolver handed out holds the channel; each socket wait and the timer hold it while pending.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    static base::Result<std::shared_ptr<Channel>, std::string> open(const std::vector<NameServer>& servers) {
        static const int library = ares_library_init(ARES_LIB_INIT_ALL);
        if (library != ARES_SUCCESS) return base::Err(fmt::format("DNS library: {}", ares_strerror(library)));
        auto channel = std::shared_ptr<Channel>(new Channel(!servers.empty()));
        if (const int status = channel->init(servers); status != ARES_SUCCESS)
            return base::Err(fmt::format("DNS resolver: {}", ares_strerror(status)));
        return channel;
    }

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { destroy(); }

    // Asks every question at once; the answers come in question order. `caller` is the
    // executor of the waiting coroutine; the first one also carries the channel's strand.
    // (A plain function returning the operation: g++ 12 miscompiles init-captures of a
    // coroutine's parameters inside a co_await.)
    awaitable<std::vector<RawAnswer>> ask(const asio::any_io_executor& caller, std::vector<Question> questions) {
        {
            std::lock_guard lock(strand_mutex_);
            if (!strand_) strand_.emplace(asio::make_strand(caller));
        }
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<RawAnswer>)>(
            Start{shared_from_this(), std::move(questions)}, asio::use_awaitable);
    }

    // Ends the channel: queries in flight complete as shut down (ARES_EDESTRUCTION), on the strand
    // when lookups have made one.
    void shut_down() {
        std::optional<asio::strand<asio::any_io_executor>> strand;
        {
            std::lock_guard lock(strand_mutex_);
            strand = strand_;
        }
        if (strand) asio::post(*strand, [self = shared_from_this()] { self->destroy(); });
        else destroy();
    }

private:
    struct Socket {
        Socket(const asio::strand<asio::any_io_executor>& strand, ares_socket_t fd) : descriptor(strand, fd), fd(fd) {}
        asio::posix::stream_descriptor descriptor;
        ares_socket_t fd;
        bool open = true;
        bool want_read = false;
        bool want_write = false;
        bool read_pending = false;
        bool write_pending = false;
    };

    struct Start {
        std::shared_ptr<Channel> self;
        std::vector<Question> questions;

        template <typename Handler>
        void operator()(Handler handler) {
            auto batch = std::make_shared<BatchOf<Handler>>(questions.size(), std::move(handler));
            auto strand = *self->strand_;
            asio::post(strand, [self = std::move(self), questions = std::move(questions), batch = std::move(batch)] {
                self->start(questions, batch);
            });
        }
    };

    explicit Channel(bool has_servers) : has_servers_(has_servers) {}

    int init(const std::vector<NameServer>& servers) {
        ares_options options{};
        int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS |
                   ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF | ARES_OPT_NOROTATE;
        // No search list and no aliases; EDNS so that longer TXT sets fit in one datagram. A
        // SERVFAIL or REFUSED answer is the answer: c-ares 1.18 would otherwise pass the query on
        // and, once every server had said so, report it as a refused connection.
        options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_EDNS | ARES_FLAG_NOCHECKRESP;
        options.timeout = kQueryTimeoutMs;
        options.tries = 1;  // the second attempt is ours: c-ares would double its time-out
        options.ndots = 0;
        options.domains = nullptr;
        options.ndomains = 0;
        char lookups[] = "b";  // DNS only, never the hosts file
        options.lookups = lookups;
        options.sock_state_cb = &Channel::on_socket_state;
        options.sock_state_cb_data = this;
        // The name servers come from us: c-ares reads no configuration file of its own.
        char no_config[] = "/dev/null";
        options.resolvconf_path = no_config;
        if (const int status = ares_init_options(&channel_, &options, mask); status != ARES_SUCCESS) {
            channel_ = nullptr;
            return status;
        }
        std::vector<ares_addr_port_node> nodes(servers.size());
        for (std::size_t i = 0; i < servers.size(); ++i) {
            ares_addr_port_node& node = nodes[i];
            node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            if (servers[i].address.is_v4()) {
                node.family = AF_INET;
                node.addr.addr4.s_addr = htonl(servers[i].address.to_v4().to_uint());
            } else {
                node.family = AF_INET6;
                const auto bytes = servers[i].address.to_v6().to_bytes();
                std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
            }
            node.udp_port = servers[i].port;
            node.tcp_port = servers[i].port;
        }
        return ares_set_servers_ports(channel_, nodes.empty() ? nullptr : nodes.data());
    }

    // On the strand.
    void start(const std::vector<Question>& questions, const std::shared_ptr<Batch>& batch) {
        for (std::size_t i = 0; i < questions.size(); ++i) {
            if (channel_ == nullptr || !has_servers_) {
                batch->answer(i, channel_ == nullptr ? ARES_EDESTRUCTION : kNoNameServer, nullptr, 0);
                continue;
            }
            send(questions[i], std::make_unique<QueryArg>(QueryArg{batch, i}), kAttempts);
        }
        arm_timer();
    }

    // One attempt of a question; a time-out is tried again while attempts remain.
    void send(const Question& question, std::unique_ptr<QueryArg> arg, int attempts_left) {
        struct Attempt {
            std::weak_ptr<Channel> channel;
            Question question;
            std::unique_ptr<QueryArg> arg;
            int attempts_left;
        };
        auto* attempt = new Attempt{weak_from_this(), question, std::move(arg), attempts_left - 1};
        ares_query(
            channel_, question.name.c_str(), kClassIn, question.type,
            [](void* raw, int status, int timeouts, unsigned char* bytes, int length) {
                std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(raw));
                const auto channel = attempt->channel.lock();
                if (status == ARES_ETIMEOUT && attempt->attempts_left > 0 && channel && channel->channel_ != nullptr &&
                    !channel->destroying_) {
                    channel->send(attempt->question, std::move(attempt->arg), attempt->attempts_left);
                    return;
                }
                on_answer(attempt->arg.release(), status, timeouts, bytes, length);
            },
            attempt);
    }

    void process(ares_socket_t read_fd, ares_socket_t write_fd) {
        if (channel_ == nullptr) return;
        ares_process_fd(channel_, read_fd, write_fd);
        arm_timer();
    }

    // The timer follows the channel's next time-out; none pending, no wait.
    void arm_timer() {
        if (channel_ == nullptr) return;
        if (!timer_) timer_.emplace(*strand_);
        timeval next{};
        const timeval* wait = ares_timeout(channel_, nullptr, &next);
        const std::uint64_t generation = ++timer_generation_;
        if (wait == nullptr) {
            timer_->cancel();
            return;
        }
        timer_->expires_after(std::chrono::seconds(wait->tv_sec) + std::chrono::microseconds(wait->tv_usec));
        timer_->async_wait(asio::bind_executor(*strand_, [self = shared_from_this(), generation](
                                                             const boost::system::error_code& error) {
            if (error || generation != self->timer_generation_) return;
            self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }));
    }

    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Channel*>(data)->socket_state(fd, readable != 0, writable != 0);
    }

    // Called by c-ares (on the strand) when it wants a socket watched, or is about to close it.
    void socket_state(ares_socket_t fd, bool readable, bool writable) {
        if (!readable && !writable) {
            if (const auto it = sockets_.find(fd); it != sockets_.end()) {
                close(*it->second);
                sockets_.erase(it);
            }
            return;
        }
        auto& socket = sockets_[fd];
        if (!socket) socket = std::make_shared<Socket>(*strand_, fd);
        socket->want_read = readable;
        socket->want_write = writable;
        watch(socket);
    }

    // The descriptor gives the fd back to c-ares, which closes it; pending waits end aborted.
    static void close(Socket& socket) {
        socket.open = false;
        socket.descriptor.release();
    }

    void watch(const std::shared_ptr<Socket>& socket) {
        if (!socket->open) return;
        if (socket->want_read && !socket->read_pending) {
            socket->read_pending = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                asio::bind_executor(*strand_, [self = shared_from_this(), socket](const boost::system::error_code& error) {
                    socket->read_pending = false;
                    if (error || !socket->open) return;
                    self->process(socket->fd, ARES_SOCKET_BAD);
                    self->watch(socket);
                }));
        }
        if (socket->want_write && !socket->write_pending) {
            socket->write_pending = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                asio::bind_executor(*strand_, [self = shared_from_this(), socket](const boost::system::error_code& error) {
                    socket->write_pending = false;
                    if (error || !socket->open) return;
                    self->process(ARES_SOCKET_BAD, socket->fd);
                    self->watch(socket);
                }));
        }
    }

    void destroy() {
        if (channel_ == nullptr) return;
        destroying_ = true;
        // Completes every query as shut down and closes every socket (each reported closed first).
        ares_destroy(channel_);
        channel_ = nullptr;
        for (auto& [fd, socket] : sockets_) close(*socket);
        sockets_.clear();
        if (timer_) timer_->cancel();
    }

    const bool has_servers_;
    ares_channel channel_ = nullptr;
    bool destroying_ = false;
    std::mutex strand_mutex_;
    std::optional<asio::strand<asio::any_io_executor>> strand_;
    std::map<ares_socket_t, std::shared_ptr<Socket>> sockets_;
    std::optional<asio::steady_timer> timer_;
    std::uint64_t timer_generation_ = 0;
};

// ---- lookups ----

// (g++ 12 cannot build a braced list of these inside a coroutine.)
template <typename... Types>
std::vector<Question> questions(const std::string& name, Types... types) {
    std::vector<Question> out;
    (out.push_back(Question{name, types}), ...);
    return out;
}

template <typename T>
using Lookup = base::Result<T, DnsError>;

// What the answers say. Plain functions: the coroutines below only ask and hand over, since g++ 12
// mishandles braced temporaries and returns of error values inside coroutine bodies.

Lookup<std::vector<DnsRecord>> txt_result(const RawAnswer& answer, std::string_view name) {
    if (answer.status != ARES_SUCCESS) return base::Err(error_of(answer.status, kTypeTxt, name));
    const auto records = answer_records(answer.bytes);
    if (!records) return base::Err(malformed(kTypeTxt, name));
    std::vector<DnsRecord> out;
    for (const AnswerRecord& record : *records) {
        DnsRecord entry{record.name, record.type, {}, {}};
        if (record.type == kTypeTxt) {
            auto strings = txt_strings(answer.bytes, record);
            if (!strings) return base::Err(malformed(kTypeTxt, name));
            entry.txt_strings = std::move(*strings);
        } else {
            auto text = presentation(answer.bytes, record);
            if (!text) return base::Err(malformed(kTypeTxt, name));
            entry.presentation = std::move(*text);
        }
        out.push_back(std::move(entry));
    }
    if (out.empty()) return base::Err(error_of(ARES_ENODATA, kTypeTxt, name));
    return out;
}

// The addresses of one family from an answer: a negative answer is an empty list.
Lookup<std::vector<asio::ip::address>> addresses_of(const RawAnswer& answer, std::uint16_t type,
                                                   std::string_view host) {
    if (answer.status == ARES_ENODATA || answer.status == ARES_ENOTFOUND) return std::vector<asio::ip::address>{};
    if (answer.status != ARES_SUCCESS) return base::Err(error_of(answer.status, type, host));
    const auto records = answer_records(answer.bytes);
    if (!records) return base::Err(malformed(type, host));
    std::vector<asio::ip::address> out;
    for (const AnswerRecord& record : *records) {
        if (record.type != type) continue;
        const auto text = presentation(answer.bytes, record);
        if (!text) return base::Err(malformed(type, host));
        out.push_back(asio::ip::make_address(*text));
    }
    return out;
}

Lookup<std::vector<asio::ip::address>> address_result(const std::vector<RawAnswer>& answers, std::string_view host) {
    auto v4 = addresses_of(answers[0], kTypeA, host);
    auto v6 = addresses_of(answers[1], kTypeAaaa, host);
    std::vector<asio::ip::address> out;
    if (v4) out = std::move(v4).value();
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    if (!out.empty()) return out;
    // Nothing usable: a failure of either family says more than a negative answer.
    if (!v4) return base::Err(std::move(v4).error());
    if (!v6) return base::Err(std::move(v6).error());
    if (answers[0].status == ARES_ENOTFOUND && answers[1].status == ARES_ENOTFOUND)
        return base::Err(DnsError{DnsError::Kind::NoSuchName, fmt::format("no such name {} (NXDOMAIN, A/AAAA lookup)", host)});
    return base::Err(DnsError{DnsError::Kind::NoRecords, fmt::format("no A or AAAA records for {}", host)});
}

// An address text is its own answer; anything else must be a name worth asking for.
std::optional<Lookup<std::vector<asio::ip::address>>> address_without_query(std::string_view host) {
    boost::system::error_code not_an_address;
    const asio::ip::address literal = asio::ip::make_address(host, not_an_address);
    if (!not_an_address) return Lookup<std::vector<asio::ip::address>>(std::vector<asio::ip::address>(1, literal));
    if (!is_dns_name(host))
        return Lookup<std::vector<asio::ip::address>>(base::Err(
            DnsError{DnsError::Kind::InvalidName, fmt::format("address lookup for '{}': not a valid DNS name", host)}));
    return std::nullopt;
}

CaaLookupResult caa_result(const RawAnswer& answer, std::string_view name) {
    if (answer.status == ARES_ENODATA || answer.status == ARES_ENOTFOUND)
        return CaaLookupResult::none(error_of(answer.status, kTypeCaa, name).detail);
    if (answer.status != ARES_SUCCESS) return CaaLookupResult::failed(error_of(answer.status, kTypeCaa, name).detail);
    const auto records = answer_records(answer.bytes);
    if (!records) return CaaLookupResult::failed(malformed(kTypeCaa, name).detail);
    std::vector<CaaRecord> out;
    for (const AnswerRecord& record : *records) {
        if (record.type != kTypeCaa) continue;  // the aliases followed to the records
        auto caa = caa_record(answer.bytes, record);
        if (!caa) return CaaLookupResult::failed(malformed(kTypeCaa, name).detail);
        out.push_back(std::move(*caa));
    }
    return CaaLookupResult::found(std::move(out));
}

// The answers to the questions; a name that is no DNS name is answered EBADNAME without a query.
awaitable<std::vector<RawAnswer>> ask(std::shared_ptr<Channel> channel, std::vector<Question> questions) {
    if (!is_dns_name(questions.front().name)) {
        std::vector<RawAnswer> refused(questions.size());
        for (RawAnswer& answer : refused) answer.status = ARES_EBADNAME;
        co_return refused;
    }
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    std::vector<RawAnswer> answers = co_await channel->ask(caller, std::move(questions));
    co_return answers;
}

awaitable<Lookup<std::vector<DnsRecord>>> txt_lookup(std::shared_ptr<Channel> channel, std::string name) {
    const std::vector<RawAnswer> answers = co_await ask(std::move(channel), questions(name, kTypeTxt));
    co_return txt_result(answers.front(), name);
}

awaitable<Lookup<std::vector<asio::ip::address>>> address_lookup(std::shared_ptr<Channel> channel, std::string host) {
    if (auto answered = address_without_query(host)) co_return std::move(*answered);
    const std::vector<RawAnswer> answers = co_await ask(std::move(channel), questions(host, kTypeA, kTypeAaaa));
    co_return address_result(answers, host);
}

awaitable<CaaLookupResult> caa_lookup(std::shared_ptr<Channel> channel, std::string name) {
    const std::vector<RawAnswer> answers = co_await ask(std::move(channel), questions(name, kTypeCaa));
    co_return caa_result(answers.front(), name);
}

class CaresResolver final : public DnsResolver {
public:
    explicit CaresResolver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ~CaresResolver() override { channel_->shut_down(); }
    CaresResolver(const CaresResolver&) = delete;
    CaresResolver& operator=(const CaresResolver&) = delete;

    // Each lookup holds the channel, not the resolver: dropping the resolver ends the lookups in
    // flight (as shut down) instead of leaving them behind.
    awaitable<base::Result<std::vector<DnsRecord>, DnsError>> lookup_txt(std::string name) override {
        return txt_lookup(channel_, std::move(name));
    }
    awaitable<base::Result<std::vector<asio::ip::address>, DnsError>> lookup_addresses(std::string host) override {
        return address_lookup(channel_, std::move(host));
    }
    awaitable<CaaLookupResult> lookup_caa(std::string name) override { return caa_lookup(channel_, std::move(name)); }

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace

base::Result<std::vector<NameServer>, std::string> parse_dns_servers(std::string_view text) {
    std::vector<NameServer> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = trim_unicode_white_space(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const auto server = parse_socket_address(piece);
        if (!server) return base::Err(fmt::format("Invalid DNS server address '{}': invalid socket address syntax", piece));
        out.push_back(*server);
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

base::Result<std::vector<NameServer>, std::string> read_system_name_servers(std::string_view path) {
    auto text = read_text_file(std::string(path));
    if (!text) return base::Err(fmt::format("Failed to read system DNS config: {}", text.error()));
    std::vector<NameServer> out;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (const std::size_t comment = line.find_first_of("#;"); comment != std::string::npos) line.resize(comment);
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
        if (const auto parsed = parse_resolv_conf_address(address)) out.push_back({*parsed, 53});
    }
    return out;
}

base::Result<std::shared_ptr<DnsResolver>, std::string> build_dns_resolver(const std::optional<std::string>& dns_servers,
                                                                        std::string_view system_config) {
    auto servers = dns_servers ? parse_dns_servers(*dns_servers) : read_system_name_servers(system_config);
    if (!servers) return base::Err(std::move(servers).error());
    auto channel = Channel::open(*servers);
    if (!channel) return base::Err(std::move(channel).error());
    return std::shared_ptr<DnsResolver>(std::make_shared<CaresResolver>(std::move(channel).value()));
}

CaaLookupFactory resolver_caa_lookup_factory(std::string system_config) {
    return [system_config = std::move(system_config)](
               const std::optional<std::string>& dns_server) -> base::Result<CaaLookup, std::string> {
        auto resolver = build_dns_resolver(dns_server, system_config);
        if (!resolver) return base::Err(std::move(resolver).error());
        // The lookup owns the resolver: it lives as long as the check that uses it.
        return CaaLookup([resolver = std::move(resolver).value()](std::string name) {
            return resolver->lookup_caa(std::move(name));
        });
    };
}

}  // namespace drelm::acme::engine::validation
