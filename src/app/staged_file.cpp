/*
 * Writes an upload's data to a file descriptor and turns each full 64 KiB block of zeros into a
 * seek, so the file gets holes instead of written zeros. write cuts its input into such blocks. A
 * zero block only moves the file position; any other block goes through write_all, which carries
 * on after short writes and EINTR. finish sets the file's length when the last block was a hole,
 * then closes the descriptor.
 */
#include "app/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrinel {

namespace {

// Holes are made in whole blocks of this size only, so ordinary data is
// written in large sequential pieces.
constexpr std::size_t kHoleBlock = 64 * 1024;
// The all-zero block that incoming blocks are compared against.
const char kZeros[kHoleBlock] = {};

bool all_zero(std::string_view block) { return std::memcmp(block.data(), kZeros, block.size()) == 0; }

}  // namespace

Result<std::unique_ptr<StagedFile>> StagedFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_os();
    return std::unique_ptr<StagedFile>(new StagedFile(fd));
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status StagedFile::write_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        // write may take fewer bytes than asked, so the rest goes round the loop again.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status StagedFile::write(std::string_view data) {
    while (!data.empty()) {
        std::string_view block = data.substr(0, kHoleBlock);
        // Only a full-size block can become a hole: a 100,000-byte all-zero write seeks 65,536
        // bytes and writes the remaining 34,464.
        if (block.size() == kHoleBlock && all_zero(block)) {
            if (::lseek(fd_, static_cast<off_t>(block.size()), SEEK_CUR) < 0) return Error::last_os();
            trailing_hole_ = true;
        } else {
            TVL_TRY_VOID(write_all(block));
            trailing_hole_ = false;
        }
        size_ += block.size();
        data.remove_prefix(block.size());
    }
    return {};
}

Status StagedFile::finish() {
    // A seek past the end does not change the file's length, so a file ending in a hole would read
    // back short without this.
    if (trailing_hole_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return Error::last_os();
    int fd = fd_;
    // fd_ is cleared before close, so the destructor does not close the descriptor again, even
    // when close fails.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Error::last_os();
    return {};
}

}  // namespace tavrinel
