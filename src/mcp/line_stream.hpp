// Newline-delimited text over a pair of file descriptors. Pipes and terminals
// are driven asynchronously; a regular file or /dev/null (which the reactor
// cannot watch) is read and written directly, since that never blocks for long.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/error.hpp"

namespace tavrinel {

// Owns a plain file descriptor that the reactor does not watch.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }

private:
    int fd_;
};

// A descriptor driven by the reactor, or one used with plain blocking calls.
using LineChannel = std::variant<boost::asio::posix::stream_descriptor, UniqueFd>;

class LineReader {
public:
    // Reads from a duplicate of `fd`, so the caller's descriptor stays open.
    static Result<LineReader> open(const boost::asio::any_io_executor& executor, int fd);

    // The next line without its line feed (and without a carriage return before
    // it); nullopt at the end of input. A last line without a line feed counts.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_line();

    // Aborts a pending read (it then fails); later reads go on as usual.
    void cancel();

private:
    explicit LineReader(LineChannel channel) : channel_(std::move(channel)) {}
    Result<std::size_t> read_direct(int fd);

    LineChannel channel_;
    bool ended_ = false;
    std::string buffer_;
};

class LineWriter {
public:
    // Writes to a duplicate of `fd`, so the caller's descriptor stays open.
    static Result<LineWriter> open(const boost::asio::any_io_executor& executor, int fd);

    // Writes `line` and a line feed, whole; only one write may run at a time.
    boost::asio::awaitable<Status> write_line(std::string line);

private:
    explicit LineWriter(LineChannel channel) : channel_(std::move(channel)) {}

    LineChannel channel_;
};

}  // namespace tavrinel
