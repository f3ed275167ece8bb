/*
 * Wraps a close-on-exec duplicate of a descriptor either in an Asio stream_descriptor or, when the
 * reactor refuses it, in a UniqueFd used with blocking read and write. LineReader and LineWriter
 * each own one such LineChannel and choose the path per call by the variant's alternative.
 * LineReader keeps unread bytes in buffer_ between calls, hands out one line per call, and once
 * ended_ is set returns the buffered rest once, then nullopt. LineWriter appends the line feed and
 * writes the text whole.
 */
#include "mcp/line_stream.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

Result<LineChannel> open_channel(const asio::any_io_executor& executor, int fd) {
    // A close-on-exec duplicate: worker processes never inherit it, and
    // closing it leaves the process's own descriptor alone.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Error::last_os();
    stream_descriptor stream(executor);
    boost::system::error_code ec;
    stream.assign(copy, ec);
    if (!ec) return LineChannel(std::move(stream));
    // The reactor refuses regular files (EPERM): use plain blocking calls on
    // them, which finish at once on such files.
    if (ec == boost::system::errc::operation_not_permitted) return LineChannel(UniqueFd(copy));
    ::close(copy);
    return Error(os_error_text(ec.value()));
}

// Loops because write may take fewer bytes than asked; done counts those written, and an
// interrupted call is retried.
Status write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// The self-move check keeps fd_ from being closed and then kept; the source is left at -1 so its
// destructor closes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<LineReader> LineReader::open(const asio::any_io_executor& executor, int fd) {
    TVL_TRY(LineChannel channel, open_channel(executor, fd));
    return LineReader(std::move(channel));
}

// One read of up to 64 KiB appended to buffer_; a count of 0 means end of input, which next_line
// turns into ended_.
Result<std::size_t> LineReader::read_direct(int fd) {
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n >= 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return Error::last_os();
    }
}

// Each round serves a complete line from buffer_ first, then the remainder once input has ended,
// and reads more only when neither applies; buffer "a\r\nb" then end of input gives "a", then "b",
// then nullopt.
asio::awaitable<Result<std::optional<std::string>>> LineReader::next_line() {
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return std::optional<std::string>(std::move(line));
        }
        if (ended_) {
            if (buffer_.empty()) co_return std::optional<std::string>();
            std::string line = std::move(buffer_);
            buffer_.clear();
            co_return std::optional<std::string>(std::move(line));
        }
        if (auto* direct = std::get_if<UniqueFd>(&channel_)) {
            TVL_CO_TRY(std::size_t n, read_direct(direct->get()));
            if (n == 0) ended_ = true;
            continue;
        }
        auto& stream = std::get<stream_descriptor>(channel_);
        boost::system::error_code ec;
        // async_read_until may read past the line feed; the extra bytes stay in buffer_ for the
        // next call.
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer_), '\n',
                                        asio::redirect_error(asio::use_awaitable, ec));
        // End of input is not an error: the loop returns to serve what is still buffered.
        if (ec == asio::error::eof) {
            ended_ = true;
        } else if (ec) {
            co_return Error(os_error_text(ec.value()));
        }
    }
}

// Only the reactor-driven channel can have a pending read; direct reads finish without waiting.
void LineReader::cancel() {
    if (auto* stream = std::get_if<stream_descriptor>(&channel_)) {
        boost::system::error_code ignored;
        stream->cancel(ignored);
    }
}

Result<LineWriter> LineWriter::open(const asio::any_io_executor& executor, int fd) {
    TVL_TRY(LineChannel channel, open_channel(executor, fd));
    return LineWriter(std::move(channel));
}

// line is taken by value so it and its added line feed live in the coroutine frame until
// async_write completes.
asio::awaitable<Status> LineWriter::write_line(std::string line) {
    line.push_back('\n');
    if (auto* direct = std::get_if<UniqueFd>(&channel_)) co_return write_all(direct->get(), line);
    boost::system::error_code ec;
    co_await asio::async_write(std::get<stream_descriptor>(channel_), asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(os_error_text(ec.value()));
    co_return Status();
}

}  // namespace tavrinel
