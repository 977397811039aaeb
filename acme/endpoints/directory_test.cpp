// The directory, new-nonce and the root redirect, by GET and HEAD and by POST-as-GET.

#include <gtest/gtest.h>

#include "acme/endpoints/directory.hpp"
#include "acme/endpoints/testing/endpoint_fixture.hpp"

namespace drelm::acme::endpoints {
namespace {

using engine::JwsAlgorithm;
using testing::EndpointFixture;
using testing::header;
using testing::header_names;
using testing::key_of;
using testing::problem_of;
using testing::run;
using testing::url;

class DirectoryTest : public EndpointFixture {};

// The settings change step by step on one state, and each reply must reflect them at once, since
// the directory is built anew for every request.
TEST_F(DirectoryTest, SixUrlsAndAMetaObjectHoldingOnlyWhatIsConfigured) {
    const http::Response bare = run(get_directory(state_, get("/directory")));
    EXPECT_EQ(bare.status, 200);
    // Comparing the whole text fixes the order of the members, and shows that meta is written as
    // {} when nothing is set.
    EXPECT_EQ(bare.body,
              R"({"newNonce":"https://acme.test/dir/new-nonce","newAccount":"https://acme.test/dir/new-acct",)"
              R"("newOrder":"https://acme.test/dir/new-order","newAuthz":"https://acme.test/dir/new-authz",)"
              R"("revokeCert":"https://acme.test/dir/revoke-cert","keyChange":"https://acme.test/dir/key-change",)"
              R"("meta":{}})");
    // A plain GET of the directory carries no nonce.
    EXPECT_EQ(header_names(bare), std::vector<std::string>{"content-type"});

    engine().settings.terms_of_service = "https://acme.test/terms";
    state_.settings.website = "https://acme.test";
    engine().settings.caa_identities = std::vector<std::string>{"acme.test", "ca.example"};
    engine().settings.external_account_required = true;
    // member() yields parsed JSON with its keys sorted, so caaIdentities comes first here although
    // the reply itself starts meta with termsOfService.
    EXPECT_EQ(testing::member(run(get_directory(state_, get("/directory"))), "meta").dump(),
              R"({"caaIdentities":["acme.test","ca.example"],"externalAccountRequired":true,)"
              R"("termsOfService":"https://acme.test/terms","website":"https://acme.test"})");
    // Looks at the raw body for the order in which the members were written, which the parsed form
    // above loses.
    EXPECT_NE(run(get_directory(state_, get("/directory"))).body.find(R"("meta":{"termsOfService")"), std::string::npos);

    // The two settings differ when they hold nothing: false leaves its member out, while an empty
    // list that is set stays as [].
    engine().settings.external_account_required = false;
    engine().settings.caa_identities = std::vector<std::string>{};
    EXPECT_EQ(testing::member(run(get_directory(state_, get("/directory"))), "meta").dump(),
              R"({"caaIdentities":[],"termsOfService":"https://acme.test/terms","website":"https://acme.test"})");

    // A trailing slash in the external URL is kept, which gives the double slash.
    engine().settings.external_url = "https://acme.test/";
    EXPECT_EQ(testing::member(run(get_directory(state_, get("/directory"))), "newNonce"), "https://acme.test//new-nonce");
}

TEST_F(DirectoryTest, NewNonceAnswersGetWith204AndHeadWith200EachWithAFreshNonce) {
    const http::Response got = run(new_nonce(state_, get("/new-nonce")));
    const http::Response head = run(new_nonce(state_, get("/new-nonce", "HEAD")));
    EXPECT_EQ(got.status, 204);
    EXPECT_EQ(head.status, 200);
    for (const http::Response* reply : {&got, &head}) {
        EXPECT_TRUE(reply->body.empty());
        // Checks the exact set and order of the headers. The nonce is compared with itself here,
        // so its value is tested only by the lines that follow.
        EXPECT_EQ(reply->headers.fields(),
                  (std::vector<http::HeaderField>{{"content-type", "text/plain; charset=utf-8"},
                                                  {"Replay-Nonce", header(*reply, "Replay-Nonce")},
                                                  {"Cache-Control", "no-store"}}));
        EXPECT_EQ(header(*reply, "Replay-Nonce").size(), 43u);
    }
    EXPECT_NE(header(got, "Replay-Nonce"), header(head, "Replay-Nonce"));
    // consume_nonce() accepts it, so the value sent is one the store really issued and not just
    // text of the right length.
    EXPECT_TRUE(engine().nonce_store.consume_nonce(header(got, "Replay-Nonce")));
}

TEST_F(DirectoryTest, RootRedirectsToTheAdminPathWhateverTheHost) {
    http::Request request = get("/");
    // A foreign host and port must leave no trace: the location stays a bare path, which the
    // browser resolves against the address it used.
    request.headers.set("Host", "elsewhere.example:8443");
    const http::Response reply = run(redirect_root_to_admin(state_, request));
    EXPECT_EQ(reply.status, 308);
    // The full list is compared, so the redirect carries no header besides the location.
    EXPECT_EQ(reply.headers.fields(), (std::vector<http::HeaderField>{{"location", "/admin"}}));
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(DirectoryTest, PostAsGetByAValidAccountGetsTheGetAnswerWithANonce) {
    const auto& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const http::Response directory = run(get_directory(state_, post("/directory", kid_body(key, account, "/directory"))));
    EXPECT_EQ(directory.status, 200);
    // Both bodies must be the same text; the POST form differs from the GET only in its added
    // nonce header.
    EXPECT_EQ(directory.body, run(get_directory(state_, get("/directory"))).body);
    EXPECT_EQ(header_names(directory), (std::vector<std::string>{"content-type", "Replay-Nonce"}));

    const http::Response nonce = run(new_nonce(state_, post("/new-nonce", kid_body(key, account, "/new-nonce"))));
    // A POST is answered like a GET, with 204; the 200 is for HEAD alone.
    EXPECT_EQ(nonce.status, 204);
    EXPECT_EQ(header_names(nonce), (std::vector<std::string>{"content-type", "Replay-Nonce", "Cache-Control"}));
}

TEST_F(DirectoryTest, PostAsGetRefusalsCarryTheNonce) {
    const auto& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // Given another key than the valid account, so the two stay separate accounts and only this
    // one is refused for its status.
    const state::Account gone = add_account(testing::stranger(), state::AccountStatus::Deactivated);
    struct Case {
        std::string name;
        http::Request request;
        // The start of the expected problem text, not always the whole of it.
        std::string problem;
    };
    // Each case spoils one thing in an otherwise good request: no JWS, a payload of "{}", a
    // signature made for /directory but sent to /new-nonce, a deactivated account, and the wrong
    // content type.
    const std::vector<Case> cases = {
        {"no body", post("/new-nonce", ""), "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid JWS JSON: "},
        {"a payload", post("/new-nonce", kid_body(key, account, "/new-nonce", "{}")),
         "400 urn:ietf:params:acme:error:malformed Malformed request: POST-as-GET requires an empty payload"},
        {"another url", post("/new-nonce", kid_body(key, account, "/directory")),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS url mismatch: expected " + url("/new-nonce")},
        {"a deactivated account", post("/new-nonce", kid_body(testing::stranger(), gone, "/new-nonce")),
         "401 urn:ietf:params:acme:error:unauthorized Unauthorized: Account is deactivated"},
        {"plain JSON", post("/new-nonce", kid_body(key, account, "/new-nonce"), "application/json"),
         "415 urn:ietf:params:acme:error:malformed Content-Type must be application/jose+json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response reply = run(new_nonce(state_, c.request));
        // Cuts the reply to the length of the expected text, so the JSON parser's own message
        // after "Invalid JWS JSON: " may vary. A mismatch still prints both strings.
        EXPECT_EQ(problem_of(reply).substr(0, c.problem.size()), c.problem);
        EXPECT_EQ(header(reply, "content-type"), "application/problem+json");
        EXPECT_EQ(header(reply, "Replay-Nonce").size(), 43u);
        // The header is set only on the success path, so its absence shows that the refusal
        // returned before it.
        EXPECT_FALSE(reply.headers.contains("Cache-Control"));
    }
}

}  // namespace
}  // namespace drelm::acme::endpoints
