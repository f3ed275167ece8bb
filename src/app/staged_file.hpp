// The file an upload is received into. Runs of zero bytes are left as holes
// instead of being written, so the file reads back byte for byte the same while
// zero-filled uploads (disk images, sparse test files) cost no disk space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace tavrinel {

class StagedFile {
public:
    // Created, or truncated when it exists, with mode 0666 before the umask.
    static Result<std::unique_ptr<StagedFile>> create(const std::filesystem::path& path);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Appends `data` at the end of the file.
    Status write(std::string_view data);
    // Gives the file its full length (a trailing hole included) and closes it.
    Status finish();

    std::uint64_t size() const { return size_; }

private:
    explicit StagedFile(int fd) : fd_(fd) {}
    Status write_all(std::string_view data);

    int fd_ = -1;
    std::uint64_t size_ = 0;
    // The file position lies past the last byte written.
    bool trailing_hole_ = false;
};

}  // namespace tavrinel
