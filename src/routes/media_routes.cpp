// The two byte routes: an evidence item's extracted media file, whole, and a
// source's stored file: whole when no range is asked for, else the range asked
// for, at most 32 MiB of it; either streamed from disk a piece at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/app_state.hpp"
#include "app/artifacts.hpp"
#include "app/file_ops.hpp"
#include "app/scope.hpp"
#include "app/store_calls.hpp"
#include "common/blocking.hpp"
#include "http/error_response.hpp"
#include "http/guards.hpp"
#include "routes/media_range.hpp"
#include "routes/routes.hpp"
#include "store/evidence_kinds.hpp"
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

// `length` bytes of an open file from `start` as a response body, read on the
// blocking pool one piece at a time, so an answer of any size holds one piece
// of memory however slowly its client reads. A file that turns out shorter
// fails with "early eof".
class FileBody final : public BodyStream {
public:
    static constexpr std::size_t kPiece = 256 * 1024;

    FileBody(std::shared_ptr<OpenFile> file, std::uint64_t start, std::uint64_t length,
             boost::asio::thread_pool& blocking)
        : file_(std::move(file)), offset_(start), end_(start + length), blocking_(blocking) {}

    // Reads the first piece before the answer is sent, so that a file that
    // cannot be read is answered as a failure rather than with a cut-off body.
    awaitable<Status> read_ahead() {
        Result<std::string_view> first = co_await read_some();
        if (!first.ok()) co_return first.error();
        ahead_ = first->size();
        co_return Status{};
    }

    awaitable<Result<std::string_view>> read_some() override {
        if (ahead_ > 0) co_return std::string_view(piece_.data(), std::exchange(ahead_, 0));
        if (offset_ == end_) co_return std::string_view{};
        if (piece_.empty()) piece_.resize(kPiece);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end_ - offset_));
        auto read_job = [this, want] { return read_exactly(*file_, offset_, piece_.data(), want); };
        Status read = co_await run_blocking(blocking_, std::move(read_job));
        if (!read.ok()) co_return read.error();
        offset_ += want;
        co_return std::string_view(piece_.data(), want);
    }

private:
    std::shared_ptr<OpenFile> file_;
    std::uint64_t offset_;
    std::uint64_t end_;
    boost::asio::thread_pool& blocking_;
    std::size_t ahead_ = 0;
    std::string piece_;
};

// Media answers may be shown inside the client's own frame (PDF sources).
HttpResponse framed(HttpResponse response) {
    response.set("content-security-policy", kFramedMediaContentSecurityPolicy);
    return response;
}

awaitable<HttpResponse> handle_evidence_artifact(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto item = [&store = *state->store, &id = ctx.id] { return store.get_evidence(id); };
    Result<EvidenceRow> row = co_await call_store(*state, std::move(item));
    if (!row.ok()) co_return error_response(row.error());
    const std::string_view content_type = artifact_media_type(row->kind);
    Result<std::string> bytes = co_await read_media_artifact(state, *row);
    if (!bytes.ok()) co_return error_response(bytes.error());
    co_return bytes_response(http::status::ok, content_type, std::move(bytes).value());
}

awaitable<HttpResponse> handle_source_media(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    boost::asio::thread_pool& blocking = *state->blocking;

    auto stored_file = [&store = *state->store, &id = ctx.id] { return store.source_media(id); };
    Result<SourceMedia> media = co_await call_store(*state, std::move(stored_file));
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

    // RFC 9110 section 13.1.5: If-Range names a validator the answer must still
    // match for a range to be sent. The route sends no validator (no ETag, no
    // Last-Modified), so none can match: the range is ignored, the file comes whole.
    const bool range_allowed = ctx.header.find(http::field::if_range) == ctx.header.end();
    MediaSlice slice = plan_media_slice(range_allowed ? header_text(ctx.header, http::field::range) : "", size);
    if (!slice.satisfiable) {
        HttpResponse refused = empty_response(http::status::range_not_satisfiable);
        refused.set(http::field::content_range, "bytes */" + std::to_string(size));
        co_return framed(std::move(refused));
    }
    // Every request a connection serves has its client; only tests lack one.
    if (!ctx.client) co_return empty_response(http::status::internal_server_error);

    // No range asked for: the whole file, 200 (HEAD sends the same header). An
    // empty file has no byte positions for a Content-Range.
    const bool whole = !slice.partial;
    const std::uint64_t start = whole ? 0 : slice.start;
    const std::uint64_t length = whole ? size : slice.length();
    auto body = std::make_unique<FileBody>(opened->file, start, length, blocking);
    if (length > 0) {
        Status first = co_await body->read_ahead();
        if (!first.ok()) co_return framed(error_response(first.error()));
    }

    HttpResponse response{slice.partial ? http::status::partial_content : http::status::ok, 11};
    response.set(http::field::content_type, media_content_type(stored));
    response.set(http::field::accept_ranges, "bytes");
    if (length > 0) {
        response.set(http::field::content_range, "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(start + length - 1) + "/" +
                                                     std::to_string(size));
    }
    response.content_length(length);
    ctx.client->stream_body(std::move(body), length);
    co_return framed(std::move(response));
}

}  // namespace

void add_media_routes(RouteTable& routes) {
    routes.add(http::verb::get, "/api/evidence/{id}/artifact", handle_evidence_artifact);
    routes.add(http::verb::get, "/api/sources/{id}/media", handle_source_media);
}

}  // namespace tavrinel
