/*
 * Runs the publication handlers against CA material laid out in scratch directories and checks
 * status, content type and body, then checks the fixed content of the terms page. Most tests are
 * tables: a case writes its files, the handlers are called directly with an EndpointState, and
 * bundles are taken apart again so that the order and number of certificates count. Expected
 * values come from the same shared certificates that the layouts write. Two tests also run openssl
 * and python3, which must be installed, so that the output is judged by programs other than the
 * code under test.
 */
#include "acme/endpoints/pki_publication.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/endpoints/terms_page.hpp"
#include "acme/endpoints/testing/pki_test_support.hpp"
#include "base/encoding.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace fs = std::filesystem;
using testing::bundle_certificates;
using testing::CachedPemSigner;
using testing::content_type;
using testing::hierarchy;
using testing::put;
using testing::ScratchDir;

// These accessors hand out references into hierarchy(), so it must return an object that outlives
// the tests. Layouts and expected values both go through them and therefore speak of the same
// certificates.
const std::string& root_pem() { return hierarchy().root.certificate_pem; }
const std::string& issuing_pem() { return hierarchy().issuing.certificate_pem; }
const base::Bytes& root_der() { return hierarchy().root.certificate_der; }
const base::Bytes& issuing_der() { return hierarchy().issuing.certificate_der; }

// Made once and kept, because a second init_root call could give a different certificate and the
// text written by a layout would no longer match the expected one. It does not belong to the
// shared hierarchy, so finding it in a reply shows which source was used.
std::string outside_pem() {
    static const std::string pem = [] {
        auto made = core::cert::init_root(core::cert::CaParams::root("Outside CA", core::algo::AlgorithmId::EcdsaP256));
        return made.value().certificate_pem;
    }();
    return pem;
}
// Uses the same decoder as the handlers, and value() insists on success, so it is meant for
// well-formed certificates only.
base::Bytes der_of(const std::string& pem) { return core::der::pem_decode(pem).value().der; }

std::string text_of(const base::Bytes& der) { return std::string(base::as_text(der)); }

class PublicationTest : public ::testing::Test {
protected:
    // dir_ is declared before state_, so the directory exists when its path is stored here. Tests
    // change state_ freely, since GoogleTest builds a new fixture for each test.
    PublicationTest() {
        state_.engine.settings.state_dir = dir_.path();
        state_.engine.settings.ca_id = "default";
        // create_directory makes a single level, so tests that put a directory at ca/issuing.crt
        // need this parent to exist.
        fs::create_directory(dir_ / "ca");
    }
    void write(const std::string& name, std::string_view text) { put(dir_, name, text); }

    ScratchDir dir_;
    // No signer is set on this fixture, so the CA text comes from the files.
    EndpointState state_;
};

// The replies of the five certificate endpoints for one layout of the CA material.
struct LayoutCase {
    std::string name;
    // Receives the state as well as the directory, because some layouts set a signer or another CA
    // id.
    std::function<void(const ScratchDir&, EndpointState&)> lay_out;
    std::string pem;                 // /ca.crt and /aia/ca.crt
    base::Bytes first;               // /ca.cer and the one certificate of /ca.p7c
    std::vector<base::Bytes> chain;  // /chain.p7c
};

// Each layout is checked through seven replies: three forms under two addresses each, and the
// chain bundle.
TEST(Publication, EachLayoutServesItsCertificateAndChain) {
    // Has proper BEGIN and END lines, but spaces and "!" are outside the base64 alphabet, so the
    // failure lies in decoding and not in finding the block.
    const std::string malformed = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    // AAAA is valid base64 for three zero bytes, so this block decodes and only its label keeps it
    // out of the bundle.
    const std::string key_block = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    const std::vector<LayoutCase> cases = {
        {"signer's certificate before the files",
         [](const ScratchDir& d, EndpointState& s) {
             // Both files are valid, so a lookup that preferred them would give a visibly
             // different certificate. The expected bundle has one entry because a signer's
             // certificate comes without a chain.
             put(d, "ca/issuing.crt", issuing_pem());
             put(d, "ca/chain.crt", root_pem());
             s.engine.signer = std::make_shared<CachedPemSigner>(outside_pem());
         },
         outside_pem(), der_of(outside_pem()), {der_of(outside_pem())}},
        {"a signer that has fetched nothing yet is passed over",
         [](const ScratchDir& d, EndpointState& s) {
             put(d, "ca/root.crt", root_pem());
             // An empty PEM must not count as a certificate, so the lookup goes on to root.crt.
             s.engine.signer = std::make_shared<CachedPemSigner>("");
         },
         root_pem(), root_der(), {root_der()}},
        {"issuing CA with its chain file",
         [&](const ScratchDir& d, EndpointState&) {
             put(d, "ca/issuing.crt", issuing_pem());
             // Other labels are skipped; the root file is not read when a chain file exists.
             put(d, "ca/chain.crt", root_pem() + key_block + outside_pem());
             put(d, "ca/root.crt", "unused");
         },
         issuing_pem(), issuing_der(), {issuing_der(), root_der(), der_of(outside_pem())}},
        {"issuing CA with the root file as its chain",
         [](const ScratchDir& d, EndpointState&) {
             put(d, "ca/issuing.crt", issuing_pem());
             put(d, "ca/root.crt", root_pem());
         },
         issuing_pem(), issuing_der(), {issuing_der(), root_der()}},
        {"root only", [](const ScratchDir& d, EndpointState&) { put(d, "ca/root.crt", root_pem()); }, root_pem(),
         root_der(), {root_der()}},
        {"one malformed block spoils the whole chain file",
         [&](const ScratchDir& d, EndpointState&) {
             put(d, "ca/issuing.crt", issuing_pem());
             // The root stands before the malformed block and is still absent from the expected
             // chain: the handler decodes the whole text before it adds anything.
             put(d, "ca/chain.crt", root_pem() + malformed + outside_pem());
         },
         issuing_pem(), issuing_der(), {issuing_der()}},
        {"a chain file repeating certificates adds each once",
         [](const ScratchDir& d, EndpointState&) {
             put(d, "ca/issuing.crt", issuing_pem());
             // With the CA certificate itself this offers four certificates, issuing, issuing,
             // root, root, of which two remain in order of first appearance.
             put(d, "ca/chain.crt", issuing_pem() + root_pem() + root_pem());
         },
         issuing_pem(), issuing_der(), {issuing_der(), root_der()}},
        {"a chain file that cannot be read gives no chain and the root file is not tried",
         [](const ScratchDir& d, EndpointState&) {
             put(d, "ca/issuing.crt", issuing_pem());
             put(d, "ca/root.crt", root_pem());
             // A directory in the file's place passes the existence test and then fails to read.
             // Unlike removed permission bits, this also works when the tests run as the
             // superuser.
             fs::create_directory(d / "ca/chain.crt");
         },
         issuing_pem(), issuing_der(), {issuing_der()}},
        {"two certificates in the CA file: the first is the CA",
         [](const ScratchDir& d, EndpointState&) { put(d, "ca/root.crt", root_pem() + issuing_pem()); },
         root_pem() + issuing_pem(), root_der(), {root_der()}},
        {"the CA directory named by the CA id",
         [](const ScratchDir& d, EndpointState& s) {
             // There is no ca/ material here, so the lookup reaches its last candidate. The
             // certificate under default/ is a decoy that would be served if the configured id
             // were ignored.
             s.engine.settings.ca_id = "lab";
             put(d, "lab/ca.crt", root_pem());
             put(d, "default/ca.crt", issuing_pem());
         },
         root_pem(), root_der(), {root_der()}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory and state for each case keep files and signers of one layout from
        // reaching the next.
        ScratchDir dir;
        EndpointState state;
        state.engine.settings.state_dir = dir.path();
        state.engine.settings.ca_id = "default";
        // Runs after the defaults are set so that a layout can replace them, as the one with the
        // id "lab" does.
        c.lay_out(dir, state);

        for (const http::Response& reply : {get_ca_crt(state), get_aia_resource(state, "ca.crt")}) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(content_type(reply), "application/x-pem-file");
            // Compares the whole stored text. In the layout with two certificates in the CA file
            // this body holds both, while the DER and PKCS#7 forms below hold only the first.
            EXPECT_EQ(reply.body, c.pem);
        }
        for (const http::Response& reply : {get_ca_cer(state), get_aia_resource(state, "ca.cer")}) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(content_type(reply), "application/pkix-cert");
            EXPECT_EQ(reply.body, text_of(c.first));
        }
        for (const http::Response& reply : {get_ca_p7c(state), get_aia_resource(state, "ca.p7c")}) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(content_type(reply), "application/x-pkcs7-certificates");
            // Expects exactly one certificate even in layouts that have a chain.
            EXPECT_EQ(bundle_certificates(reply.body), std::vector<base::Bytes>{c.first});
        }
        const http::Response chain = get_chain_p7c(state);
        EXPECT_EQ(chain.status, 200);
        EXPECT_EQ(content_type(chain), "application/x-pkcs7-certificates");
        // Vector equality also fixes the order: the CA certificate first, then the chain in file
        // order.
        EXPECT_EQ(bundle_certificates(chain.body), c.chain);
    }
}

// Missing or unreadable material is a 404 with the loader's text, never a 500.
TEST_F(PublicationTest, MissingMaterialAnswersNotFoundWithTheLoadersText) {
    struct Case {
        std::string name;
        // Takes no arguments because the lambdas work on the fixture's own directory and state.
        std::function<void()> lay_out;
        std::string text;
    };
    // Unreadable files are again directories, whose fault text comes from the system. The bytes ff
    // and fe occur nowhere in valid UTF-8, so that root.crt is read but then refused.
    const std::vector<Case> cases = {
        {"no CA files", [] {}, "No CA certificate found"},
        {"no state directory", [&] { state_.engine.settings.state_dir.reset(); }, "No state directory configured"},
        {"issuing certificate unreadable", [&] { fs::create_directory(dir_ / "ca/issuing.crt"); },
         "Failed to read issuing.crt: cannot read: Is a directory"},
        {"root certificate not UTF-8", [&] { write("ca/root.crt", "\xff\xfe"); },
         "Failed to read root.crt: stream did not contain valid UTF-8"},
        {"CA-id certificate unreadable", [&] { fs::create_directories(dir_ / "default/ca.crt"); },
         "Failed to read ca.crt: cannot read: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave things behind that would hide later ones: a leftover ca/issuing.crt
        // directory would be found before root.crt and give the wrong message. The CA-id directory
        // is cleared for the same reason.
        fs::remove_all(dir_ / "ca");
        fs::remove_all(dir_ / "default");
        fs::create_directory(dir_ / "ca");
        // Undoes the case that removes the state directory; without this the cases after it would
        // all report a missing directory.
        state_.engine.settings.state_dir = dir_.path();
        c.lay_out();
        for (const http::Response& reply : {get_ca_crt(state_), get_ca_cer(state_), get_ca_p7c(state_), get_chain_p7c(state_)}) {
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(content_type(reply), "text/plain; charset=utf-8");
            EXPECT_EQ(reply.body, "CA certificate not found: " + c.text);
        }
        // Same loader text as above, but behind the shorter prefix of the AIA address.
        for (const char* name : {"ca.crt", "ca.cer", "ca.p7c"}) {
            const http::Response reply = get_aia_resource(state_, name);
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(reply.body, "CA not found: " + c.text);
        }
    }
}

TEST_F(PublicationTest, ACaTextWithoutADecodableBlockIsStillServedAsTextAndTheChainAlone) {
    // Valid UTF-8 without a BEGIN line, so loading succeeds and the forms part ways only at
    // decoding.
    write("ca/issuing.crt", "no PEM here\n");
    write("ca/chain.crt", root_pem());
    const http::Response pem = get_ca_crt(state_);
    EXPECT_EQ(pem.status, 200);
    EXPECT_EQ(pem.body, "no PEM here\n");
    // The failure comes after loading, so the two sets of addresses give identical bodies here;
    // only load failures carry a prefix of their own.
    for (const http::Response& reply :
         {get_ca_cer(state_), get_ca_p7c(state_), get_aia_resource(state_, "ca.cer"), get_aia_resource(state_, "ca.p7c")}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(content_type(reply), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, "Failed to parse CA: PEM parse error: no PEM BEGIN line found");
    }
    const http::Response chain = get_chain_p7c(state_);
    EXPECT_EQ(chain.status, 200);
    // The undecodable CA text adds nothing, and the root from the chain file becomes the only
    // entry.
    EXPECT_EQ(bundle_certificates(chain.body), std::vector<base::Bytes>{root_der()});

    // Nothing decodable at all: still a valid, empty bundle.
    write("ca/chain.crt", "nothing");
    const http::Response empty = get_chain_p7c(state_);
    EXPECT_EQ(empty.status, 200);
    // Compared as bytes and not through bundle_certificates, so a change in how an empty bundle is
    // encoded shows up here.
    EXPECT_EQ(base::hex_encode(base::as_bytes(empty.body)),
              "302306092a864886f70d010702a01630140201013100300b06092a864886f70d0107013100");
}

TEST_F(PublicationTest, AiaNamesAreCheckedBeforeTheCaIsRead) {
    // A readable CA is present, so the refusals below can come only from the name.
    write("ca/root.crt", root_pem());
    struct Case {
        std::string filename;
        std::uint16_t status;
        std::string body;  // empty: the CA form itself
    };
    // "ca.crt.." and "/ca.crt" contain a valid name and are still 400, because the forbidden parts
    // are searched for anywhere in the string. "CA.CRT" and "ca.crt " with a trailing space pass
    // that check but miss the exact comparison.
    const Case cases[] = {
        {"..", 400, "Invalid filename"},
        {"ca.crt..", 400, "Invalid filename"},
        {"a/b", 400, "Invalid filename"},
        {"a\\b", 400, "Invalid filename"},
        {"/ca.crt", 400, "Invalid filename"},
        {"CA.CRT", 404, "Unknown AIA resource"},
        {"ca.der", 404, "Unknown AIA resource"},
        {"ca.crt ", 404, "Unknown AIA resource"},
        {"", 404, "Unknown AIA resource"},
        {"ca.crt", 200, ""},
        {"ca.cer", 200, ""},
        {"ca.p7c", 200, ""},
    };
    // The order matters: the second pass removes the state directory and nothing restores it.
    // Refused names must answer the same in both passes, which shows that the reply does not
    // depend on the CA.
    for (bool with_state_dir : {true, false}) {
        if (!with_state_dir) state_.engine.settings.state_dir.reset();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.filename);
            const http::Response reply = get_aia_resource(state_, c.filename);
            // Accepted names do reach the loader, so without a state directory their 200 turns
            // into its 404.
            if (c.status == 200 && !with_state_dir) {
                EXPECT_EQ(reply.status, 404);
                EXPECT_EQ(reply.body, "CA not found: No state directory configured");
                continue;
            }
            EXPECT_EQ(reply.status, c.status);
            // For the CA forms only the status is compared, since the layout test covers their
            // bodies.
            if (!c.body.empty()) {
                EXPECT_EQ(reply.body, c.body);
                EXPECT_EQ(content_type(reply), "text/plain; charset=utf-8");
            }
        }
    }
}

TEST_F(PublicationTest, ServedCertificatesReadBackWithOpenssl) {
    write("ca/issuing.crt", issuing_pem());
    write("ca/chain.crt", root_pem());
    // Kept apart from the state directory so that the exported files cannot become part of the CA
    // layout.
    ScratchDir out;
    const std::string der = out.write("ca.cer", get_ca_cer(state_).body);
    const auto read = testing::run_command("openssl x509 -inform DER -noout -subject -in " + der);
    // Compares openssl's whole output line, so the spacing around "=" is part of the expectation.
    EXPECT_EQ(read.output, "subject=CN = Publication Test Issuing\n");
    // The chain bundle verifies the issuing certificate up to the root.
    const std::string bundle = out.write("chain.p7c", get_chain_p7c(state_).body);
    const auto pems = testing::run_command("openssl pkcs7 -inform DER -print_certs -in " + bundle + " -out " + out.path("chain.pem"));
    // Stops the test here, because the verification below needs the chain.pem written by this
    // command.
    ASSERT_TRUE(pems.ok()) << pems.output;
    out.write("root.pem", root_pem());
    // chain.pem serves twice, as the pool of untrusted certificates and as the target. openssl
    // verifies the first certificate in the target file, which is the issuing one because the
    // handler puts the CA first; with the root in front, the check would say nothing about the
    // issuing certificate.
    const auto verified = testing::run_command("openssl verify -CAfile " + out.path("root.pem") + " -untrusted " +
                                               out.path("chain.pem") + " " + out.path("chain.pem"));
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(PublicationTest, TermsNameTheCaFromItsConfigurationFile) {
    struct Case {
        std::string name;
        // nullopt means that the file is not written at all, which differs from a file without
        // "cn": only a missing issuing file lets the root's name be used.
        std::optional<std::string> issuing_config;
        std::optional<std::string> root_config;
        bool with_state_dir;
        std::string ca_name;
    };
    const Case cases[] = {
        {"no state directory", std::nullopt, std::nullopt, false, "DRELM CA"},
        {"no configuration file", std::nullopt, std::nullopt, true, "DRELM CA"},
        {"issuing CA's name", R"({"cn":"Example Issuing CA","o":"x"})", R"({"cn":"Example Root"})", true, "Example Issuing CA"},
        {"root CA's name", std::nullopt, R"({"cn":"Example Root"})", true, "Example Root"},
        {"issuing file without a name: the root file is not tried", R"({"o":"x"})", R"({"cn":"Example Root"})", true,
         "DRELM CA"},
        {"name not a string", R"({"cn":7})", std::nullopt, true, "DRELM CA"},
        {"not JSON", "cn=Example", std::nullopt, true, "DRELM CA"},
        {"not an object", R"(["Example"])", std::nullopt, true, "DRELM CA"},
        {"inserted verbatim", R"({"cn":"A & B <Lab>"})", std::nullopt, true, "A & B <Lab>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // fs::remove returns false for a file that is not there and does not throw, so the first
        // case needs no special treatment.
        fs::remove(dir_ / "ca/issuing-config.json");
        fs::remove(dir_ / "ca/root-config.json");
        if (c.issuing_config) write("ca/issuing-config.json", *c.issuing_config);
        if (c.root_config) write("ca/root-config.json", *c.root_config);
        // Set again in each case, because the first one clears it and the rest need it.
        if (c.with_state_dir) state_.engine.settings.state_dir = dir_.path();
        else state_.engine.settings.state_dir.reset();

        const http::Response reply = get_terms_page(state_);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(content_type(reply), "text/html; charset=utf-8");
        // The title and heading are checked by literal text because the comparison with
        // render_terms_page below would also pass if that function ignored its argument.
        EXPECT_NE(reply.body.find("<title>" + c.ca_name + " — Terms of Service</title>"), std::string::npos);
        EXPECT_NE(reply.body.find("<h1>" + c.ca_name + "</h1>"), std::string::npos);
        // The placeholder must be replaced everywhere, not just in the places checked above.
        EXPECT_EQ(reply.body.find("{{CA_NAME}}"), std::string::npos);
        EXPECT_EQ(reply.body, render_terms_page(c.ca_name));
    }
}

// Renders with a name other than the default. "Lab CA" in the literals therefore shows a
// substituted name, while "DRELM CA" must come from the page's fixed text.
TEST(TermsPage, HoldsEveryRequiredHeadingAndLiteral) {
    const std::string page = render_terms_page("Lab CA");
    const char* const literals[] = {
        "<!DOCTYPE html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">", "name=\"viewport\"",
        "--bg: #0f1923", "--card: #1a2636", "--border: #2d3f52", "--text: #e4e8ed", "--muted: #8899aa",
        "--accent: #4fc3f7", "--warning: #ff9800", "--danger: #f44336", "line-height: 1.7", "max-width: 800px",
        "sans-serif",
        "Certificate Subscriber Agreement &amp; Terms of Service",
        "Version 1.0-alpha &nbsp;|&nbsp; Effective: February 2025",
        "<h2>Alpha Software Notice</h2>",
        "Lab CA is <strong>not a publicly trusted certificate authority</strong>",
        "import and trust the Lab CA root certificate manually", "WebTrust, ETSI",
        "<h2>1. Definitions</h2>", "<h2>2. Certificate Usage</h2>", "<h3>2.1 Permitted Uses</h3>",
        "<h3>2.2 Prohibited Uses</h3>", "<h2>3. Subscriber Obligations</h2>", "within 24 hours",
        "<h2>4. CA Obligations</h2>", "<h2>5. Certificate Lifecycle</h2>", "<h2>6. Limitation of Liability</h2>",
        "<h2>7. Indemnification</h2>", "<h2>8. Trust Scope &amp; Relying Party Notice</h2>",
        "Lab CA is a private, experimental certificate authority",
        "<h2>9. Privacy &amp; Data Handling</h2>", "<h3>9.1 Data Collected</h3>", "<h3>9.2 Data Use</h3>",
        "<h3>9.3 Data Retention</h3>", "at least seven years after the Certificate expires",
        "<h2>10. Governing Law &amp; Jurisdiction</h2>", "<h2>11. Changes to Terms</h2>", "<code>termsOfService</code>",
        "<h2>12. Severability</h2>", "<h2>13. Entire Agreement</h2>", "<h2>14. Contact</h2>",
        "on the Lab CA website", "class=\"footer\"", "DRELM CA", "class=\"alpha-notice\"", "class=\"highlight\"",
        "class=\"warn-highlight\"", "class=\"liability\"", "class=\"subtitle\"", "class=\"version\"", "class=\"section\"",
    };
    // EXPECT lets the loop go on, so one run reports each missing literal by its text.
    for (const char* literal : literals) EXPECT_NE(page.find(literal), std::string::npos) << literal;
    // Self-contained: nothing runs and nothing is fetched.
    for (const char* absent : {"<script", "<link", "src=", "@import", "url("})
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    // Well-formed enough for a strict parser of HTML.
    ScratchDir dir;
    const std::string file = dir.write("terms.html", page);
    // Python's HTMLParser accepts unbalanced markup, so the script keeps a stack of open tags. For
    // <b><i></b> the end tag pops i, the assertion fails and "ok" is not printed. Void elements
    // such as meta have no end tag and are not pushed. The script stands in double quotes for the
    // shell, so its own strings use single quotes.
    const auto parsed = testing::run_command(
        "python3 -c \"import sys, html.parser\n"
        "class P(html.parser.HTMLParser):\n"
        "    void = {'meta', 'br', 'hr', 'img', 'input', 'link'}\n"
        "    def __init__(s): super().__init__(); s.open = []\n"
        "    def handle_starttag(s, t, a):\n"
        "        s.open += [] if t in s.void else [t]\n"
        "    def handle_endtag(s, t):\n"
        "        assert s.open and s.open.pop() == t, t\n"
        "p = P(); p.feed(open(sys.argv[1]).read()); assert not p.open, p.open; print('ok')\" " + file);
    EXPECT_EQ(parsed.output, "ok\n");
}

}  // namespace
}  // namespace drelm::acme::endpoints
