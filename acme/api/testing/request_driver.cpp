// Writes a PKCS#10 request made by our own code to standard output as DER, for black-box tests
// that need requests openssl cannot make (ML-DSA, the composites):
//   rest_request_driver ALGORITHM CN [DNS...]
// ALGORITHM is a variant name ("MlDsa65", "EcdsaP256" ...). The key is made for the one request
// and thrown away. A failure prints "Error: " and its text and exits 1.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/algo/algorithm_id.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/csr.hpp"

namespace {

using namespace drelm;

int fail(std::string_view text) {
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: ALGORITHM CN [DNS...]");
    const auto algorithm = core::algo::algorithm_from_variant_name(argv[1]);
    if (!algorithm) return fail(std::string("unknown algorithm: ") + argv[1]);
    // The key stands for a client's, which the FIPS policy of the system's own keys does not bind.
    core::algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    auto key = core::algo::KeyPair::generate(*algorithm);
    if (!key) return fail(key.error().to_string());
    const std::vector<std::string> dns_names(argv + 3, argv + argc);
    auto der = core::cert::build_csr_der({.subject = core::cert::SubjectName(argv[2]), .dns_names = dns_names}, **key);
    if (!der) return fail(der.error().to_string());
    if (std::fwrite(der->data(), 1, der->size(), stdout) != der->size() || std::fflush(stdout) != 0)
        return fail("cannot write the request");
    return 0;
}
