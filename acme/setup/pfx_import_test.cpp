/*
 * Checks read_pfx_ca against files made by the openssl command line, so the reader is tested on
 * another program's output. PfxFiles generates the keys and certificates once for the suite and
 * exports a new PFX on each request; the fixture shares it between the tests. One test opens
 * supported CAs and compares certificate, parents and key with the originals. The other goes
 * through files that must be refused and checks the operator's message. The openssl command must
 * be on the path, and a failing call throws with its output.
 */
#include "acme/setup/pfx_import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/result_matchers.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::setup {
namespace {

using base::testing::IsErrWithText;
using base::testing::run_command;
using base::testing::ScratchDir;
using core::algo::AlgorithmId;
using ::testing::StartsWith;

constexpr const char* kPassword = "import me";

// A CA hierarchy per key type, made once with the openssl command line: a root, an issuing CA
// under it and one more under that, each with the key in <name>.key, the certificate in
// <name>.pem and its DER in <name>.der.
class PfxFiles {
public:
    // The two extension files come first because issue() names them. Each key type then gets a
    // chain of three, and every certificate must exist before it can sign the next.
    PfxFiles() {
        dir_.write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        dir_.write("leaf.ext", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
        for (const auto& [type, newkey] : std::map<std::string, std::string>{
                 {"p256", "ec -pkeyopt ec_paramgen_curve:P-256"},
                 {"p384", "ec -pkeyopt ec_paramgen_curve:P-384"},
                 {"rsa3072", "rsa:3072"},
                 {"p521", "ec -pkeyopt ec_paramgen_curve:P-521"},
                 {"ed25519", "ed25519"},
                 {"brainpool", "ec -pkeyopt ec_paramgen_curve:brainpoolP256r1"}}) {
            const std::string root = type + "-root";
            // The -nodes option leaves the key unencrypted; otherwise openssl would stop to ask
            // for a passphrase. The root signs itself, so it takes its CA extension from -addext
            // instead of ca.ext.
            openssl("req -x509 -newkey " + newkey + " -nodes -keyout " + root + ".key -out " + root + ".pem -subj /CN=" +
                    root + " -days 30 -addext basicConstraints=critical,CA:TRUE");
            openssl("x509 -in " + root + ".pem -outform DER -out " + root + ".der");
            issue(newkey, type + "-issuing1", root, "ca.ext");
            issue(newkey, type + "-issuing2", type + "-issuing1", "ca.ext");
        }
        // The leaf is signed like the issuing CAs and differfrom them in its extensions, so its
        // refusal comes from the CA check and not from a broken key or chain.
        issue("ec -pkeyopt ec_paramgen_curve:P-256", "p256-leaf", "p256-root", "leaf.ext");

        // The root's key with one byte of its private scalar changed and its public half kept:
        // its public key still equals the certificate's.
        openssl("ec -in p256-root.key -outform DER -out damaged.der");
        // A P-256 key in this DER form has 7 bytes of headers and version, then the 32-byte scalar
        // at offsets 7 to 38. Offset 20 is inside the scalar, and octal 125 writes the byte 0x55
        // there. With conv=notrunc the rest of the file, public half included, stays as it was.
        if (!run_command("printf '\\125' | dd of=" + dir_.path("damaged.der") + " bs=1 seek=20 conv=notrunc status=none").ok())
            throw std::runtime_error("damaged.der cannot be written");
        openssl("ec -inform DER -in damaged.der -out damaged.key");
    }

    // `openssl pkcs12 -export` with these arguments and the suite's password (or `password`);
    // AES-256 and PBKDF2 by default, 40-bit RC2 and triple DES with `legacy`.
    std::vector<std::uint8_t> export_pfx(const std::string& arguments, bool legacy,
                                         const std::string& password = kPassword) {
        // The counter gives each export its own file name, so no call can read back the result of
        // an earlier one.
        const std::string out = "out-" + std::to_string(++exported_) + ".pfx";
        openssl("pkcs12 -export " + arguments + (legacy ? " -legacy" : "") +
                " -passout pass:" + base::testing::shell_quote(password) + " -out " + out);
        return dir_.read(out);
    }
    // The PFX of the named CA with the named parents, in the order given.
    std::vector<std::uint8_t> ca_pfx(const std::string& name, const std::vector<std::string>& parents, bool legacy) {
        std::string parents_pem;
        // The parents' PEM texts are joined in the order given, which is the order openssl puts
        // them into the file. The order test depends on this.
        for (const auto& parent : parents) parents_pem += dir_.read_text(parent + ".pem");
        const std::string arguments = "-inkey " + dir_.path(name + ".key") + " -in " + dir_.path(name + ".pem");
        // Without parents the -certfile option is left out, as there would be no certificate in
        // the file it names.
        if (parents.empty()) return export_pfx(arguments, legacy);
        return export_pfx(arguments + " -certfile " + dir_.write("parents-" + name + ".pem", parents_pem), legacy);
    }

    std::vector<std::uint8_t> der(const std::string& name) const { return dir_.read(name + ".der"); }
    std::string path(const std::string& name) const { return dir_.path(name); }

private:
    void openssl(const std::string& arguments) {
        // Runs inside the scratch directory, so bare file names in the arguments refer to files
        // there; absolute paths work as well. Arguments reach the shell as they are, so callers
        // quote what needs it, as export_pfx does for the password.
        const auto made = run_command("cd " + dir_.path().string() + " && openssl " + arguments);
        if (!made.ok()) throw std::runtime_error("openssl " + arguments + ": " + made.output);
    }
    void issue(const std::string& newkey, const std::string& name, const std::string& issuer,
               const std::string& extensions) {
        // Makes a key and a request first, then has the issuer sign it. The extensions come from
        // the file named here, not from the request. The growing serial number keeps two
        // certificates of one issuer distinct.
        openssl("req -new -newkey " + newkey + " -nodes -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name);
        openssl("x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -set_serial " +
                std::to_string(++serial_) + " -days 30 -extfile " + extensions + " -out " + name + ".pem");
        openssl("x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    }

    ScratchDir dir_{"drelm-pfx-import"};
    int exported_ = 0;
    int serial_ = 0;
};

class PfxImportTest : public ::testing::Test {
protected:
    // Runs once before the first test. Tests may export more files but must leave the shared keys
    // and certificates alone.
    static void SetUpTestSuite() { files_ = new PfxFiles(); }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    static PfxFiles* files_;
};
PfxFiles* PfxImportTest::files_ = nullptr;

// Roots alone and issuing CAs with one and two parents, for each supported key type, from both
// kinds of file openssl writes. The key read back must be the certificate's (KeyPair loads it
// under the detected algorithm and gives the certificate's public key).
TEST_F(PfxImportTest, OpensTheCaWithItsParentsInFileOrder) {
    const struct {
        const char* type;
        AlgorithmId algorithm;
    } types[] = {
        {"p256", AlgorithmId::EcdsaP256},
        {"p384", AlgorithmId::EcdsaP384},
        {"rsa3072", AlgorithmId::Rsa3072},
    };
    // Names without the key type; the loop puts it in front, so "issuing1" becomes "p256-issuing1"
    // for the certificate and for its files.
    const struct {
        const char* ca;
        std::vector<std::string> parents;
    } chains[] = {
        {"root", {}},
        {"issuing1", {"root"}},
        {"issuing2", {"issuing1", "root"}},
        {"issuing2", {"root", "issuing1"}},  // the file's order is kept, not a sorted one
    };
    for (const auto& type : types) {
        for (const auto& chain : chains) {
            // Three types, four chains and two kinds of encryption make 24 files. SCOPED_TRACE
            // names the combination when a check fails.
            for (const bool legacy : {false, true}) {
                const std::string prefix = std::string(type.type) + "-";
                SCOPED_TRACE(prefix + chain.ca + " with " + std::to_string(chain.parents.size()) + " parent(s)" +
                             (legacy ? ", legacy" : ", AES"));
                std::vector<std::string> parents;
                for (const auto& parent : chain.parents) parents.push_back(prefix + parent);
                const auto ca = read_pfx_ca(files_->ca_pfx(prefix + chain.ca, parents, legacy), kPassword);
                ASSERT_THAT(ca, base::testing::IsOk());
                EXPECT_EQ(ca->algorithm, type.algorithm) << core::algo::display_name(ca->algorithm);
                // Compared byte for byte with the DER openssl wrote, so the trip through OpenSSL's
                // X509 object must not change the encoding.
                EXPECT_EQ(ca->certificate_der, files_->der(prefix + chain.ca));
                std::vector<std::vector<std::uint8_t>> expected_parents;
                for (const auto& parent : parents) expected_parents.push_back(files_->der(parent));
                EXPECT_EQ(ca->parents_der, expected_parents);

                auto key = core::algo::KeyPair::from_der(ca->algorithm, ca->private_key_der.view());
                ASSERT_THAT(key, base::testing::IsOk());
                const auto certificate = core::cert::decode_certificate_der(ca->certificate_der);
                ASSERT_THAT(certificate, base::testing::IsOk());
                EXPECT_EQ((*key)->public_key_der().value(), certificate->spki_der);
            }
        }
    }
}

TEST_F(PfxImportTest, RefusesWhatCannotBecomeTheCa) {
    PfxFiles& f = *files_;
    auto truncated = f.ca_pfx("p256-issuing1", {"p256-root"}, false);
    // Cutting 40 bytes makes the outer length reach past the end of the data, so decoding fails
    // before the password matters.
    truncated.resize(truncated.size() - 40);
    // The -nocerts option lets openssl export a key without its certificate, which it otherwise
    // refuses. Together with -certfile it gives a file whose only certificate belongs to another
    // key, so the parser pairs none with it. The damaged key below still has the right public
    // half, so it gets paired and only the test signature finds it out.
    const std::string key_only = "-nocerts -inkey " + f.path("p256-root.key");
    const struct {
        const char* name;
        std::vector<std::uint8_t> pfx;
        std::string password;
        ::testing::Matcher<std::string> message;
    } cases[] = {
        {"P-521", f.ca_pfx("p521-root", {}, false), kPassword, "Unsupported EC curve: 1.3.132.0.35"},
        {"brainpoolP256r1", f.ca_pfx("brainpool-root", {}, true), kPassword,
         "Unsupported EC curve: 1.3.36.3.3.2.8.1.1.7"},
        {"Ed25519", f.ca_pfx("ed25519-root", {}, false), kPassword, "Unsupported key algorithm: 1.3.101.112"},
        {"a key of another CA", f.export_pfx(key_only + " -certfile " + f.path("p256-issuing1.pem"), false), kPassword,
         "Private key in PFX does not match its certificate"},
        {"a damaged private half", f.export_pfx("-inkey " + f.path("damaged.key") + " -in " + f.path("p256-root.pem"), false),
         kPassword, "Private key in PFX does not match its certificate"},
        {"a leaf", f.ca_pfx("p256-leaf", {"p256-root"}, false), kPassword,
         "Certificate in PFX is not a CA certificate (BasicConstraints CA:TRUE required)"},
        {"a wrong password", f.ca_pfx("p256-root", {}, false), "import you", "Failed to parse PKCS#12: mac verify failure"},
        {"a wrong password, legacy", f.ca_pfx("p256-root", {}, true), "", "Failed to parse PKCS#12: mac verify failure"},
        {"a truncated file", truncated, kPassword, StartsWith("Failed to parse PKCS#12: ")},
        {"an empty file", {}, kPassword, StartsWith("Failed to parse PKCS#12: ")},
        {"certificates without a key", f.export_pfx("-nokeys -in " + f.path("p256-root.pem"), true), kPassword,
         "No private key chain found in PFX"},
        {"a key without certificates", f.export_pfx(key_only, false), kPassword, "No certificates found in PFX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain string in the table must equal the whole message. StartsWith is used where the
        // rest is OpenSSL's own reason for a decoding error.
        EXPECT_THAT(read_pfx_ca(c.pfx, c.password), IsErrWithText(c.message));
    }
}

}  // namespace
}  // namespace drelm::acme::setup
