#include "base/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace drelm::base {
namespace fs = std::filesystem;
namespace {

Err<FileError> io_fault(const fs::path& path, std::string_view what, int error) {
    return Err(FileError{FileErrorKind::Io, path, fmt::format("{}: {}", what, std::strerror(error))});
}
Err<FileError> json_fault(const fs::path& path, std::string detail) {
    return Err(FileError{FileErrorKind::Json, path, std::move(detail)});
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string exception_text(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Closes a descriptor on every path out of a function.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { if (fd_ >= 0) ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, reporting the error a deferred write may surface only here.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

Result<void, int> write_all(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return Ok{};
}

fs::path directory_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

FileResult<fs::path> temporary_path(const fs::path& path, TempName temp) {
    fs::path tmp = path;
    if (temp == TempName::JsonTmp) {
        tmp += ".tmp";
        return tmp;
    }
    auto salt = random_bytes(8);
    if (!salt) return Err(FileError{FileErrorKind::Io, path, salt.error().to_string()});
    tmp += fmt::format(".{}.tmp", hex_encode(*salt));
    return tmp;
}

// Writes and flushes the temporary; the caller renames it.
FileResult<void> write_temporary(const fs::path& tmp, ByteView bytes, const WriteOptions& options) {
    // The temporary is always a new file. The fixed name may be left over from an interrupted
    // write: reusing it would keep its owner and permissions (a leftover the writer may not even
    // be allowed to open), so it is removed first.
    if (options.temp == TempName::JsonTmp && ::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return io_fault(tmp, "cannot remove", errno);
    Descriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode.value_or(0666)));
    if (!fd.valid()) return io_fault(tmp, "cannot create", errno);
    if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return io_fault(tmp, "cannot set permissions", errno);
    if (auto written = write_all(fd.get(), bytes); !written) return io_fault(tmp, "cannot write", written.error());
    if (::fsync(fd.get()) != 0) return io_fault(tmp, "cannot flush", errno);
    if (fd.close() != 0) return io_fault(tmp, "cannot close", errno);
    return Ok{};
}

FileResult<void> sync_directory(const fs::path& dir) {
    Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return io_fault(dir, "cannot open directory", errno);
    if (::fsync(fd.get()) != 0) return io_fault(dir, "cannot flush directory", errno);
    return Ok{};
}

template <typename Json>
FileResult<std::string> pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return json_fault({}, exception_text(e));
    }
}

template <typename Json>
FileResult<void> write_json(const fs::path& path, const Json& value, WriteOptions options) {
    auto text = pretty(value);
    if (!text) return Err(FileError{FileErrorKind::Json, path, std::move(text).error().detail});
    return write_file_atomically(path, as_bytes(*text), options);
}

}  // namespace

std::string FileError::to_string() const {
    return (kind == FileErrorKind::Json ? "JSON error: " : "I/O error: ") + detail;
}

FileResult<std::string> to_pretty_json(const nlohmann::json& value) { return pretty(value); }
FileResult<std::string> to_pretty_ordered_json(const nlohmann::ordered_json& value) { return pretty(value); }

FileResult<nlohmann::json> parse_json_strict(std::string_view text) {
    // The callback sees each key as it is read; one set of names per object being read.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            open_objects.pop_back();
        } else if (event == Event::key && !duplicate && !open_objects.empty()) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (!open_objects.back().insert(name).second) duplicate = name;
        }
        return true;
    };
    try {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch);
        if (duplicate) return json_fault({}, fmt::format("duplicate member name \"{}\"", *duplicate));
        return value;
    } catch (const nlohmann::json::exception& e) {
        return json_fault({}, exception_text(e));
    }
}

FileResult<void> write_file_atomically(const fs::path& path, ByteView bytes, WriteOptions options) {
    const fs::path tmp = DRELM_TRY(temporary_path(path, options.temp));
    if (auto written = write_temporary(tmp, bytes, options); !written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        // A unique temporary would only pile up; the fixed one is kept, complete, for inspection,
        // and the next write of the file replaces it.
        if (options.temp == TempName::Unique) ::unlink(tmp.c_str());
        return Err(FileError{FileErrorKind::Rename, path, fmt::format("cannot replace: {}", std::strerror(error))});
    }
    return sync_directory(directory_of(path));
}

FileResult<void> write_json_file(const fs::path& path, const nlohmann::json& value, WriteOptions options) {
    return write_json(path, value, options);
}
FileResult<void> write_ordered_json_file(const fs::path& path, const nlohmann::ordered_json& value,
                                         WriteOptions options) {
    return write_json(path, value, options);
}

FileResult<std::string> read_file(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io_fault(path, "cannot open", errno);
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fault(path, "cannot read", errno);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

FileResult<SecretBytes> read_secret_file(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io_fault(path, "cannot open", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_fault(path, "cannot read", errno);
    // Sized from the file up front, plus one block, so that the buffer rarely has to grow (a
    // growth would go through the wiping allocator anyway).
    SecretBytes out(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 4096);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fault(path, "cannot read", errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    secure_wipe(out.data() + used, out.size() - used);
    out.resize(used);
    return out;
}

FileResult<nlohmann::json> read_json_file(const fs::path& path) {
    const std::string text = DRELM_TRY(read_file(path));
    auto value = parse_json_strict(text);
    if (!value) return Err(FileError{FileErrorKind::Json, path, std::move(value).error().detail});
    return value;
}

FileResult<void> create_private_directories(const fs::path& path, mode_t mode) {
    // Parents first, each created with the mode and then set to it exactly (the umask may have
    // narrowed it); directories that already exist are left as they are.
    fs::path current;
    for (const fs::path& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), mode) == 0) {
            if (::chmod(current.c_str(), mode) != 0) return io_fault(current, "cannot set permissions", errno);
            continue;
        }
        if (errno != EEXIST) return io_fault(current, "cannot create directory", errno);
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0) return io_fault(current, "cannot inspect", errno);
        if (!S_ISDIR(info.st_mode)) return io_fault(current, "cannot create directory", ENOTDIR);
    }
    return Ok{};
}

bool is_json_file_name(const fs::path& name) { return name.filename().extension() == ".json"; }

FileResult<JsonDirCounts> load_json_dir(const fs::path& dir, const JsonDirLoader& loader,
                                        const JsonFileHandler& handle) {
    JsonDirCounts counts;
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (ec) return io_fault(dir, "cannot inspect", ec.value());
        return counts;
    }
    counts.directory_found = true;

    const auto skip = [&](const fs::path& file, std::string_view error) {
        ++counts.skipped;
        if (loader.skipped_message)
            log::warn(loader.target, loader.skipped_message(file, error), {{"path", file}, {"error", error}});
        else
            log::warn(loader.target, log::message("Failed to load {}: {}", file.native(), error),
                      {{"path", file}, {"error", error}});
    };
    const auto load = [&](const fs::path& file) {
        auto document = read_json_file(file);
        if (!document) return skip(file, document.error().to_string());
        auto handled = handle(file, std::move(document).value());
        if (!handled) return skip(file, handled.error());
        ++counts.loaded;
    };

    // Entries are taken in the order the directory lists them, so that where two files describe
    // the same object the behaviour is that of a plain listing.
    std::vector<fs::path> pending = {dir};
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator it(current, ec);
        if (ec) return io_fault(current, "cannot list directory", ec.value());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            if (loader.recursive && it->is_directory(ec)) {
                pending.push_back(entry);
                continue;
            }
            if (is_json_file_name(entry)) load(entry);
        }
        if (ec) return io_fault(current, "cannot list directory", ec.value());
    }

    if (loader.log_summary) {
        if (loader.summary_message)
            log::info(loader.target, loader.summary_message(counts.loaded), {{"count", counts.loaded}, {"path", dir}});
        else
            log::info(loader.target, log::message("Loaded {} files from {}", counts.loaded, dir.native()),
                      {{"count", counts.loaded}, {"path", dir}});
    }
    return counts;
}

}  // namespace drelm::base
