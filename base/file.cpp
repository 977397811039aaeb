#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace drelm::base {
namespace fs = std::filesystem;
namespace {

Err<FileError> io_fault(const fs::path& path, std::string_view what, int error) {
    return Err(FileError::io(path, what, error));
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

}  // namespace

FileError FileError::io(const fs::path& path, std::string_view what, int error) {
    return FileError{FileErrorKind::Io, path, fmt::format("{}: {}", what, std::strerror(error))};
}

std::string FileError::to_string() const {
    return (kind == FileErrorKind::Json ? "JSON error: " : "I/O error: ") + detail;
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

}  // namespace drelm::base
