#pragma once
// Test-only: a GoogleTest fixture for tests of files and directories: a fresh directory per test,
// removed afterwards, with the process umask set to 022 and restored.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::base::testing {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    static void put(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }
    static std::string get(const std::filesystem::path& path) { return read_text(path); }
    static mode_t mode_of(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // The names in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    ScratchDir scratch_{"drelm-files"};
    const std::filesystem::path dir_ = scratch_.path();
    mode_t old_umask_ = 0;
};

}  // namespace drelm::base::testing
