// runtime-setup.log as the set-up run writes it: appended to, and never much
// larger than its limit. Once it passes the limit only its last part is kept,
// from the start of a line, so a script that prints without end cannot fill
// the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tavrinel {

class SetupLog {
public:
    // The log grows to this size at most (plus one append)...
    static constexpr std::size_t kLimit = 8 * 1024 * 1024;
    // ...and then keeps this much of its end.
    static constexpr std::size_t kKept = 4 * 1024 * 1024;

    // Opens (creating with mode 0666 before the file-creation mask) the log at
    // `path`; only a regular file, links followed. A log already past `limit`
    // is cut at once.
    static Result<SetupLog> open(const std::filesystem::path& path, std::size_t limit = kLimit,
                                 std::size_t kept = kKept);

    SetupLog(SetupLog&& other) noexcept;
    SetupLog& operator=(SetupLog&&) = delete;
    SetupLog(const SetupLog&) = delete;
    ~SetupLog();

    Status append(std::string_view bytes);
    std::uint64_t size() const { return size_; }

private:
    SetupLog(int fd, std::uint64_t size, std::size_t limit, std::size_t kept);
    Status cut();

    int fd_;
    std::uint64_t size_;
    std::size_t limit_;
    std::size_t kept_;
};

}  // namespace tavrinel
