/*
 * Reads a whole file into memory with POSIX calls, in 64 KiB reads, through a guard that closes
 * the descriptor. The one-argument form passes the largest size_t as its limit.
 */
#include "common/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrinel {
namespace {

// Closes the descriptor on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                              std::string_view too_large) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return Error::last_os();
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked after each append, so up to one buffer beyond max_bytes is read before the
        // refusal; a limit of 0 refuses any nonempty file.
        if (content.size() > max_bytes) return Error(std::string(too_large));
    }
}

Result<std::string> read_file(const std::filesystem::path& path) {
    return read_file(path, std::numeric_limits<std::size_t>::max(), {});
}

}  // namespace tavrinel
