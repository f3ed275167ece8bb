#include "integrations/setup_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>
#include <utility>

namespace tavrinel {

namespace {

Status write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status read_all_at(int fd, std::string& into, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    into.resize(got);
    return {};
}

}  // namespace

Result<SetupLog> SetupLog::open(const std::filesystem::path& path, std::size_t limit, std::size_t kept) {
    // Read and written at offsets of its own (cutting rewrites the start), so
    // not opened for appending. Without blocking: a FIFO in its place must
    // not hold the set-up task.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_os();
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        Error failure = Error::last_os();
        ::close(fd);
        return failure;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error(path.filename().string() + " is not a regular file");
    }
    SetupLog log(fd, static_cast<std::uint64_t>(info.st_size), limit, kept);
    if (log.size_ > log.limit_) TVL_TRY_VOID(log.cut());
    return log;
}

SetupLog::SetupLog(int fd, std::uint64_t size, std::size_t limit, std::size_t kept)
    : fd_(fd), size_(size), limit_(limit), kept_(kept) {
    assert(kept_ < limit_);
}

SetupLog::SetupLog(SetupLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), limit_(other.limit_), kept_(other.kept_) {}

SetupLog::~SetupLog() {
    if (fd_ >= 0) ::close(fd_);
}

Status SetupLog::append(std::string_view bytes) {
    TVL_TRY_VOID(write_all_at(fd_, bytes, size_));
    size_ += bytes.size();
    if (size_ > limit_) return cut();
    return {};
}

// Moves the last `kept_` bytes, from the first line that begins among them,
// to the start of the file and drops the rest. Each cut copies at most
// `kept_` bytes after at least `limit_ - kept_` new ones came.
Status SetupLog::cut() {
    // What is kept, after the byte before it, which tells whether it begins a line.
    std::string tail(kept_ + 1, '\0');
    TVL_TRY_VOID(read_all_at(fd_, tail, size_ - kept_ - 1));
    std::size_t start = 1;
    if (tail[0] != '\n') {
        const std::size_t line_end = tail.find('\n', 1);
        // A line longer than all that is kept is kept in part.
        if (line_end != std::string::npos && line_end + 1 < tail.size()) start = line_end + 1;
    }
    const std::string_view kept_part = std::string_view(tail).substr(start);
    TVL_TRY_VOID(write_all_at(fd_, kept_part, 0));
    if (::ftruncate(fd_, static_cast<off_t>(kept_part.size())) != 0) return Error::last_os();
    size_ = kept_part.size();
    return {};
}

}  // namespace tavrinel
