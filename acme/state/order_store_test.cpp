#include "acme/state/order_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::state {
namespace {

using base::UtcTime;
using base::log::Level;
using base::testing::HasKind;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::StartsWith;
using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kTarget = "drelm_acme::order";

Order order_with(std::string id, OrderStatus status, UtcTime expires, std::string account = "acct") {
    Order order = Order::create_at(UtcTime::now(), std::move(id), std::move(account), {{"dns", "a.example"}},
                                   "https://ca.example");
    order.status = status;
    order.expires = expires;
    return order;
}

std::string id_of(std::size_t i) { return fmt::format("order-{:06}", i); }

// Puts `held` orders into the store's memory (no file written): the first `expired` of them
// expired an hour ago, the next `finished` valid or invalid with expiry times rising from the
// earliest, the rest ready.
void fill(OrderStore& store, std::size_t held, std::size_t finished, std::size_t expired) {
    const UtcTime now = UtcTime::now();
    for (std::size_t i = 0; i < held; ++i) {
        if (i < expired) {
            store.commit(order_with(id_of(i), OrderStatus::Pending, now - hours(1)), OrderChange::Update);
        } else if (i < expired + finished) {
            const auto status = i % 2 == 0 ? OrderStatus::Valid : OrderStatus::Invalid;
            store.commit(order_with(id_of(i), status, now + hours(1) + std::chrono::seconds(i)), OrderChange::Update);
        } else {
            store.commit(order_with(id_of(i), OrderStatus::Ready, now + hours(2)), OrderChange::Update);
        }
    }
}

std::unique_ptr<MemoryOrderStore> filled_store(std::size_t held, std::size_t finished, std::size_t expired) {
    auto store = std::make_unique<MemoryOrderStore>();
    fill(*store, held, finished, expired);
    return store;
}

TEST(MemoryOrderStore, CleanUpStartsAtTheThresholdExpiredFirstThenEarliestFinished) {
    struct Case {
        std::size_t held, finished, expired, after_create;
    };
    const Case cases[] = {
        {99'999, 30'000, 10, 100'000},    // below the threshold: nothing removed
        {100'000, 30'000, 0, 75'001},     // 25,000 finished orders go
        {100'000, 0, 10, 99'991},         // the expired sweep is enough
        {100'000, 0, 0, 100'001},         // nothing to remove: the store grows
        {100'010, 20'000, 5, 80'006},    // fewer finished than a batch: all of them
        {100'004, 20'000, 5, 100'000},   // the expired sweep brings it below: no more
    };
    for (const Case& c : cases) {
        auto store = filled_store(c.held, c.finished, c.expired);
        ASSERT_THAT(store->create(order_with("new", OrderStatus::Pending, UtcTime::now() + hours(3))), IsOk());
        EXPECT_EQ(store->size(), c.after_create) << c.held << " " << c.finished << " " << c.expired;
        EXPECT_TRUE(store->get("new"));
    }

    // The finished orders that stay are the ones expiring last.
    auto store = filled_store(100'000, 30'000, 0);
    ASSERT_THAT(store->create(order_with("new", OrderStatus::Pending, UtcTime::now() + hours(3))), IsOk());
    EXPECT_FALSE(store->get(id_of(0)));
    EXPECT_FALSE(store->get(id_of(24'999)));
    EXPECT_TRUE(store->get(id_of(25'000)));
    // The next create scans again but finds nothing more to take.
    ASSERT_THAT(store->create(order_with("newer", OrderStatus::Pending, UtcTime::now() + hours(3))), IsOk());
    EXPECT_EQ(store->size(), 75'002);
}

// The indexes behind the clean-up follow every change an update makes: a status that became
// final, one taken back, an expiry moved into the past.
TEST(MemoryOrderStore, CleanUpSeesTheStatusAndExpiryThatUpdatesGave) {
    auto store = filled_store(100'001, 0, 0);  // all ready, none finished or expired
    const UtcTime now = UtcTime::now();
    for (std::size_t i = 0; i < 30'000; ++i)
        ASSERT_THAT(store->update(order_with(id_of(i), OrderStatus::Valid, now + hours(1) + std::chrono::seconds(i))),
                    IsOk());
    // Finished and expiring first, then ready again (the store does not judge): it must stay.
    ASSERT_THAT(store->update(order_with(id_of(0), OrderStatus::Ready, now + hours(1))), IsOk());
    ASSERT_THAT(store->update(order_with(id_of(100'000), OrderStatus::Ready, now - hours(1))), IsOk());

    ASSERT_THAT(store->create(order_with("new", OrderStatus::Pending, now + hours(3))), IsOk());
    EXPECT_EQ(store->size(), 75'001u);  // one expired, then 25,000 finished
    EXPECT_TRUE(store->get(id_of(0)));
    EXPECT_FALSE(store->get(id_of(1)));
    EXPECT_FALSE(store->get(id_of(25'000)));
    EXPECT_TRUE(store->get(id_of(25'001)));
    EXPECT_FALSE(store->get(id_of(100'000)));
    EXPECT_EQ(store->list_by_account("acct").size(), 75'001u);  // "new" included

    // A status change that keeps the expiry enters or leaves the finished orders in place.
    auto same_expiry = filled_store(kOrderCleanupThreshold, 0, 0);
    const auto set_status = [&](std::size_t i, OrderStatus status) {
        Order held = *same_expiry->get(id_of(i));
        held.status = status;
        ASSERT_THAT(same_expiry->update(std::move(held)), IsOk());
    };
    for (std::size_t i : {0, 1, 2}) set_status(i, OrderStatus::Valid);
    set_status(1, OrderStatus::Ready);
    ASSERT_THAT(same_expiry->create(order_with("new", OrderStatus::Pending, now + hours(3))), IsOk());
    EXPECT_EQ(same_expiry->size(), kOrderCleanupThreshold - 1);
    EXPECT_FALSE(same_expiry->get(id_of(0)));
    EXPECT_TRUE(same_expiry->get(id_of(1)));
    EXPECT_FALSE(same_expiry->get(id_of(2)));
    EXPECT_EQ(same_expiry->list_by_account("acct").size(), kOrderCleanupThreshold - 1);

    // The clock the caller gives decides what has expired.
    auto small = std::make_unique<MemoryOrderStore>();
    for (std::size_t i = 0; i < kOrderCleanupThreshold; ++i)
        ASSERT_THAT(small->update(order_with(id_of(i), OrderStatus::Pending, now + std::chrono::seconds(i))), IsOk());
    EXPECT_EQ(small->remove_stale_orders(now).size(), 0u);
    const auto removed = small->remove_stale_orders(now + std::chrono::seconds(3));
    EXPECT_THAT(removed, UnorderedElementsAre(id_of(0), id_of(1), id_of(2)));
    EXPECT_EQ(small->size(), kOrderCleanupThreshold - 3);
}

TEST(MemoryOrderStore, AccountListFollowsCreatesUpdatesAndCleanUp) {
    MemoryOrderStore store;
    const UtcTime later = UtcTime::now() + hours(1);
    ASSERT_THAT(store.create(order_with("a1", OrderStatus::Pending, later, "A")), IsOk());
    ASSERT_THAT(store.create(order_with("a2", OrderStatus::Pending, later, "A")), IsOk());
    ASSERT_THAT(store.create(order_with("b1", OrderStatus::Pending, later, "B")), IsOk());
    ASSERT_THAT(store.update(order_with("a2", OrderStatus::Ready, later, "B")), IsOk());  // moves to B
    ASSERT_THAT(store.update(order_with("a1", OrderStatus::Valid, later, "A")), IsOk());
    ASSERT_THAT(store.create(order_with("a1", OrderStatus::Invalid, later, "A")), IsOk());  // replaces

    const auto ids = [&](std::string_view account) {
        std::vector<std::string> out;
        for (const Order& o : store.list_by_account(account)) out.push_back(o.id + ":" + std::string(to_string(o.status)));
        return out;
    };
    EXPECT_THAT(ids("A"), UnorderedElementsAre("a1:invalid"));
    EXPECT_THAT(ids("B"), UnorderedElementsAre("a2:ready", "b1:pending"));
    EXPECT_TRUE(ids("C").empty());
    ASSERT_THAT(store.update(order_with("a1", OrderStatus::Invalid, later, "C")), IsOk());
    EXPECT_TRUE(ids("A").empty());
    EXPECT_THAT(ids("C"), UnorderedElementsAre("a1:invalid"));

    // Orders the clean-up removes leave their account's list.
    auto full = filled_store(100'010, 30'000, 10);
    ASSERT_THAT(full->create(order_with("new", OrderStatus::Pending, UtcTime::now() + hours(3), "other")), IsOk());
    const auto left = full->list_by_account("acct");
    EXPECT_EQ(left.size(), 75'000u);
    for (const Order& o : left) ASSERT_TRUE(full->get(o.id)) << o.id;
    EXPECT_EQ(full->list_by_account("other").size(), 1u);
}

TEST(MemoryOrderStore, CopiesInAndOutListsByExactAccount) {
    MemoryOrderStore store;
    Order a = order_with("a", OrderStatus::Pending, UtcTime::now() + hours(1), "Acct");
    ASSERT_THAT(store.create(a), IsOk());
    ASSERT_THAT(store.create(order_with("b", OrderStatus::Ready, UtcTime::now() + hours(1), "acct")), IsOk());
    // update adds an order it does not hold; create replaces one it holds.
    ASSERT_THAT(store.update(order_with("c", OrderStatus::Valid, UtcTime::now() + hours(1), "acct")), IsOk());
    a.status = OrderStatus::Invalid;
    EXPECT_EQ(store.get("a")->status, OrderStatus::Pending);  // the caller's copy is not the stored one
    ASSERT_THAT(store.create(a), IsOk());
    EXPECT_EQ(store.get("a")->status, OrderStatus::Invalid);

    std::vector<std::string> ids;
    for (const Order& o : store.list_by_account("acct")) ids.push_back(o.id);
    EXPECT_THAT(ids, UnorderedElementsAre("b", "c"));
    EXPECT_EQ(store.list_by_account("ACCT").size(), 0u);
    EXPECT_EQ(store.list().size(), 3u);
    EXPECT_FALSE(store.get("A"));
}

// The two halves of a change: the file alone, safe without the store's lock, then memory.
TEST(FileOrderStore, AWrittenOrderReachesMemoryOnlyWhenCommitted) {
    testing::ScratchDir state;
    auto store = FileOrderStore::open(state.path());
    ASSERT_TRUE(store) << store.error().to_string();
    const Order order = order_with("22222222-2222-4222-8222-222222222222", OrderStatus::Pending, UtcTime::now() + hours(1));
    ASSERT_THAT((*store)->write_file(order, OrderChange::Create), IsOk());
    EXPECT_FALSE((*store)->get(order.id));
    EXPECT_EQ(FileOrderStore::open(state.path()).value()->get(order.id), order);  // on disk already
    EXPECT_EQ((*store)->commit(order, OrderChange::Create), order);
    EXPECT_EQ((*store)->get(order.id), order);

    MemoryOrderStore memory;
    ASSERT_THAT(memory.write_file(order, OrderChange::Create), IsOk());
    EXPECT_FALSE(memory.get(order.id));
    memory.commit(order, OrderChange::Create);
    EXPECT_EQ(memory.get(order.id), order);
}

// An order whose file was not written is reported and not kept: finalization must never answer
// "valid" for an order a restart brings back as it was before, or not at all.
TEST(FileOrderStore, OrdersSurviveARestartAndAWriteThatFailsIsReportedAndNotKept) {
    testing::ScratchDir state;
    testing::LogCapture log;
    {
        auto store = FileOrderStore::open(state.path());
        ASSERT_TRUE(store) << store.error().to_string();
        Order order = order_with("11111111-1111-4111-8111-111111111111", OrderStatus::Pending, UtcTime::now() + hours(1));
        ASSERT_THAT((*store)->create(order), IsOk());
        order.status = OrderStatus::Valid;
        order.certificate = "https://ca.example/cert/1";
        ASSERT_THAT((*store)->update(order), IsOk());
    }
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 0 orders from persistent storage (0 expired cleaned up)"));
    {
        auto store = FileOrderStore::open(state.path());
        ASSERT_TRUE(store);
        const auto order = (*store)->get("11111111-1111-4111-8111-111111111111");
        ASSERT_TRUE(order);
        EXPECT_EQ(order->status, OrderStatus::Valid);
        EXPECT_EQ(order->certificate, "https://ca.example/cert/1");

        // The directory goes away under the running store: the caller hears of every write.
        std::filesystem::remove_all(state / "orders");
        EXPECT_THAT((*store)->create(order_with("lost", OrderStatus::Pending, UtcTime::now() + hours(1))),
                    AllOf(HasKind(StateError::Kind::Io), IsErrWithText(StartsWith("Failed to persist order lost: "))));
        EXPECT_FALSE((*store)->get("lost"));
        EXPECT_THAT((*store)->update(order_with("lost", OrderStatus::Ready, UtcTime::now() + hours(1))),
                    IsErrWithText(StartsWith("Failed to persist updated order lost: ")));
        EXPECT_FALSE((*store)->get("lost"));
        Order finished = *order;
        finished.status = OrderStatus::Invalid;
        EXPECT_THAT((*store)->update(finished), HasKind(StateError::Kind::Io));
        EXPECT_EQ((*store)->get(order->id)->status, OrderStatus::Valid);  // what its file still says
        EXPECT_THAT((*store)->create(order_with("../escape", OrderStatus::Pending, UtcTime::now() + hours(1))),
                    AllOf(HasKind(StateError::Kind::Internal),
                          IsErrWithText("Failed to persist order ../escape: the id cannot name a file")));
        EXPECT_FALSE((*store)->get("../escape"));
    }
    EXPECT_EQ(log.count_starting(Level::Error, kTarget, "Failed to persist order lost: "), 1u);
    EXPECT_EQ(log.count_starting(Level::Error, kTarget, "Failed to persist updated order lost: "), 1u);
    EXPECT_TRUE(log.has(Level::Error, kTarget, "Failed to persist order ../escape: the id cannot name a file"));
    EXPECT_FALSE(std::filesystem::exists(state / "escape.json"));
}

TEST(FileOrderStore, AnUpdateThatChangesNothingLeavesTheFileAlone) {
    testing::ScratchDir state;
    auto store = FileOrderStore::open(state.path());
    ASSERT_TRUE(store);
    Order order = order_with("33333333-3333-4333-8333-333333333333", OrderStatus::Valid, UtcTime::now() + hours(1));
    ASSERT_THAT((*store)->create(order), IsOk());
    const auto path = order_file_path(state / "orders", order.id);
    const auto written = testing::inode_of(path);
    ASSERT_NE(written, 0u);
    EXPECT_THAT((*store)->update(order), IsOk());
    EXPECT_EQ(testing::inode_of(path), written);
    order.certificate = "https://ca.example/cert/3";
    EXPECT_THAT((*store)->update(order), IsOk());
    EXPECT_NE(testing::inode_of(path), written);
    EXPECT_EQ(parse_order_file(testing::read_text(path))->certificate, order.certificate);
}

TEST(FileOrderStore, AccountListsComeBackAfterARestart) {
    testing::ScratchDir state;
    const UtcTime later = UtcTime::now() + hours(1);
    {
        auto store = FileOrderStore::open(state.path());
        ASSERT_TRUE(store);
        for (const char* id : {"a1", "a2", "b1"})
            ASSERT_THAT((*store)->create(order_with(id, OrderStatus::Pending, later, id[0] == 'a' ? "A" : "B")), IsOk());
        ASSERT_THAT((*store)->update(order_with("a2", OrderStatus::Valid, later, "B")), IsOk());
        EXPECT_EQ((*store)->list_by_account("A").size(), 1u);
    }
    auto store = FileOrderStore::open(state.path());
    ASSERT_TRUE(store);
    std::vector<std::string> ids;
    for (const Order& o : (*store)->list_by_account("B")) ids.push_back(o.id);
    EXPECT_THAT(ids, UnorderedElementsAre("a2", "b1"));
    ASSERT_EQ((*store)->list_by_account("A").size(), 1u);
    EXPECT_EQ((*store)->list_by_account("A")[0].id, "a1");
}

TEST(FileOrderStore, StartUpLoadSkipsBadFilesDropsExpiredAndKeysById) {
    testing::ScratchDir state;
    const auto dir = state / "orders";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(write_order_file(dir, order_with("live", OrderStatus::Ready, UtcTime::now() + hours(1))));
    ASSERT_TRUE(write_order_file(dir, order_with("old", OrderStatus::Valid, UtcTime::now() - hours(1))));
    // A file whose name is not its order's id, and a second file of the same order.
    testing::write_text(dir / "renamed.json", testing::read_text(dir / "live.json"));
    std::string broken = testing::read_text(dir / "live.json");
    broken.replace(broken.find("\"finalize\""), 10, "\"final\"");
    testing::write_text(dir / "broken.json", broken);
    for (const char* ignored : {"x.JSON", "x.json.bak", ".json", "live.json.0123abcd.tmp"})
        testing::write_text(dir / ignored, "not json");
    std::filesystem::create_directories(dir / "sub");

    testing::LogCapture log;
    auto store = FileOrderStore::open(state.path());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->size(), 1u);
    EXPECT_TRUE((*store)->get("live"));
    EXPECT_FALSE((*store)->get("old"));
    EXPECT_FALSE(std::filesystem::exists(dir / "old.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "broken.json"));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loaded 2 orders from persistent storage (1 expired cleaned up)"));
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to load order from"), 1u);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget,
                                 fmt::format("Failed to load order from {}: missing field `finalize` at line",
                                             (dir / "broken.json").native())),
              1u);
    EXPECT_EQ(log.count_starting(Level::Debug, kTarget, "Loaded order live from"), 2u);

    // Start-up may make the store over the directory itself and fill it.
    FileOrderStore made(dir);
    ASSERT_TRUE(load_orders_from_dir(made));
    EXPECT_EQ(made.size(), 1u);
    EXPECT_TRUE(made.get("live"));
}

// A writer killed at any moment leaves the last complete file: the order is read back whole, as
// one of the versions written, and the temporaries it left are never taken for orders.
TEST(FileOrderStore, AWriterKilledMidWriteLosesNothingSaved) {
    testing::ScratchDir state;
    const auto dir = state / "orders";
    std::filesystem::create_directories(dir);
    Order order = order_with("22222222-2222-4222-8222-222222222222", OrderStatus::Pending, UtcTime::now() + hours(1));
    ASSERT_TRUE(write_order_file(dir, order));

    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(testing::kill_writer_after(std::chrono::milliseconds(20 + 15 * round), [&] {
            Order growing = order;
            for (int i = 0;; ++i) {
                growing.authorizations.push_back(std::string(300, static_cast<char>('a' + i % 26)));
                if (!write_order_file(dir, growing)) return;
            }
        }));

        auto back = parse_order_file(testing::read_text(order_file_path(dir, order.id)));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->id, order.id);
        for (const std::string& url : back->authorizations) EXPECT_EQ(url.size(), 300u);
    }
    testing::LogCapture log;
    auto store = FileOrderStore::open(state.path());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->size(), 1u);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to load order"), 0u);
}

// The clean-up leaves memory at once, exactly as the memory store's does, but deletes no file
// under the store's lock: the files go a bounded number per written order file, from any
// thread, or all at once when asked or when the store is destroyed.
TEST(FileOrderStore, FilesOfRemovedOrdersGoAFewPerWriteAndTheRestWithTheStore) {
    testing::ScratchDir state;
    const auto dir = state / "orders";
    constexpr std::size_t kOnDisk = 600;  // files only for the first removed orders, and one kept
    const auto files_left = [&] {
        std::size_t left = 0;
        for (std::size_t i = 0; i < kOnDisk; ++i) left += std::filesystem::exists(order_file_path(dir, id_of(i))) ? 1 : 0;
        return left;
    };
    {
        auto store = FileOrderStore::open(state.path());
        ASSERT_TRUE(store);
        fill(**store, 100'000, 30'000, 0);
        const auto reference = filled_store(100'000, 30'000, 0);
        for (std::size_t i = 0; i < kOnDisk; ++i) ASSERT_TRUE(write_order_file(dir, *(*store)->get(id_of(i))));
        ASSERT_TRUE(write_order_file(dir, *(*store)->get(id_of(25'000))));

        const Order created = order_with("new", OrderStatus::Pending, UtcTime::now() + hours(3));
        ASSERT_THAT((*store)->create(created), IsOk());
        ASSERT_THAT(reference->create(created), IsOk());
        // Memory as the memory store has it, every file still there, 25,000 queued.
        EXPECT_EQ((*store)->size(), 75'001u);
        const auto ids = [](const OrderStore& held) {
            std::vector<std::string> out;
            for (const Order& o : held.list()) out.push_back(o.id);
            std::ranges::sort(out);
            return out;
        };
        EXPECT_TRUE(ids(**store) == ids(*reference));
        EXPECT_EQ(files_left(), kOnDisk);
        EXPECT_EQ((*store)->removed_files_queued(), kFinishedOrdersPerCleanup);

        // One written file takes the first few off the queue, earliest removed first.
        ASSERT_THAT((*store)->update(order_with("new", OrderStatus::Ready, UtcTime::now() + hours(3))), IsOk());
        EXPECT_EQ(files_left(), kOnDisk - kRemovedOrderFilesPerWrite);
        EXPECT_FALSE(std::filesystem::exists(order_file_path(dir, id_of(kRemovedOrderFilesPerWrite - 1))));
        EXPECT_TRUE(std::filesystem::exists(order_file_path(dir, id_of(kRemovedOrderFilesPerWrite))));
        EXPECT_EQ((*store)->removed_files_queued(), kFinishedOrdersPerCleanup - kRemovedOrderFilesPerWrite);

        // Writers on several threads each take their share, none twice; a failed write takes its
        // share too.
        constexpr std::size_t kThreads = 4;
        constexpr std::size_t kWritesPerThread = 25;
        std::vector<std::thread> writers;
        for (std::size_t t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (std::size_t i = 0; i < kWritesPerThread; ++i) {
                    const Order order =
                        order_with(fmt::format("w{}-{}", t, i), OrderStatus::Pending, UtcTime::now() + hours(3));
                    EXPECT_THAT((*store)->write_file(order, OrderChange::Create), IsOk());
                }
            });
        }
        for (std::thread& writer : writers) writer.join();
        EXPECT_THAT((*store)->write_file(order_with("../bad", OrderStatus::Pending, UtcTime::now()), OrderChange::Create),
                    HasKind(StateError::Kind::Internal));
        const std::size_t drained = (1 + kThreads * kWritesPerThread + 1) * kRemovedOrderFilesPerWrite;
        EXPECT_EQ((*store)->removed_files_queued(), kFinishedOrdersPerCleanup - drained);
        EXPECT_EQ(files_left(), kOnDisk - drained);
        // Asked, the store deletes the rest at once.
        EXPECT_EQ((*store)->delete_removed_files(), kFinishedOrdersPerCleanup - drained);
        EXPECT_EQ((*store)->removed_files_queued(), 0u);
        EXPECT_EQ(files_left(), 0u);
        EXPECT_TRUE(std::filesystem::exists(order_file_path(dir, id_of(25'000))));  // a kept order's file
        EXPECT_EQ((*store)->delete_removed_files(), 0u);
    }
    {
        // The next batch, queued when the store goes: its destruction deletes the files.
        auto store = FileOrderStore::open(state.path());
        ASSERT_TRUE(store);
        fill(**store, 100'000, 30'000, 0);
        for (std::size_t i = 0; i < kOnDisk; ++i) ASSERT_TRUE(write_order_file(dir, *(*store)->get(id_of(i))));
        (*store)->commit(order_with("newest", OrderStatus::Pending, UtcTime::now() + hours(3)), OrderChange::Create);
        EXPECT_EQ((*store)->removed_files_queued(), kFinishedOrdersPerCleanup);
        EXPECT_EQ((*store)->delete_removed_files(100), 100u);
        EXPECT_EQ(files_left(), kOnDisk - 100);
    }
    EXPECT_EQ(files_left(), 0u);
}

// Needs 100,000 order files on disk; long, so only with DRELM_SLOW_TESTS=1.
TEST(FileOrderStore, CleanUpDeletesTheFilesOfTheOrdersItRemoves) {
    if (std::getenv("DRELM_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set DRELM_SLOW_TESTS=1";
    testing::ScratchDir state;
    const auto dir = state / "orders";
    std::filesystem::create_directories(dir);
    auto filled = filled_store(100'000, 30'000, 0);
    for (const Order& o : filled->list()) testing::write_text(order_file_path(dir, o.id), to_json(o).dump());
    auto store = FileOrderStore::open(state.path());
    ASSERT_TRUE(store);
    ASSERT_EQ((*store)->size(), 100'000u);
    ASSERT_THAT((*store)->create(order_with("new", OrderStatus::Pending, UtcTime::now() + hours(3))), IsOk());
    EXPECT_EQ((*store)->size(), 75'001u);
    EXPECT_TRUE(std::filesystem::exists(order_file_path(dir, id_of(0))));  // queued, not yet deleted
    EXPECT_EQ((*store)->delete_removed_files(), kFinishedOrdersPerCleanup);
    EXPECT_FALSE(std::filesystem::exists(order_file_path(dir, id_of(0))));
    EXPECT_TRUE(std::filesystem::exists(order_file_path(dir, id_of(25'000))));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 75'001u);
}

}  // namespace
}  // namespace drelm::acme::state
