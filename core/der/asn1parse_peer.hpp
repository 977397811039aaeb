#pragma once
// Test support: runs `openssl asn1parse -inform DER` on bytes and returns its lines parsed, so
// tests can hold our encodings against an independent DER parser.
//   0:d=0  hl=2 l=  13 prim: UTCTIME           :491231235959Z

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::core::der::testing {

struct Asn1Line {
    std::size_t offset = 0;
    int depth = 0;
    std::size_t header_length = 0;
    std::size_t length = 0;
    bool constructed = false;
    std::string type;   // "INTEGER", "OBJECT", "cont [ 0 ]"
    std::string value;  // the text after ':' (hex for INTEGER, dotted or named OID, string text)
};

struct Asn1Parse {
    bool ok = false;  // openssl exited 0
    std::vector<Asn1Line> lines;
    std::string output;
};

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

inline Asn1Parse openssl_asn1parse(base::ByteView der, const std::string& extra_args = "") {
    Asn1Parse result;
    base::testing::ScratchDir dir("drelm_der");
    const std::string path = dir.write("input.der", der);
    auto run = base::testing::run_command("openssl asn1parse -inform DER -in " + path + " " + extra_args);
    result.output = std::move(run.output);
    result.ok = run.ok();

    std::size_t pos = 0;
    while (pos < result.output.size()) {
        std::size_t nl = result.output.find('\n', pos);
        if (nl == std::string::npos) nl = result.output.size();
        std::string line = result.output.substr(pos, nl - pos);
        pos = nl + 1;
        Asn1Line l;
        char form[8] = {};
        int consumed = 0;
        if (std::sscanf(line.c_str(), " %zu:d=%d hl=%zu l=%zu %7[a-z]: %n", &l.offset, &l.depth, &l.header_length,
                        &l.length, form, &consumed) < 5)
            continue;  // hex-dump lines and messages
        l.constructed = std::string(form) == "cons";
        std::string rest = line.substr(static_cast<std::size_t>(consumed));
        auto dump = rest.find("[HEX DUMP]:");  // OCTET STRINGs: "OCTET STRING      [HEX DUMP]:ABCD"
        if (dump != std::string::npos) rest.erase(dump, 10);
        auto colon = rest.find(':');
        l.type = trim(rest.substr(0, colon));
        if (colon != std::string::npos) l.value = rest.substr(colon + 1);
        result.lines.push_back(l);
    }
    return result;
}

}  // namespace drelm::core::der::testing
