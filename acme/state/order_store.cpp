/*
 * Keeps orders in a map with side indexes, and optionally mirrors them to one file each. Additions
 * and replacements in memory meet in put, which changes the map and the indexes together; account
 * listings and the clean-up then follow those indexes into the map without checking. With files, a
 * create or update writes first and commits to memory only on success. The clean-up's removed ids
 * go to a mutex-guarded queue, which later writes and the destructor drain. At startup, open makes
 * the directory and then fills the memory store from it.
 */
#include "acme/state/order_store.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "acme/state/record_file.hpp"
#include "base/log.hpp"

namespace drelm::acme::state {
namespace {

constexpr std::string_view kTarget = "drelm_acme::order";

void remove_order_file(const std::filesystem::path& dir, std::string_view id) {
    // An id that fails this check is never turned into a path, so nothing is deleted for it.
    if (!is_safe_file_id(id)) return;
    // Deletion is best effort: the error_code overload reports a failure here instead of throwing,
    // which matters because the store's destructor also ends up in this function.
    std::error_code ignored;
    std::filesystem::remove(order_file_path(dir, id), ignored);
}

}  // namespace

// ---- memory ----

std::optional<Order> MemoryOrderStore::get(std::string_view id) const {
    if (const Order* order = find(id)) return *order;
    return std::nullopt;
}

const Order* MemoryOrderStore::find(std::string_view id) const {
    const auto it = orders_.find(id);
    return it == orders_.end() ? nullptr : &it->second;
}

std::vector<Order> MemoryOrderStore::list_by_account(std::string_view account_id) const {
    std::vector<Order> out;
    const auto found = by_account_.find(account_id);
    if (found == by_account_.end()) return out;
    out.reserve(found->second.size());
    // Dereferenced without an end check: an id stays in by_account_ only while its order is in
    // orders_, because remove unindexes before it erases.
    for (const std::string_view id : found->second) out.push_back(orders_.find(id)->second);
    return out;
}

std::vector<Order> MemoryOrderStore::list() const {
    std::vector<Order> out;
    out.reserve(orders_.size());
    for (const auto& [id, order] : orders_) out.push_back(order);
    return out;
}

std::size_t MemoryOrderStore::count_with_status(OrderStatus status) const {
    return static_cast<std::size_t>(std::count_if(orders_.begin(), orders_.end(),
                                                  [status](const auto& entry) { return entry.second.status == status; }));
}

std::size_t OrderStore::count_with_status(OrderStatus status) const {
    // Copies the whole list just to count it; a store that can walk its own orders should override
    // this, as the memory store does.
    const std::vector<Order> orders = list();
    return static_cast<std::size_t>(std::count_if(orders.begin(), orders.end(),
                                                  [status](const Order& order) { return order.status == status; }));
}

std::vector<std::string> MemoryOrderStore::remove_stale_orders() { return remove_stale_orders(base::UtcTime::now()); }

std::vector<std::string> MemoryOrderStore::remove_stale_orders(base::UtcTime now) {
    std::vector<std::string> removed;
    // With 99,999 orders held nothing is removed, not even expired ones; at 100,000 the clean-up
    // starts.
    if (orders_.size() < kOrderCleanupThreshold) return removed;
    // Every order that expired before now, earliest first.
    while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
        // The loop advances because remove takes this key out of by_expiry_ through unindex, so
        // begin() is a different order on the next pass.
        remove(orders_.find(by_expiry_.begin()->second), removed);
    }
    // Expired orders may have been enough: 100,000 held with one expired leaves 99,999, and the
    // finished orders stay.
    if (orders_.size() < kOrderCleanupThreshold) return removed;
    // Then a batch of the finished ones that expire first.
    for (std::size_t finished = 0; finished < kFinishedOrdersPerCleanup && !finished_by_expiry_.empty(); ++finished) {
        // With 100,000 held, none expired and 30,000 finished, this takes the 25,000 that expire
        // first and leaves 75,000 orders.
        remove(orders_.find(finished_by_expiry_.begin()->second), removed);
    }
    return removed;
}

void MemoryOrderStore::remove(OrderMap::iterator entry, std::vector<std::string>& removed) {
    // Unindexing comes first because the index keys view the id inside the map node, which the
    // erase destroys. The id is copied into the result before that as well.
    unindex(*entry);
    removed.push_back(entry->first);
    orders_.erase(entry);
}

void MemoryOrderStore::index(const OrderMap::value_type& entry) {
    const Order& order = entry.second;
    // The view must come from the map key, not from a local string or order.id, which a
    // replacement overwrites. Pairing the expiry with the id keeps orders that expire at the same
    // moment apart.
    const ExpiryKey key{order.expires, entry.first};
    // New orders nearly always expire last: the hint makes that insert constant time.
    by_expiry_.emplace_hint(by_expiry_.end(), key);
    if (is_final(order.status)) finished_by_expiry_.emplace_hint(finished_by_expiry_.end(), key);
    auto account = by_account_.find(order.account_id);
    if (account == by_account_.end()) account = by_account_.try_emplace(order.account_id).first;
    account->second.insert(entry.first);
}

// Must run while the entry still holds its old values, since the keys to erase are rebuilt from
// its expiry, status and account.
void MemoryOrderStore::unindex(const OrderMap::value_type& entry) {
    const Order& order = entry.second;
    const ExpiryKey key{order.expires, entry.first};
    by_expiry_.erase(key);
    if (is_final(order.status)) finished_by_expiry_.erase(key);
    const auto account = by_account_.find(order.account_id);
    if (account != by_account_.end()) {
        account->second.erase(entry.first);
        // An account without orders keeps no empty set behind, so the index does not grow with
        // accounts long gone.
        if (account->second.empty()) by_account_.erase(account);
    }
}

base::Result<Order, StateError> MemoryOrderStore::create(Order order) { return commit(std::move(order), OrderChange::Create); }

const Order& MemoryOrderStore::commit(Order order, OrderChange kind) {
    // Cleaning up before the insert means the new order cannot be removed by its own create.
    if (kind == OrderChange::Create) remove_stale_orders();
    return put(std::move(order));
}

base::Result<Order, StateError> MemoryOrderStore::update(Order order) { return put(std::move(order)); }

const Order& MemoryOrderStore::put(Order order) {
    // For a new id this adds a default Order that is in no index yet, which is why the unindexing
    // below is skipped when added is true.
    auto [entry, added] = orders_.try_emplace(order.id);
    // The indexes hold the account, the expiry and whether the order is final. A step that keeps
    // the account and the expiry (every status change) touches at most the index of finished
    // orders: only the step to valid or invalid enters it.
    const Order& held = entry->second;
    const bool same_place = !added && held.account_id == order.account_id && held.expires == order.expires;
    if (same_place) {
        const bool was_final = is_final(held.status);
        const bool now_final = is_final(order.status);
        const ExpiryKey key{order.expires, entry->first};
        // Orders mostly finish in the order they were made, so the hint usually holds.
        if (now_final && !was_final) finished_by_expiry_.emplace_hint(finished_by_expiry_.end(), key);
        if (was_final && !now_final) finished_by_expiry_.erase(key);
        // Only the mapped value is replaced; the node and its key stay, so the views held by the
        // indexes remain valid.
        entry->second = std::move(order);
        return entry->second;
    }
    if (!added) unindex(*entry);
    entry->second = std::move(order);
    index(*entry);
    return entry->second;
}

// ---- files ----

base::Result<std::unique_ptr<FileOrderStore>, StateError> FileOrderStore::open(const std::filesystem::path& state_dir) {
    auto store = std::make_unique<FileOrderStore>(state_dir / "orders");
    DRELM_TRY_VOID(create_record_directory(store->dir_));
    // Runs after the directory exists; if either step fails, the half-built store is destroyed and
    // the error returned.
    DRELM_TRY_VOID(load_orders_from_dir(*store));
    return store;
}

FileOrderStore::~FileOrderStore() { delete_removed_files(); }

base::Result<void, StateError> FileOrderStore::write_file(const Order& order, OrderChange kind) const {
    const std::string_view failure_message =
        kind == OrderChange::Create ? "Failed to persist order {}: {}" : "Failed to persist updated order {}: {}";
    auto written = persist_record(order.id, [&] { return write_order_file(dir_, order); }, kTarget, failure_message);
    delete_removed_files(kRemovedOrderFilesPerWrite);
    return written;
}

std::size_t FileOrderStore::delete_removed_files(std::size_t at_most) const {
    std::vector<std::string> taken;
    {
        const std::lock_guard queue(removed_mutex_);
        // With five files queued and at_most 2, two are taken and three stay; the default limit
        // takes the whole queue.
        const std::size_t count = std::min(at_most, removed_files_.size());
        taken.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            taken.push_back(std::move(removed_files_.front()));
            removed_files_.pop_front();
        }
    }
    // Unlinked with the queue free, so that writers on other threads only wait for the queue.
    for (const std::string& id : taken) remove_order_file(dir_, id);
    return taken.size();
}

std::size_t FileOrderStore::removed_files_queued() const {
    const std::lock_guard queue(removed_mutex_);
    return removed_files_.size();
}

const Order& FileOrderStore::commit(Order order, OrderChange kind) {
    if (kind == OrderChange::Create) {
        std::vector<std::string> removed = memory_.remove_stale_orders();
        if (!removed.empty()) {
            const std::lock_guard queue(removed_mutex_);
            removed_files_.insert(removed_files_.end(), std::make_move_iterator(removed.begin()),
                                  std::make_move_iterator(removed.end()));
        }
    }
    // Passed on as an Update because the clean-up has already run above. A Create could clean up a
    // second time inside the memory store, which drops the returned ids: with 130,000 finished,
    // unexpired orders, the first pass leaves 105,000 and a second would remove 25,000 more whose
    // files were never queued.
    return memory_.commit(std::move(order), OrderChange::Update);
}

base::Result<Order, StateError> FileOrderStore::create(Order order) {
    // A failed write returns here, before the clean-up and the insert, so memory is unchanged.
    DRELM_TRY_VOID(write_file(order, OrderChange::Create));
    return commit(std::move(order), OrderChange::Create);
}

base::Result<Order, StateError> FileOrderStore::update(Order order) {
    // Memory holds what the order's file holds: an update that changes nothing (a finalization
    // asked again of a valid order) has nothing to write.
    if (const Order* held = memory_.find(order.id); held != nullptr && *held == order) return order;
    DRELM_TRY_VOID(write_file(order, OrderChange::Update));
    return commit(std::move(order), OrderChange::Update);
}

// Loading goes through update rather than create, so no clean-up runs and more than the threshold
// can be loaded; the first create afterwards trims them. If two files carry the same id, the one
// read later replaces the earlier.
base::Result<void, StateError> load_orders_from_dir(FileOrderStore& store) {
    std::size_t loaded = 0;
    std::size_t expired = 0;
    const auto found = for_each_json_entry(store.dir_, [&](const std::filesystem::path& path) {
        auto order = read_record_file<Order>(path, read_order);
        if (!order) {
            base::log::warn(kTarget,
                            fmt::format("Failed to load order from {}: {}", path.native(), order.error().to_string()));
            // Leaves only this callback, so one unreadable file does not end the walk over the
            // others.
            return;
        }
        // The same strict comparison as in the clean-up: an order expiring exactly now is still
        // loaded.
        if (order->expires < base::UtcTime::now()) {
            ++expired;
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            return;
        }
        // Logged before the next statement moves the order out, while its id is still readable.
        base::log::debug(kTarget, fmt::format("Loaded order {} from {}", order->id, path.native()));
        (void)store.memory_.update(std::move(order).value());  // the memory store cannot fail
        ++loaded;
    });
    if (!found) return base::Err(StateError::from_file(found.error()));
    if (*found) {
        base::log::info(kTarget,
                        fmt::format("Loaded {} orders from persistent storage ({} expired cleaned up)", loaded, expired));
    }
    return base::Ok{};
}

}  // namespace drelm::acme::state
