/*
 * Runs the store writers against real files and compares two views of a record: `held` reads the
 * engine's memory, `reloaded` opens the directory afresh. Write failures are provoked by
 * `break_directory`, which has to come after the records a test needs are created. The concurrent
 * test logs the order in which writers got their turn, and so knows whose change must survive.
 */
#include <utility>  // before any Asio header

#include "acme/engine/store_writes.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/state/record_file.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::engine {
namespace {

namespace asio = boost::asio;
using state::Order;
using state::OrderChange;
using state::OrderStatus;
using state::testing::ScratchDir;
using testing::EngineFixture;

// Engine state over file stores in a scratch directory, with a blocking pool of its own.
class StoreWritesTest : public EngineFixture {
protected:
    // The base class has already built `state_`, and `scratch_` and `pool_` are ready before this
    // body runs, so the stores can be replaced and the pool's executor handed over here.
    StoreWritesTest() {
        state_.orders.value = state::FileOrderStore::open(scratch_.path()).value();
        state_.accounts.value = state::load_accounts_from_dir(scratch_.path()).value();
        state_.blocking = pool_.get_executor();
    }
    Order new_order() {
        return state_.orders.value->create(Order::create("acct", {{"dns", "a.example"}}, testing::kBase)).value();
    }
    // Takes no lock, so call it only once the operations under test have finished.
    std::optional<Order> held(const Order& order) { return state_.orders.value->get(order.id); }
    // The order as a restart would read it back from its file.
    std::optional<Order> reloaded(const Order& order) {
        return state::FileOrderStore::open(scratch_.path()).value()->get(order.id);
    }
    // A plain file in the directory's place makes writes below it fail even for root, whom
    // permission bits would not stop.
    void break_directory(const char* name) {
        std::filesystem::remove_all(scratch_.path() / name);
        state::testing::write_text(scratch_.path() / name, "not a directory");
    }

    ScratchDir scratch_;
    // Declared after `scratch_` and so destroyed first: the pool joins its threads before the
    // scratch directory's object goes.
    asio::thread_pool pool_{4};
};

// Each writer takes the order's turn, reads the order, marks it as its own and stores it.
asio::awaitable<std::size_t> mark_as(EngineState& state, std::string id, std::size_t writer, std::mutex& mutex,
                                     std::vector<std::size_t>& turns) {
    // Held to the end of the coroutine, covering read, change and save. Without it two writers
    // could start from the same order, and the last entry in `turns` need not be the last one
    // stored.
    auto turn = co_await state.order_writes.lock(id);
    std::optional<Order> order = co_await read_order(state, id);
    {
        // Writers run on several threads. The inner block releases this mutex before the next
        // `co_await`, after which the coroutine may resume on another thread.
        std::lock_guard taken(mutex);
        turns.push_back(writer);
    }
    order->certificate = "writer " + std::to_string(writer);
    auto saved = co_await save_order(state, std::move(*order), OrderChange::Update);
    // The largest `size_t` is no writer's index, so a failed save shows up as a mismatch in the
    // test's `done[i] == i` check.
    co_return saved ? writer : ~std::size_t{0};
}

TEST_F(StoreWritesTest, UpdatesOfOneOrderFromManyWritersEndWithTheLastOnDiskAndInMemory) {
    const Order order = new_order();
    std::mutex mutex;
    std::vector<std::size_t> turns;
    std::vector<asio::awaitable<std::size_t>> writers;
    constexpr std::size_t kWriters = 24;
    // Calling `mark_as` only creates the coroutine; nothing runs until `run_together` starts them
    // all.
    for (std::size_t i = 0; i < kWriters; ++i) writers.push_back(mark_as(state_, order.id, i, mutex, turns));
    const std::vector<std::size_t> done = testing::run_together(std::move(writers));
    for (std::size_t i = 0; i < kWriters; ++i) EXPECT_EQ(done[i], i);
    ASSERT_EQ(turns.size(), kWriters);
    // `done` follows the hand-in order, so only `turns` tells who came last: if it ends in 7,
    // memory and disk must both hold "writer 7".
    const std::string last = "writer " + std::to_string(turns.back());
    EXPECT_EQ(held(order)->certificate, last);
    EXPECT_EQ(reloaded(order), held(order));
}

TEST_F(StoreWritesTest, ARecordWhoseFileCannotBeWrittenLeavesMemoryAsItWas) {
    const Order order = new_order();
    break_directory("orders");
    Order changed = order;
    // The copy has to differ from the stored order, or `save_order` would succeed without trying
    // the file.
    changed.status = OrderStatus::Ready;
    auto updated = testing::run(save_order(state_, changed, OrderChange::Update));
    ASSERT_FALSE(updated.has_value());
    // `rfind` with position 0 can match only at the start, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(updated.error().to_string().rfind("Failed to persist updated order " + order.id + ": ", 0), 0u)
        << updated.error().to_string();
    EXPECT_EQ(held(order), order);

    const Order fresh = Order::create("acct", {{"dns", "b.example"}}, testing::kBase);
    auto created = testing::run(save_order(state_, fresh, OrderChange::Create));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().to_string().rfind("Failed to persist order " + fresh.id + ": ", 0), 0u);
    EXPECT_EQ(held(fresh), std::nullopt);

    state::Account account;
    account.id = "acct";
    account.jwk_thumbprint = "thumb";
    // The first call replaced only "orders"; accounts have a directory of their own.
    break_directory("accounts");
    auto stored = testing::run(save_new_account(state_, account));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().to_string().rfind("Failed to persist account acct: ", 0), 0u);
    EXPECT_EQ(state_.accounts.value->get("acct"), std::nullopt);
}

// Covers the early return for `Update`; a `Create` of the same order would skip the comparison and
// fail at the file.
TEST_F(StoreWritesTest, AnUnchangedOrderWritesNothing) {
    const Order order = new_order();
    // With the directory gone no write could succeed: an update that changes nothing still does.
    break_directory("orders");
    auto same = testing::run(save_order(state_, order, OrderChange::Update));
    ASSERT_TRUE(same.has_value()) << same.error().to_string();
    EXPECT_EQ(held(order), order);
}

}  // namespace
}  // namespace drelm::acme::engine
