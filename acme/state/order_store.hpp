#pragma once
// The order store: every live ACME order by its id, in memory, or in memory in front of the
// directory `orders/` of the state directory, one file per order.
//
// The stores have no lock of their own: the application state keeps the one store behind a
// reader-writer lock. Lookups hand out copies. The file store writes an order's file before it
// changes its memory: an order whose file could not be written is reported to the caller and
// not kept (an update leaves the stored order as it was), so that no order is answered as, say,
// valid when a restart would bring it back pending or not at all.
//
// A change is made in two steps, so that the slow one needs no lock: `write_file` writes the
// order's file durably and touches no memory (it may run on any thread, with or without the
// store's lock), and `commit` then puts the written order into memory under the exclusive side.
// Writers of one order must take turns across both steps (the engine keeps a guard per order
// id), so that the order's last file is the one memory holds. `create` and `update` make both
// steps at once, under the exclusive side.
//
// The memory store keeps indexes beside its map (by account, by expiry, and the finished orders
// by expiry), so that listing an account's orders costs what that account holds and the clean-up
// costs what it removes: a create or a lookup stays as cheap with a million stored orders as with
// a thousand.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "acme/state/order.hpp"
#include "acme/state/string_map.hpp"
#include "acme/state/state_error.hpp"
#include "base/file.hpp"
#include "base/time.hpp"

namespace drelm::acme::state {

// A create that finds this many orders held first removes the expired ones and, when that is not
// enough, up to `kFinishedOrdersPerCleanup` valid or invalid ones, those expiring first.
inline constexpr std::size_t kOrderCleanupThreshold = 100'000;
inline constexpr std::size_t kFinishedOrdersPerCleanup = 25'000;
// The file store deletes the files of the orders its clean-up removed a few at a time, this many
// at most with each order file it writes (see FileOrderStore). An order writes its file about
// four times, so two per write empties a batch long before the next one while adding at most
// two unlinks to any write: on ext4 an unlink in the directory the writers rename into costs
// about a millisecond, and hundreds per write stalled the writes instead of the lock.
inline constexpr std::size_t kRemovedOrderFilesPerWrite = 2;

// Whether a change stores a new order or replaces a stored one.
enum class OrderChange { Create, Update };

class OrderStore {
public:
    virtual ~OrderStore() = default;

    virtual std::optional<Order> get(std::string_view id) const = 0;
    // The stored order itself, for reading without a copy: valid until the store next changes,
    // so only while the store's lock is held.
    virtual const Order* find(std::string_view id) const = 0;
    // Orders whose account id equals `account_id` byte for byte, in no particular order.
    virtual std::vector<Order> list_by_account(std::string_view account_id) const = 0;
    virtual std::vector<Order> list() const = 0;
    // How many orders are held, in all or with `status`, without copying them (the health and
    // metrics endpoints count under the read lock).
    virtual std::size_t count() const { return list().size(); }
    virtual std::size_t count_with_status(OrderStatus status) const;
    // Stores a new order (replacing one of the same id), cleaning up first when the store is full.
    virtual base::Result<Order, StateError> create(Order order) = 0;
    // Stores the order under its id, replacing the stored one or adding it.
    virtual base::Result<Order, StateError> update(Order order) = 0;

    // The first step of a change: the order's file, written durably; nothing in memory changes.
    // A failure is logged at ERROR and returned with the texts `create` and `update` give
    // (`kind` chooses which). The memory store writes nothing.
    virtual base::Result<void, StateError> write_file(const Order& order, OrderChange kind) const = 0;
    // The second step: the order whose file `write_file` wrote goes into memory, a created order
    // after the clean-up of `create`. Never fails. Returns the stored order (valid as `find`'s).
    virtual const Order& commit(Order order, OrderChange kind) = 0;
};

class MemoryOrderStore final : public OrderStore {
public:
    MemoryOrderStore() = default;
    // The indexes point into the map's own nodes: moving keeps them, copying would not.
    MemoryOrderStore(const MemoryOrderStore&) = delete;
    MemoryOrderStore& operator=(const MemoryOrderStore&) = delete;
    MemoryOrderStore(MemoryOrderStore&&) = default;
    MemoryOrderStore& operator=(MemoryOrderStore&&) = default;

    std::optional<Order> get(std::string_view id) const override;
    const Order* find(std::string_view id) const override;
    std::vector<Order> list_by_account(std::string_view account_id) const override;
    std::vector<Order> list() const override;
    std::size_t count() const override { return orders_.size(); }
    std::size_t count_with_status(OrderStatus status) const override;
    // These never fail.
    base::Result<Order, StateError> create(Order order) override;
    base::Result<Order, StateError> update(Order order) override;
    base::Result<void, StateError> write_file(const Order&, OrderChange) const override { return base::Ok{}; }
    const Order& commit(Order order, OrderChange kind) override;

    std::size_t size() const { return orders_.size(); }

    // The clean-up of `create`: when `kOrderCleanupThreshold` or more orders are held, removes
    // every order that expired before now, then, if still full, the finished orders expiring
    // first. Returns the ids removed.
    std::vector<std::string> remove_stale_orders();
    // The same with the clock read by the caller.
    std::vector<std::string> remove_stale_orders(base::UtcTime now);

private:
    // (expires, id), the id viewing the key of the order's node, which does not move.
    using ExpiryKey = std::pair<base::UtcTime, std::string_view>;
    using OrderMap = StringMap<Order>;

    void index(const OrderMap::value_type& entry);
    void unindex(const OrderMap::value_type& entry);
    void remove(OrderMap::iterator entry, std::vector<std::string>& removed);
    // Puts the order in under its id, replacing a held one, and returns the held order.
    const Order& put(Order order);

    OrderMap orders_;
    std::set<ExpiryKey> by_expiry_;           // every stored order
    std::set<ExpiryKey> finished_by_expiry_;  // those valid or invalid
    StringMap<std::unordered_set<std::string_view>> by_account_;  // account id -> its orders' ids
};

// The clean-up of a create removes its orders from memory at once, under the exclusive side, but
// their files are only queued there: deleting 25,000 files under the store's lock would hold up
// every order request for seconds. The queue has a mutex of its own, and each `write_file`, which
// runs without the store's lock, deletes up to `kRemovedOrderFilesPerWrite` queued files after
// writing its own; destroying the store deletes what is still queued. A removed order's id never
// comes back (ids are fresh and random), so a queued deletion never takes a live order's file.
// A process that ends before the queue is empty leaves finished orders' files behind: the next
// start loads them and its first full create removes them again, so nothing is lost or kept
// wrongly, only cleaned up later. An order the clean-up took for expired while a writer was
// changing it comes back in memory with that writer's commit and may lose its file to the queue:
// a restart drops an expired order in any case.
class FileOrderStore final : public OrderStore {
public:
    // An empty store over the order directory `dir`, to be filled by load_orders_from_dir.
    explicit FileOrderStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // The queue holds the store's own ids: the store is neither copied nor moved.
    FileOrderStore(const FileOrderStore&) = delete;
    FileOrderStore& operator=(const FileOrderStore&) = delete;
    // Deletes the files still queued.
    ~FileOrderStore() override;

    // Creates `<state_dir>/orders` when missing and loads it (see load_orders_from_dir).
    static base::Result<std::unique_ptr<FileOrderStore>, StateError> open(const std::filesystem::path& state_dir);

    std::optional<Order> get(std::string_view id) const override { return memory_.get(id); }
    const Order* find(std::string_view id) const override { return memory_.find(id); }
    std::vector<Order> list_by_account(std::string_view account_id) const override {
        return memory_.list_by_account(account_id);
    }
    std::vector<Order> list() const override { return memory_.list(); }
    std::size_t count() const override { return memory_.count(); }
    std::size_t count_with_status(OrderStatus status) const override { return memory_.count_with_status(status); }
    // A failed write is logged at ERROR ("Failed to persist order {}: {}", "Failed to persist
    // updated order {}: {}") and returned; memory keeps what it held. An update equal to the held
    // order writes nothing. Orders removed by the clean-up lose their files through the queue.
    base::Result<Order, StateError> create(Order order) override;
    base::Result<Order, StateError> update(Order order) override;
    // Also deletes up to `kRemovedOrderFilesPerWrite` queued files, whether its own write
    // succeeded or not.
    base::Result<void, StateError> write_file(const Order& order, OrderChange kind) const override;
    // Orders removed by the clean-up of a created order join the queue of files to delete.
    const Order& commit(Order order, OrderChange kind) override;

    // Deletes up to `at_most` queued files (a missing one counts as deleted) and returns how many
    // it took off the queue. Any thread, with or without the store's lock.
    std::size_t delete_removed_files(std::size_t at_most = std::numeric_limits<std::size_t>::max()) const;
    // How many removed orders' files are still queued.
    std::size_t removed_files_queued() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::size_t size() const { return memory_.size(); }

private:
    friend base::Result<void, StateError> load_orders_from_dir(FileOrderStore& store);

    std::filesystem::path dir_;
    MemoryOrderStore memory_;
    mutable std::mutex removed_mutex_;
    mutable std::deque<std::string> removed_files_;  // ids whose files are still to be deleted
};

// Fills an empty file store from its directory: every "*.json" file that reads as an order is
// loaded under the id inside it, except expired orders, whose files are deleted. Unreadable
// files are skipped with a WARN line and left in place. A missing directory loads nothing;
// another failure to list it is returned (Io).
base::Result<void, StateError> load_orders_from_dir(FileOrderStore& store);

}  // namespace drelm::acme::state
