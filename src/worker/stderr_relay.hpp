// A worker's standard error, passed on to the engine's own as it comes while
// its last line is kept: the line a worker that dies at start leaves as its
// cause (a missing script, a failed import), which the engine logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavrinel {

class StderrRelay {
public:
    // A kept line is cut to this many bytes.
    static constexpr std::size_t kMaxLine = 1024;

    // Takes over `fd`, the read end of a child's standard error, and copies it to
    // the engine's standard error on a thread of its own until the stream ends:
    // when the child and whatever it started have closed it. The thread is not
    // waited for, so a slow reader of the engine's standard error holds up no
    // one but the relay and the child.
    static Result<std::shared_ptr<StderrRelay>> start(int fd);

    StderrRelay(const StderrRelay&) = delete;
    StderrRelay& operator=(const StderrRelay&) = delete;
    ~StderrRelay();

    // The last line that held more than white space, trimmed: once the stream has
    // ended, or as far as it came when `bound` passes first. Empty for none.
    boost::asio::awaitable<std::string> last_line(std::chrono::steady_clock::duration bound);

    explicit StderrRelay(int fd);

private:
    using EndSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    void copy_until_end();
    void take(std::string_view bytes);  // under mutex_
    std::string kept_line() const;      // under mutex_

    int fd_;
    std::mutex mutex_;
    std::string last_;     // the last complete line with more than white space
    std::string current_;  // the line being received, at most kMaxLine bytes of it
    bool ended_ = false;
    EndSignal* waiter_ = nullptr;  // told of the end while set; set only by last_line
};

}  // namespace tavrinel
