#pragma once
// Stand-ins for system programs (account tools, systemctl, web-server checks): small scripts in
// a scratch directory put first on PATH. Each records its command line, one line per run, in a
// shared log and prints or exits as the test tells it.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::base::testing {

class FakePrograms {
public:
    enum class Path { FakesFirst, FakesOnly };

    // With `FakesOnly` a program without a fake cannot be found at all (the scripts need nothing
    // from PATH: /bin/sh has printf and echo built in).
    explicit FakePrograms(Path path = Path::FakesFirst)
        : path_("PATH", (path == Path::FakesOnly ? dir_.path().string()
                                                 : dir_.path().string() + ":" + current_path())
                            .c_str()) {
        write_text(log(), "");
    }

    // `name` records its arguments, writes `output` to its standard output and exits with
    // `status`.
    void add(const std::string& name, int status = 0, std::string_view output = {}) const {
        std::string script = "#!/bin/sh\nprintf '%s' \"" + name + "\" >> '" + log().string() +
                             "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + log().string() +
                             "'; done\necho >> '" + log().string() + "'\n";
        if (!output.empty()) script += "printf '%s' '" + std::string(output) + "'\n";
        script += "exit " + std::to_string(status) + "\n";
        const auto file = dir_.path() / name;
        write_text(file, script);
        ::chmod(file.c_str(), 0755);
    }

    // The directory on PATH, for a hand-written script.
    const std::filesystem::path& dir() const { return dir_.path(); }

    // The command lines run so far, in order.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::string text = read_text(log());
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

private:
    static std::string current_path() {
        const char* path = ::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    std::filesystem::path log() const { return dir_.path() / "runs.log"; }

    ScratchDir dir_{"drelm-fake-programs"};
    ScopedEnv path_;
};

}  // namespace drelm::base::testing
