/*
 * Checks how the CA certificate handed to enrolment clients is found: the external signer's cached
 * PEM is tried first, the cached local CA second, and otherwise there is no result. The
 * synchronous getter and the awaitable fetch run over the same table and must agree. The last test
 * separates them, holding the CA mutex to show that the awaitable one waits on the blocking pool
 * and not on the thread running the io_context. PEM reading is tested by itself, since the
 * signer's certificate arrives as text and the local one as DER.
 */
#include "acme/enrol/ca_certificate_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "acme/enrol/testing/enrol_test_support.hpp"

namespace drelm::acme::enrol {
namespace {

using core::algo::AlgorithmId;
using testing::EnrolFixture;

// Built once on first use, so each caller gets the same key and certificate and the returned
// reference stays valid between tests.
const core::cert::CaCreated& other_ca() {
    static core::cert::CaCreated created = engine::testing::make_root_ca(AlgorithmId::EcdsaP384, "Second CA");
    return created;
}

TEST(PemToDer, TakesTheFirstCertificateBlockAndRefusesOtherLabels) {
    const auto& first = testing::StandInSigner::outside_ca();
    // Two blocks in a row stand for a chain. The order matters, since the expected DER is that of
    // the first block.
    const std::string two = first.certificate_pem + other_ca().certificate_pem;
    EXPECT_EQ(pem_to_der(two).value(), first.certificate_der);
    // Bytes under the label are not parsed.
    EXPECT_EQ(pem_to_der("-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n").value(),
              (base::Bytes{1, 2, 3}));

    struct Case {
        std::string text;
        std::string error;
    };
    // The label must match exactly, letter case included, and the error names the label that was
    // found. The body is the same good Base64 in each row, so the label alone causes the refusal.
    const Case cases[] = {
        {"-----BEGIN X509 CERTIFICATE-----\nAQID\n-----END X509 CERTIFICATE-----\n",
         "Expected CERTIFICATE PEM, got X509 CERTIFICATE"},
        {"-----BEGIN TRUSTED CERTIFICATE-----\nAQID\n-----END TRUSTED CERTIFICATE-----\n",
         "Expected CERTIFICATE PEM, got TRUSTED CERTIFICATE"},
        {"-----BEGIN certificate-----\nAQID\n-----END certificate-----\n", "Expected CERTIFICATE PEM, got certificate"},
    };
    for (const Case& c : cases) EXPECT_EQ(pem_to_der(c.text).error(), c.error) << c.text;
    // Text with no complete, decodable block fails differently from a wrong label: one entry lacks
    // its END line, another has a "?", which is outside the Base64 alphabet.
    for (std::string_view bad : {"", "no block here", "-----BEGIN CERTIFICATE-----\nAQID\n",
                                 "-----BEGIN CERTIFICATE-----\nA?ID\n-----END CERTIFICATE-----\n"})
        EXPECT_THAT(pem_to_der(bad).error(), ::testing::StartsWith("PEM parse error: ")) << bad;
}

class CaCertificateSource : public EnrolFixture {};

// A signer whose PEM gives no certificate does not end the search. In the mislabelled row
// pem_to_der refuses the block and the local CA's bytes are expected instead of an error.
TEST_F(CaCertificateSource, ExternalSignerFirstThenTheLocalCa) {
    const base::Bytes local = ca().certificate_der;
    const auto& outside = testing::StandInSigner::outside_ca();
    struct Case {
        std::string name;
        std::optional<std::string> signer_pem;  // absent: no signer
        bool local_ca;
        std::optional<base::Bytes> expected;
    };
    const Case cases[] = {
        {"signer with two certificates", outside.certificate_pem + other_ca().certificate_pem, true,
         outside.certificate_der},
        {"signer not yet holding one", "", true, local},
        {"signer's block mislabelled", "-----BEGIN X509 CERTIFICATE-----\nAQID\n-----END X509 CERTIFICATE-----\n",
         true, local},
        {"signer empty, no local CA", "", false, std::nullopt},
        {"local CA alone", std::nullopt, true, local},
        {"neither", std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh engine for each row, so a signer or CA set by one row cannot answer for the
        // next.
        engine::EngineState engine;
        if (c.local_ca) engine.cached_ca = engine::testing::loaded_copy(ca());
        if (c.signer_pem) {
            auto signer = std::make_shared<testing::StandInSigner>();
            signer->cached_ca_pem = *c.signer_pem;
            engine.signer = signer;
        }
        // EnrolContext holds references, so the engine and this optional are declared before it
        // and live through both calls.
        const std::optional<http::AdminCredentials> none;
        const EnrolContext context{engine, none};
        EXPECT_EQ(get_ca_cert_der(context), c.expected) << c.name;
        EXPECT_EQ(testing::run(fetch_ca_cert_der(context)), c.expected) << c.name;
    }
}

TEST_F(CaCertificateSource, AnEmptyCachedCertificateGivesNothing) {
    // The CA is still present and only its bytes are gone. The result must then be absent, not an
    // optional holding zero bytes.
    engine_.cached_ca->certificate_der.clear();
    EXPECT_EQ(get_ca_cert_der(context()), std::nullopt);
}

TEST_F(CaCertificateSource, TheResultIsACopy) {
    auto copy = get_ca_cert_der(context());
    ASSERT_TRUE(copy.has_value());
    // Overwrites the engine's bytes after the call. A result that still referred to them would now
    // read 30 00 and differ from ca().
    engine_.cached_ca->certificate_der.assign({0x30, 0x00});
    EXPECT_EQ(*copy, ca().certificate_der);
}

// While an issuance holds the CA mutex, the request thread goes on serving other work; the copy
// is made on the blocking pool once the mutex is free.
TEST_F(CaCertificateSource, ARequestThreadNeverWaitsForTheCaMutex) {
    // One thread is enough: it is the one expected to block on the mutex in place of the request
    // thread.
    boost::asio::thread_pool blocking(1);
    engine_.blocking = blocking.get_executor();
    // Taken before the coroutine is started, so the fetch cannot slip through before the wait
    // begins.
    std::unique_lock held(engine_.cached_ca_mutex);

    boost::asio::io_context io;
    // The outer optional says whether the coroutine finished, the inner one is its result, so "not
    // done yet" and "no certificate" stay distinct.
    std::optional<std::optional<base::Bytes>> fetched;
    std::atomic<bool> other_work_ran = false;
    const EnrolContext context = this->context();
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { fetched.emplace(co_await fetch_ca_cert_der(context)); },
        boost::asio::detached);
    boost::asio::post(io, [&] { other_work_ran = true; });
    // Keeps io.run() from returning for lack of ready handlers while the fetch is away on the
    // other pool.
    auto work = boost::asio::make_work_guard(io);
    std::thread request_thread([&] { io.run(); });
    // Gives the posted handler at least two seconds (2000 sleeps of 1 ms) and then goes on, so a
    // blocked request thread shows as a failed expectation and not as a hang.
    for (int i = 0; i < 2000 && !other_work_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // EXPECT and not ASSERT: an early return here would destroy a joinable std::thread, which
    // terminates the program.
    EXPECT_TRUE(other_work_ran);
    EXPECT_FALSE(fetched.has_value());
    // The mutex must be released and the work guard dropped before the join, or io.run() would not
    // return.
    held.unlock();
    work.reset();
    request_thread.join();
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(*fetched, ca().certificate_der);
}

}  // namespace
}  // namespace drelm::acme::enrol
