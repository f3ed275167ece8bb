// The MCP line stream: any bytes sent to the reader come back as the lines a
// plain split gives (a line feed ends a line, a carriage return before it is
// dropped, a last line without a line feed counts). Input: one byte choosing
// the channel (even: a pipe driven by the reactor; odd: a regular file read
// directly), then the bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "mcp/line_stream.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;

// Reference split to compare against: "a\r\nb\n\nc" gives "a", "b", "" and "c", and an empty input
// gives no lines at all.
std::vector<std::string> expected_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    for (;;) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) break;
        std::string line(bytes.substr(0, end));
        // Only one carriage return directly before the line feed is dropped, so "a\r\r\n" gives
        // "a\r".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        bytes.remove_prefix(end + 1);
    }
    // Nothing left means the input ended with a line feed (or was empty), so no trailing empty
    // line is added.
    if (!bytes.empty()) lines.emplace_back(bytes);
    return lines;
}

// The reader is taken by value so the coroutine frame owns it; a null line marks the end of the
// stream, and any read error aborts the run.
asio::awaitable<std::vector<std::string>> read_lines(LineReader reader) {
    std::vector<std::string> lines;
    for (;;) {
        auto line = co_await reader.next_line();
        if (!line.ok()) fuzz::broken("a read failed", line.error().message());
        if (!*line) co_return lines;
        lines.push_back(std::move(**line));
    }
}

// The descriptor lives in this frame, so it is closed when the coroutine ends, and that close is
// what gives the reader its end of stream.
asio::awaitable<void> write_and_close(asio::posix::stream_descriptor out, std::string bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(out, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fuzz::broken("the writer failed", ec.message());
}

std::vector<std::string> through_pipe(std::string_view bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fuzz::broken("no pipe");
    asio::io_context io;
    auto reader = LineReader::open(io.get_executor(), fds[0]);
    ::close(fds[0]);
    if (!reader.ok()) fuzz::broken("the pipe did not open", reader.error().message());
    asio::posix::stream_descriptor out(io, fds[1]);
    asio::co_spawn(io, write_and_close(std::move(out), std::string(bytes)), asio::detached);
    // Both coroutines share one io_context, so writes and reads interleave and inputs larger than
    // the pipe's buffer still drain; the future yields the lines once run() returns.
    auto lines = asio::co_spawn(io, read_lines(std::move(reader).value()), asio::use_future);
    io.run();
    return lines.get();
}

std::vector<std::string> through_file(std::string_view bytes) {
    const int fd = ::memfd_create("lines", MFD_CLOEXEC);
    if (fd < 0) fuzz::broken("no memfd");
    // The loop covers partial writes; the seek back to offset zero lets the reader start at the
    // first byte.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fuzz::broken("the file write failed");
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    asio::io_context io;
    auto reader = LineReader::open(io.get_executor(), fd);
    ::close(fd);
    if (!reader.ok()) fuzz::broken("the file did not open", reader.error().message());
    auto lines = asio::co_spawn(io, read_lines(std::move(reader).value()), asio::use_future);
    io.run();
    return lines.get();
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // With SIGPIPE ignored, a write to a pipe whose reader is gone comes back as an error code
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrinel;
    if (size == 0) return 0;
    // The low bit of the first byte picks the channel; the rest, possibly empty, is the payload.
    const bool direct = (data[0] & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string> lines = direct ? through_file(bytes) : through_pipe(bytes);
    fuzz::check(lines == expected_lines(bytes), "the lines differ from a plain split");
    return 0;
}
