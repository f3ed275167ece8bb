/*
 * Blocking file helpers built on POSIX calls and std::filesystem. Failures become Error values,
 * taken from errno through Error::last_os for the raw calls or from the error_code through
 * filesystem_error for the std::filesystem ones.
 */
#include "app/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/file_read.hpp"

namespace tavrinel {

namespace fs = std::filesystem;

// Only the error_code's numeric value is passed on; its category is dropped.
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
    return read_file(path, max_bytes, kFileTooLarge);
}

// An empty root yields false, so no path is ever taken to lie inside it.
bool path_within(const fs::path& path, const fs::path& root) {
    if (root.empty()) return false;
    auto p = path.begin();
    // Each component of root must equal the next component of path. For example, root
    // "/data/sources/" gives "/", "data", "sources", "", and "/data/sources/x" matches its first
    // three before the empty last one ends the loop.
    for (auto r = root.begin(); r != root.end(); ++r) {
        // A trailing separator shows up as an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

}  // namespace tavrinel
