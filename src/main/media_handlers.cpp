// The two byte routes: an evidence item's extracted media file, whole, and a
// source's stored file in byte ranges of at most 32 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Exactly `length` bytes from `offset`; a file that ends first fails with "early eof".
Result<std::string> read_slice(const OpenFile& file, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error("early eof");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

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

    std::shared_ptr<OpenFile> file = opened->file;
    auto read_job = [file, start = slice.start, length = slice.length()] { return read_slice(*file, start, length); };
    Result<std::string> bytes = co_await run_blocking(blocking, std::move(read_job));
    if (!bytes.ok()) co_return framed(error_response(bytes.error()));

    HttpResponse response = bytes_response(
        slice.partial_content(size) ? http::status::partial_content : http::status::ok,
        media_content_type(stored), std::move(bytes).value());
    response.set(http::field::accept_ranges, "bytes");
    response.set(http::field::content_range, "bytes " + std::to_string(slice.start) + "-" +
                                                 std::to_string(slice.end) + "/" + std::to_string(size));
    co_return framed(std::move(response));
}

}  // namespace tavrinel
