#include "app/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrinel {

namespace fs = std::filesystem;

Error filesystem_error(const std::error_code& ec) { return Error::os(ec.value()); }

Status create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return filesystem_error(ec);
    return {};
}

void remove_file_quietly(const fs::path& file) noexcept {
    ::unlink(file.c_str());
}

void remove_folder_quietly(const fs::path& folder) noexcept {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::last_os();
    return {};
}

Result<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return filesystem_error(ec);
    return resolved;
}

Result<std::uint64_t> file_size_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::last_os();
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_whole_file(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    std::string content;
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error error = Error::last_os();
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_bytes) {
            ::close(fd);
            return Error(kFileTooLarge);
        }
    }
    ::close(fd);
    return content;
}

bool path_within(const fs::path& path, const fs::path& root) {
    if (root.empty()) return false;
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        // A trailing separator shows up as an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

}  // namespace tavrinel
