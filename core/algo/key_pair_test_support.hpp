#pragma once
// Test support for the key-pair tests: a scratch directory, running the openssl command line
// and the oracle, and one key pair per algorithm made on first use.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/bytes.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::core::algo::testing {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A directory removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir() {
        char templ[] = "/tmp/drelm-keypair-XXXXXX";
        const char* made = mkdtemp(templ);
        if (made == nullptr) ADD_FAILURE() << "cannot create a scratch directory";
        path_ = made ? made : "/tmp";
    }
    ~ScratchDir() { run_command("rm -rf '" + path_ + "'"); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, base::ByteView bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }
    std::string write(const std::string& name, std::string_view text) const {
        return write(name, base::as_bytes(text));
    }
    std::string read_text(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    base::Bytes read(const std::string& name) const { return base::to_bytes(read_text(name)); }

private:
    std::string path_;
};

// One generated key pair per algorithm, made on first use with the FIPS policy lifted.
inline const KeyPair& shared_key(AlgorithmId algorithm) {
    static std::map<AlgorithmId, std::unique_ptr<KeyPair>> keys;
    auto& slot = keys[algorithm];
    if (!slot) {
        const bool before = ALLOW_NON_FIPS_ALGORITHMS.exchange(true);
        auto made = KeyPair::generate(algorithm);
        ALLOW_NON_FIPS_ALGORITHMS = before;
        if (!made) {
            ADD_FAILURE() << made.error().to_string();
            std::abort();
        }
        slot = std::move(made).value();
    }
    return *slot;
}

inline base::Bytes flip_bit(base::Bytes bytes, std::size_t at, unsigned bit = 0) {
    bytes.at(at) ^= static_cast<std::uint8_t>(1u << bit);
    return bytes;
}

inline base::Bytes concat(base::ByteView a, base::ByteView b) {
    base::Bytes out(a.begin(), a.end());
    base::append(out, b);
    return out;
}

}  // namespace drelm::core::algo::testing
