#pragma once
// Test helpers of the certificate and CRL tests: the post-quantum oracle, on top of the key-pair
// tests' scratch directories, command runner and shared keys.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "core/algo/key_pair_test_support.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::cert::testing {

using algo::testing::flip_bit;
using algo::testing::run_command;
using algo::testing::ScratchDir;
using algo::testing::shared_key;

// One signed structure and the SubjectPublicKeyInfo of the key that signed it.
struct OracleCheck {
    base::Bytes der;
    base::Bytes spki;
};

struct OracleAnswer {
    bool ok = false;
    std::string error;  // set when the oracle could not evaluate the structure
};

// Asks the independent post-quantum implementation whether each signature verifies over the
// exact TBS bytes of its structure.
inline std::vector<OracleAnswer> oracle_verify(const std::vector<OracleCheck>& checks) {
    nlohmann::json request;
    request["checks"] = nlohmann::json::array();
    for (const auto& c : checks)
        request["checks"].push_back({{"der", base::hex_encode(c.der)}, {"spki", base::hex_encode(c.spki)}});
    ScratchDir dir;
    const std::string request_file = dir.write("request.json", request.dump());
    const std::string oracle_dir = std::string(DRELM_SOURCE_DIR) + "/tests/oracle";
    auto result = run_command("cd '" + oracle_dir + "' && node cert_oracle.mjs < '" + request_file + "'");
    std::vector<OracleAnswer> answers;
    auto reply = nlohmann::json::parse(result.output, nullptr, false);
    if (reply.is_discarded() || !reply.contains("results")) {
        answers.assign(checks.size(), OracleAnswer{false, "oracle failed: " + result.output});
        return answers;
    }
    for (const auto& r : reply["results"]) {
        OracleAnswer a;
        if (r.contains("error"))
            a.error = r["error"].get<std::string>();
        else
            a.ok = r["ok"].get<bool>();
        answers.push_back(a);
    }
    return answers;
}

namespace detail {

inline base::Result<void, der::DerError> walk(der::Reader r, int depth);

// Checks one primitive element with the typed decoder of its type.
inline base::Result<void, der::DerError> check_primitive(const der::Element& e) {
    using namespace der;
    if (e.tag.tag_class != TagClass::Universal) return {};
    switch (e.tag.number) {
        case 1: DRELM_TRY(decode_boolean(e)); break;
        case 2:
        case 10: DRELM_TRY(decode_integer_contents(e)); break;
        case 3: DRELM_TRY(decode_bit_string_contents(e)); break;
        case 5: DRELM_TRY_VOID(decode_null(e)); break;
        case 6: DRELM_TRY(decode_oid(e)); break;
        case 23:
        case 24: DRELM_TRY(decode_time(e)); break;
        default:
            if (is_string_type(e.tag)) DRELM_TRY(decode_string(e));
    }
    return {};
}

inline base::Result<void, der::DerError> walk(der::Reader r, int depth) {
    if (depth > 32) return base::Err(der::DerError(der::DerError::Kind::RecursionLimit, r.offset(), "too deep"));
    std::vector<der::Element> children;
    while (!r.empty()) children.push_back(DRELM_TRY(r.read_element()));
    // Extension { OID, [BOOLEAN], OCTET STRING }: the OCTET STRING holds one more DER value.
    const bool extension = children.size() >= 2 && children.size() <= 3 &&
                           children.front().tag == der::tag::object_identifier &&
                           children.back().tag == der::tag::octet_string &&
                           (children.size() == 2 || children[1].tag == der::tag::boolean);
    for (std::size_t i = 0; i < children.size(); ++i) {
        const auto& e = children[i];
        if (e.tag.constructed) {
            DRELM_TRY_VOID(walk(e.reader(), depth + 1));
        } else {
            DRELM_TRY_VOID(check_primitive(e));
            if (extension && i + 1 == children.size()) {
                der::Reader inner(e.contents(), e.contents_offset());
                auto value = DRELM_TRY(inner.read_element());
                DRELM_TRY_VOID(inner.expect_end());
                der::Reader one(value.encoding, value.offset);
                DRELM_TRY_VOID(walk(one, depth + 1));
            }
        }
    }
    return {};
}

}  // namespace detail

// Walks a whole DER structure with the strict reader, checking every primitive value with its
// type's decoder and every extension value as DER of its own; empty when nothing is at fault.
inline std::string strict_der_fault(base::ByteView der) {
    auto top = der::Reader::open(der);
    if (!top.has_value()) return top.error().located(" at DER byte ");
    auto r = detail::walk(top.value(), 0);
    return r.has_value() ? std::string() : r.error().located(" at DER byte ");
}

}  // namespace drelm::core::cert::testing
