// The service's file operations, each a plain blocking call that reports an
// operating-system failure as "<description> (os error N)". Callers decide
// whether a call runs on the blocking pool or on their own task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tavrinel {

// The error for a failed std::filesystem call.
Error filesystem_error(const std::error_code& ec);

// Creates the folder and every missing folder above it; existing ones are fine.
Status create_folders(const std::filesystem::path& folder);
// Removes a file, ignoring every failure (a missing file included).
void remove_file_quietly(const std::filesystem::path& file) noexcept;
// Removes a folder with everything in it, ignoring every failure.
void remove_folder_quietly(const std::filesystem::path& folder) noexcept;
// Renames within one file system.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// The absolute path with every symbolic link, "." and ".." resolved; the file must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// The size of the file, following symbolic links.
Result<std::uint64_t> file_size_of(const std::filesystem::path& path);
// The whole content of a file; a file that turns out longer than `max_bytes`
// while it is read fails with kFileTooLarge instead of filling memory.
inline constexpr const char* kFileTooLarge = "file is larger than expected";
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// True when `path` equals `root` or lies below it, comparing whole components
// (so "/data/sources-old" is not inside "/data/sources").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tavrinel
