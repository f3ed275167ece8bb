// The two byte routes: an evidence item's extracted media file, whole, and a
// source's stored file: whole and streamed when no range is asked for, else
// the range asked for, at most 32 MiB of it, read into memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/artifacts.hpp"
#include "app/file_ops.hpp"
#include "app/scope.hpp"
#include "common/blocking.hpp"
#include "main/api_handlers.hpp"
#include "main/error_response.hpp"
#include "main/guards.hpp"
#include "main/media_range.hpp"
#include "store/store.hpp"

namespace tavrinel {

namespace {

using boost::asio::awaitable;

// An open file, closed when the last request step holding it lets go.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct OpenedMedia {
    std::shared_ptr<OpenFile> file;
    std::uint64_t size = 0;
};

Result<OpenedMedia> open_media(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    auto file = std::make_shared<OpenFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error::last_os();
    return OpenedMedia{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

// Fills `out` with the bytes from `offset`; a file that ends first fails with "early eof".
Status read_exactly(const OpenFile& file, std::uint64_t offset, char* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(file.fd(), out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error("early eof");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Exactly `length` bytes from `offset`, in memory.
Result<std::string> read_slice(const OpenFile& file, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    TVL_TRY_VOID(read_exactly(file, offset, bytes.data(), bytes.size()));
    return bytes;
}

// The first `length` bytes of an open file as a response body, read on the
// blocking pool one piece at a time, so a file of any size costs one piece of
// memory. A file that turns out shorter fails with "early eof".
class FileBody final : public BodyStream {
public:
    static constexpr std::size_t kPiece = 1024 * 1024;

    FileBody(std::shared_ptr<OpenFile> file, std::uint64_t length, boost::asio::thread_pool& blocking)
        : file_(std::move(file)), length_(length), blocking_(blocking) {}

    awaitable<Result<std::string_view>> read_some() override {
        if (offset_ == length_) co_return std::string_view{};
        if (piece_.empty()) piece_.resize(kPiece);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length_ - offset_));
        auto read_job = [this, want] { return read_exactly(*file_, offset_, piece_.data(), want); };
        Status read = co_await run_blocking(blocking_, std::move(read_job));
        if (!read.ok()) co_return read.error();
        offset_ += want;
        co_return std::string_view(piece_.data(), want);
    }

private:
    std::shared_ptr<OpenFile> file_;
    std::uint64_t length_;
    boost::asio::thread_pool& blocking_;
    std::uint64_t offset_ = 0;
    std::string piece_;
};

// Media answers may be shown inside the client's own frame (PDF sources).
HttpResponse framed(HttpResponse response) {
    response.set("content-security-policy", kFramedMediaContentSecurityPolicy);
    return response;
}

}  // namespace

awaitable<HttpResponse> handle_evidence_artifact(RequestContext& ctx) {
    Result<EvidenceRow> row = ctx.state->store->get_evidence(ctx.id);
    if (!row.ok()) co_return error_response(row.error());
    std::string_view content_type = row->kind == "audio" ? "audio/wav" : "image/jpeg";
    Result<std::string> bytes = co_await read_media_artifact(ctx.state, *row);
    if (!bytes.ok()) co_return error_response(bytes.error());
    co_return bytes_response(http::status::ok, content_type, std::move(bytes).value());
}

awaitable<HttpResponse> handle_source_media(RequestContext& ctx) {
    const std::shared_ptr<AppState>& state = ctx.state;
    boost::asio::thread_pool& blocking = *state->blocking;

    Result<SourceMedia> media = state->store->source_media(ctx.id);
    if (!media.ok()) co_return framed(error_response(media.error()));
    std::filesystem::path stored(media->path);

    // Each blocking job is named first: see run_blocking.
    auto resolve = [stored] { return canonical_path(stored); };
    Result<std::filesystem::path> resolved = co_await run_blocking(blocking, std::move(resolve));
    if (!resolved.ok()) co_return framed(error_response(resolved.error()));
    if (!path_within(*resolved, scope_root(*state) / "sources"))
        co_return framed(empty_response(http::status::forbidden));

    auto open_job = [path = *resolved] { return open_media(path); };
    Result<OpenedMedia> opened = co_await run_blocking(blocking, std::move(open_job));
    if (!opened.ok()) co_return framed(error_response(opened.error()));
    const std::uint64_t size = opened->size;

    MediaSlice slice = plan_media_slice(header_text(ctx.header, http::field::range), size);
    if (!slice.satisfiable) {
        HttpResponse refused = empty_response(http::status::range_not_satisfiable);
        refused.set(http::field::content_range, "bytes */" + std::to_string(size));
        co_return framed(std::move(refused));
    }
    std::string_view content_type = media_content_type(stored);

    // No range asked for: the whole file, 200, streamed from disk (HEAD sends
    // the same header). An empty file has no byte positions for a Content-Range.
    if (!slice.partial) {
        // Every request a connection serves has its client; only tests lack one.
        if (!ctx.client) co_return empty_response(http::status::internal_server_error);
        HttpResponse whole{http::status::ok, 11};
        whole.set(http::field::content_type, content_type);
        whole.set(http::field::accept_ranges, "bytes");
        if (size > 0) {
            whole.set(http::field::content_range,
                      "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size));
        }
        whole.content_length(size);
        ctx.client->stream_body(std::make_unique<FileBody>(opened->file, size, blocking), size);
        co_return framed(std::move(whole));
    }

    std::shared_ptr<OpenFile> file = opened->file;
    auto read_job = [file, start = slice.start, length = slice.length()] { return read_slice(*file, start, length); };
    Result<std::string> bytes = co_await run_blocking(blocking, std::move(read_job));
    if (!bytes.ok()) co_return framed(error_response(bytes.error()));

    HttpResponse response = bytes_response(
        slice.partial_content(size) ? http::status::partial_content : http::status::ok,
        content_type, std::move(bytes).value());
    response.set(http::field::accept_ranges, "bytes");
    response.set(http::field::content_range, "bytes " + std::to_string(slice.start) + "-" +
                                                 std::to_string(slice.end) + "/" + std::to_string(size));
    co_return framed(std::move(response));
}

}  // namespace tavrinel
