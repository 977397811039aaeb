/*
 * Runs the three builders without a state directory, with a fresh one and with one that cannot
 * hold a store. LogCapture collects the log lines, ScratchDir gives each case a directory of its
 * own, and RecordedStops stands in for the aborting stop so that a failure can be examined in the
 * same process. Only the death test uses the real stop, in a child process.
 */
#include "acme/server/store_construction.hpp"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/server/testing/startup_test_support.hpp"

namespace drelm::acme::server {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using testing::LogCapture;
using testing::messages_of;
using testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::server";
// The certificate store's loading line comes under this target, so the exact lists taken for
// kTarget do not contain it.
constexpr std::string_view kTypesTarget = "drelm_acme::server::types";

AcmeServerConfig config_with(std::optional<fs::path> state_dir) {
    AcmeServerConfig config;
    config.state_dir = std::move(state_dir);
    return config;
}

// The calls a stop that returns was given.
struct RecordedStops {
    // Both lists grow by one per stop, so messages[i] and files[i] belong to the same call.
    std::vector<std::string> messages;
    std::vector<std::string> files;
    // The returned function holds a pointer to this object, which therefore has to stay in place
    // and outlive each build that uses it.
    FatalStop stop() {
        return [this](const std::string& message, SourcePlace where) {
            messages.push_back(message);
            files.emplace_back(where.file_name());
        };
    }
};

TEST(StoreConstruction, WithoutAStateDirectoryTheStoresAreEmptyAndInMemory) {
    // The capture has to exist before the first build, because the builders log while they run.
    LogCapture log;
    const AcmeServerConfig config = config_with(std::nullopt);
    const auto accounts = build_account_store(config);
    const auto orders = build_order_store(config);
    const auto certificates = build_certificate_store(config);

    // The cast gives null for a different store type and for a null store alike, so this also
    // covers a builder that returned nothing. A failure here does not end the test, though, and
    // the count() calls below need real stores.
    EXPECT_NE(dynamic_cast<const state::MemoryAccountStore*>(accounts.get()), nullptr);
    EXPECT_NE(dynamic_cast<const state::MemoryOrderStore*>(orders.get()), nullptr);
    EXPECT_NE(dynamic_cast<const state::MemoryCertStore*>(certificates.get()), nullptr);
    EXPECT_EQ(accounts->count(), 0u);
    EXPECT_EQ(orders->count(), 0u);
    EXPECT_TRUE(certificates->list().empty());
    // ElementsAre fixes the number and the order too: one line per builder, in the order they were
    // called, and nothing else under this target.
    EXPECT_THAT(messages_of(log, kTarget), ElementsAre("INFO No state_dir configured, using in-memory account store",
                                                       "INFO No state_dir configured, using in-memory order store",
                                                       "INFO No state_dir configured, using in-memory certificate store"));
}

TEST(StoreConstruction, AFreshStateDirectoryGetsTheThreeStoreDirectories) {
    ScratchDir state;
    const fs::path dir = state.path() / "fresh";  // missing parents are made too
    LogCapture log;
    const AcmeServerConfig config = config_with(dir);
    const auto accounts = build_account_store(config);
    const auto orders = build_order_store(config);
    const auto certificates = build_certificate_store(config);

    EXPECT_NE(dynamic_cast<const state::FileAccountStore*>(accounts.get()), nullptr);
    EXPECT_NE(dynamic_cast<const state::FileOrderStore*>(orders.get()), nullptr);
    EXPECT_NE(dynamic_cast<const state::FileCertStore*>(certificates.get()), nullptr);
    // Nothing has been stored yet, so the directories must come from opening the stores and not
    // from a first write.
    for (const char* name : {"accounts", "orders", "certificates"}) EXPECT_TRUE(fs::is_directory(dir / name)) << name;
    EXPECT_THAT(messages_of(log, kTarget),
                ElementsAre("INFO Using persistent file-based account store at " + (dir / "accounts").string(),
                            "INFO Using persistent file-based order store at " + (dir / "orders").string(),
                            "INFO Using persistent file-based certificate store at " + (dir / "certificates").string()));
    EXPECT_TRUE(log.has(Level::Info, kTypesTarget, "Loaded 0 certificates from persistent storage"));
}

TEST(StoreConstruction, AStoreDirectoryThatCannotBeMadeStopsStartUpWithTheStoresOwnMessage) {
    using Build = std::function<bool(const AcmeServerConfig&, const FatalStop&)>;
    // The builders return different pointer types. Each lambda reduces its result to whether a
    // store was made, which lets one table hold all three; the store itself is destroyed at once.
    struct Case {
        std::string blocker;  // a regular file where the store's directory should be
        std::string store;
        Build build;
    };
    const std::vector<Case> cases = {
        {"accounts", "FileAccountStore",
         [](const AcmeServerConfig& c, const FatalStop& s) { return build_account_store(c, s) != nullptr; }},
        {"orders", "FileOrderStore",
         [](const AcmeServerConfig& c, const FatalStop& s) { return build_order_store(c, s) != nullptr; }},
        {"certificates", "FileCertStore",
         [](const AcmeServerConfig& c, const FatalStop& s) { return build_certificate_store(c, s) != nullptr; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.store);
        // A new directory each round, so the blocker of one case cannot affect the next.
        ScratchDir state;
        state.write(test.blocker, "not a directory");
        RecordedStops stops;
        LogCapture log;
        // The result can be checked only because the recorded stop returns; the builder then
        // yields null.
        EXPECT_FALSE(test.build(config_with(state.path()), stops.stop()));
        // An ASSERT, since the checks below index element 0 and must not run on an empty list.
        ASSERT_EQ(stops.messages.size(), 1u);
        EXPECT_THAT(stops.messages[0], StartsWith("FATAL: state_dir " + state.path().string() + " configured but " +
                                                  test.store + " init failed: "));
        // The system's own error text has to survive into the message, after the fixed prefix.
        EXPECT_THAT(stops.messages[0], HasSubstr("Not a directory"));
        // The place must be in the builders' source, not in the header that declares SourcePlace
        // or in this test.
        EXPECT_THAT(stops.files[0], EndsWith("store_construction.cpp"));
        EXPECT_THAT(messages_of(log, kTarget), ElementsAre());  // no "Using ..." line
    }
}

TEST(StoreConstruction, AStateDirectoryNamedWithBytesThatAreNotUtf8IsShownWithReplacementCharacters) {
    ScratchDir scratch;
    // The byte 0xFF occurs nowhere in valid UTF-8. The path is also a regular file, so the open
    // fails and the name reaches the message.
    const fs::path file = scratch.path() / "state-\xff";
    testing::write_text(file, "a file, not a directory");
    RecordedStops stops;
    EXPECT_EQ(build_account_store(config_with(file), stops.stop()), nullptr);
    ASSERT_EQ(stops.messages.size(), 1u);
    // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character, and
    // "state-" before it stays as it is.
    EXPECT_THAT(stops.messages[0], StartsWith("FATAL: state_dir " + (scratch.path() / "state-\xEF\xBF\xBD").string() +
                                              " configured but FileAccountStore init failed: "));
}

TEST(StoreConstructionDeathTest, TheServersStopAbortsWithTheMessageAndItsPlaceOnStandardError) {
    ScratchDir scratch;
    const std::string file = scratch.write("state", "a file, not a directory");
    // No stop is passed, so the default abort_start_up runs and the child dies by SIGABRT. The
    // pattern wants the bare file name after "at", without its directories, and any line number,
    // so edits to that source do not break the test.
    EXPECT_EXIT((void)build_account_store(config_with(fs::path(file))), ::testing::KilledBySignal(SIGABRT),
                "FATAL: state_dir .*/state configured but FileAccountStore init failed: .*Not a directory\n"
                "  at store_construction\\.cpp:[0-9]+");
}

}  // namespace
}  // namespace drelm::acme::server
