/*
 * Owns a file descriptor and copies everything read from it to standard error on a detached
 * thread, while keeping the last non-blank line seen, capped at kMaxLine bytes. The reading thread
 * and last_line share current_, last_, ended_ and waiter_ under mutex_. At end of stream the
 * thread sets ended_ and signals any waiting last_line call. last_line waits for that signal or
 * for its time bound, whichever comes first, and returns the trimmed kept line.
 */
#include "worker/stderr_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/unicode.hpp"

namespace tavrinel {
namespace asio = boost::asio;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

StderrRelay::StderrRelay(int fd) : fd_(fd) {}

StderrRelay::~StderrRelay() { ::close(fd_); }

Result<std::shared_ptr<StderrRelay>> StderrRelay::start(int fd) {
    auto relay = std::make_shared<StderrRelay>(fd);
    try {
        // The thread holds the relay until the stream ends.
        std::thread([relay] { relay->copy_until_end(); }).detach();
    } catch (const std::system_error& e) {
        // The relay is dropped here, and its destructor closes fd.
        return Error::os(e.code().value());
    }
    return relay;
}

void StderrRelay::copy_until_end() {
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // This is reached on end of stream or on any read error other than EINTR.
        if (got <= 0) break;
        const std::string_view bytes(chunk, static_cast<std::size_t>(got));
        // Output is written before the lock is taken, so a slow standard error does not hold up
        // last_line.
        write_standard_error(bytes);
        std::lock_guard lock(mutex_);
        take(bytes);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    // waiter_ is non-null only while a last_line call is waiting on its signal.
    if (waiter_) waiter_->try_send(boost::system::error_code());
}

// For example, with current_ "ab" and bytes "cd\n\nef", last_ becomes "abcd", the blank line
// leaves last_ alone, and current_ ends as "ef".
void StderrRelay::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        // Only what still fits under kMaxLine is appended, and the rest of an overlong line is
        // dropped up to its line feed. The min keeps the subtraction from wrapping.
        current_.append(piece.substr(0, kMaxLine - std::min(kMaxLine, current_.size())));
        if (newline == std::string_view::npos) return;
        if (!trim_white_space(current_).empty()) last_ = std::move(current_);
        // The moved-from string is reset to empty before the next line starts.
        current_.clear();
        bytes.remove_prefix(newline + 1);
    }
}

// Callers hold mutex_.
std::string StderrRelay::kept_line() const {
    // A last line without its line feed counts once the stream has ended.
    const std::string& line = ended_ && !trim_white_space(current_).empty() ? current_ : last_;
    return std::string(trim_white_space(line));
}

asio::awaitable<std::string> StderrRelay::last_line(std::chrono::steady_clock::duration bound) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    EndSignal ended(executor, 1);
    {
        std::lock_guard lock(mutex_);
        if (ended_) co_return kept_line();
        // The waiter is set under the same lock that ended_ was checked under, so the reader
        // thread either sees it or the early return above has already happened.
        waiter_ = &ended;
    }
    // Unset before the signal goes, however this frame ends (an abandoned call included).
    struct Registration {
        StderrRelay& relay;
        ~Registration() {
            std::lock_guard lock(relay.mutex_);
            relay.waiter_ = nullptr;
        }
    } registration{*this};

    asio::steady_timer timer(executor, bound);
    // Either way the wait is over: the line is read as far as it came.
    co_await (ended.async_receive(kAsTuple) || timer.async_wait(kAsTuple));
    std::lock_guard lock(mutex_);
    co_return kept_line();
}

}  // namespace tavrinel
