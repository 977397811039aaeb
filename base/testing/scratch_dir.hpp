#pragma once
// Test-only: a fresh directory under the system's temporary directory, removed with everything
// in it when the object goes away. For tests and benchmarks; never part of a library.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::base::testing {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "drelm-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        // A failure throws: falling back on a shared directory would have the destructor empty it.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // The path of `name` inside, as a string for command lines.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

    // Writes `name` inside and returns its path.
    std::string write(const std::string& name, ByteView bytes) const {
        write_bytes(path_ / name, bytes);
        return path(name);
    }
    std::string write(const std::string& name, std::string_view text) const { return write(name, as_bytes(text)); }

    std::string read_text(const std::string& name) const { return testing::read_text(path_ / name); }
    Bytes read(const std::string& name) const { return read_bytes(path_ / name); }

private:
    std::filesystem::path path_;
};

}  // namespace drelm::base::testing
