/*
 * Builds the libpq keyword string and lends connections from a counted set. create merges the URL,
 * session settings and overrides once, and each new connection is opened with the result. acquire
 * takes the most recently returned idle connection, opens a new one while open_ is below the
 * limit, or waits on returned_ until a lease ends. mutex_ guards idle_ and open_; open_ counts
 * lent, idle and still-connecting slots, and connections are opened and closed with the mutex
 * released.
 */
#include "db/connection_pool.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <pqxx/except>

#include <algorithm>

#include "db/pg_values.hpp"

namespace drelm::db {

namespace {

// Session settings every connection starts with: timestamps come back in UTC, in ISO form.
constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO,YMD";

// Wraps a value in single quotes and escapes quotes and backslashes, as libpq's keyword form
// expects: it's becomes 'it\'s'. An empty value becomes ''.
std::string quote_value(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Whether an idle connection can still be lent, told without a round trip. The store never
// listens for notifications, so an idle connection has nothing to read: anything readable is the
// server's farewell (a terminated backend, a shutdown) or the end of the stream.
bool still_usable(const pqxx::connection& connection) {
    if (!connection.is_open()) return false;
    pollfd fd{};
    fd.fd = connection.sock();
    fd.events = POLLIN | POLLRDHUP;
    if (fd.fd < 0) return false;
    // The zero time-out makes poll return at once. A failed poll gives -1 and so also counts as
    // unusable.
    const int ready = ::poll(&fd, 1, 0);
    return ready == 0;
}

}  // namespace

base::Result<std::string, StoreError> connection_string(
    std::string_view url, std::chrono::milliseconds connect_timeout,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    const std::string text(url);
    char* message = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(text.c_str(), &message);
    if (parsed == nullptr) {
        // libpq's message may quote pieces of the URL, a password among them.
        PQfreemem(message);
        return base::Err(StoreError::database("invalid connection URL"));
    }
    std::vector<std::pair<std::string, std::string>> keywords;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        if (o->val != nullptr) keywords.emplace_back(o->keyword, o->val);
    }
    PQconninfoFree(parsed);

    const auto find = [&](std::string_view key) {
        return std::find_if(keywords.begin(), keywords.end(), [&](const auto& kv) { return kv.first == key; });
    };
    const auto set = [&](std::string_view key, std::string value) {
        auto it = find(key);
        if (it == keywords.end()) keywords.emplace_back(std::string(key), std::move(value));
        else it->second = std::move(value);
    };
    // Ours go after the URL's own options because the server lets the later -c win for a repeated
    // setting.
    if (auto it = find("options"); it != keywords.end()) it->second += " " + std::string(kSessionOptions);
    else set("options", std::string(kSessionOptions));
    if (find("connect_timeout") == keywords.end()) {
        // Rounded up to whole seconds and held at 2 or more: 2'500 ms gives 3, 500 ms gives 1 and
        // so 2.
        const auto seconds = std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(connect_timeout).count());
        set("connect_timeout", std::to_string(seconds));
    }
    if (find("application_name") == keywords.end()) set("fallback_application_name", "drelm-acme");
    // Applied last, so an override wins over both the URL and the defaults added above.
    for (const auto& [key, value] : overrides) set(key, value);

    std::string out;
    for (const auto& [key, value] : keywords) {
        if (!out.empty()) out.push_back(' ');
        out += key;
        out.push_back('=');
        out += quote_value(value);
    }
    return out;
}

base::Result<std::shared_ptr<ConnectionPool>, StoreError> ConnectionPool::create(std::string_view url,
                                                                                 PoolOptions options) {
    // With a limit of zero, acquire could neither open a connection nor be handed one, and would
    // fail at its time-out.
    if (options.max_connections == 0) return base::Err(StoreError::other("a pool needs at least one connection"));
    auto conninfo = DRELM_TRY(connection_string(url, options.acquire_timeout));
    return std::make_shared<ConnectionPool>(std::move(conninfo), options);
}

// Closes the idle connections. A lease keeps a bare pointer to its pool, so leases must end before
// this runs.
ConnectionPool::~ConnectionPool() = default;

std::size_t ConnectionPool::size() const {
    std::lock_guard lock(mutex_);
    return open_;
}

base::Result<ConnectionPool::Lease, StoreError> ConnectionPool::acquire() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    close_expired(lock);
    for (;;) {
        while (!idle_.empty()) {
            std::unique_ptr<Lease::Slot> slot = std::move(idle_.back());
            idle_.pop_back();
            bool usable = !expired(*slot, Clock::now());
            usable = usable && still_usable(*slot->connection);
            if (usable) return Lease(this, std::move(slot));
            // Uncounted before the mutex is released, so another caller may take the free place
            // meanwhile; the loop looks at idle_ and open_ afresh after locking again.
            --open_;
            lock.unlock();
            slot.reset();  // closes the connection outside the lock
            lock.lock();
        }
        if (open_ < options_.max_connections) {
            // Reserves the place before unlocking: with a limit of 10 and 9 open, a second caller
            // sees 10 and waits instead of opening an eleventh.
            ++open_;
            lock.unlock();
            try {
                auto slot = std::make_unique<Lease::Slot>();
                slot->connection = std::make_unique<pqxx::connection>(conninfo_);
                slot->opened = slot->last_used = Clock::now();
                return Lease(this, std::move(slot));
            } catch (const std::exception& e) {
                lock.lock();
                --open_;
                returned_.notify_one();
                return base::Err(StoreError::database(pg::client_message(e)));
            }
        }
        // A time-out is final only if nothing can be had now; a connection returned right at the
        // deadline sends the loop round once more.
        if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.max_connections)
            return base::Err(StoreError::database("pool timed out while waiting for an open connection"));
    }
}

bool ConnectionPool::expired(const Lease::Slot& slot, std::chrono::steady_clock::time_point now) const {
    return now - slot.opened >= options_.max_lifetime || now - slot.last_used >= options_.idle_timeout;
}

// Needs the mutex held and holds it again on return, but may release it in between, so callers
// must not rely on what they read before the call.
void ConnectionPool::close_expired(std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Lease::Slot>> closing;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (expired(**it, now)) {
            closing.push_back(std::move(*it));
            it = idle_.erase(it);
            --open_;
        } else {
            ++it;
        }
    }
    if (closing.empty()) return;
    lock.unlock();
    closing.clear();  // closes the connections outside the lock
    lock.lock();
}

void ConnectionPool::give_back(std::unique_ptr<Lease::Slot> slot, bool discard) {
    if (discard || !slot->connection->is_open()) {
        slot.reset();
        std::lock_guard lock(mutex_);
        --open_;
        returned_.notify_one();
        return;
    }
    slot->last_used = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    idle_.push_back(std::move(slot));
    returned_.notify_one();
    close_expired(lock);
}

// The moved-from lease is left without a slot and so gives nothing back. acquire relies on this
// when it lends an idle connection: its temporary dies while the mutex is held, and a give_back
// there would deadlock.
ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), slot_(std::move(other.slot_)), discard_(other.discard_) {}

pqxx::connection& ConnectionPool::Lease::connection() { return *slot_->connection; }

ConnectionPool::Lease::~Lease() {
    if (slot_) pool_->give_back(std::move(slot_), discard_);
}

}  // namespace drelm::db
