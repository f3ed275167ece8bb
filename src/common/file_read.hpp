// Reading a whole file into memory, for the small files the engine keeps
// (token, configuration, account) and the bounded artifact reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavrinel {

// The file's bytes, or the operating system's error.
Result<std::string> read_file(const std::filesystem::path& path);

// The same, refusing with `too_large` as soon as more than `max_bytes` arrive.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                              std::string_view too_large);

}  // namespace tavrinel
