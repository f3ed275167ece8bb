#include "app/artifacts.hpp"

#include "app/file_ops.hpp"
#include "app/scope.hpp"
#include "common/blocking.hpp"

namespace tavrinel {

namespace fs = std::filesystem;

boost::asio::awaitable<Result<std::string>> read_media_artifact(std::shared_ptr<AppState> app, EvidenceRow row) {
    if (!row.artifact) co_return Error("This evidence has no media artifact");
    fs::path artifact = *row.artifact;
    // Each job is named first: see run_blocking on GCC 12 and temporaries in co_await.
    auto resolve = [artifact] { return canonical_path(artifact); };
    TVL_CO_TRY(fs::path resolved, co_await run_blocking(*app->blocking, std::move(resolve)));
    if (!path_within(resolved, scope_root(*app) / "sources")) co_return Error("Invalid artifact scope");
    auto measure = [resolved] { return file_size_of(resolved); };
    TVL_CO_TRY(std::uint64_t size, co_await run_blocking(*app->blocking, std::move(measure)));
    // The size is checked before anything is read, so an oversized file is never loaded.
    if (size > kArtifactDeliveryLimit) co_return Error("Evidence exceeds delivery limit");
    auto read = [resolved] { return read_whole_file(resolved, kArtifactDeliveryLimit); };
    auto content = co_await run_blocking(*app->blocking, std::move(read));
    // A file that grew past the limit after the size check is refused the same way.
    if (!content.ok() && content.error().message() == kFileTooLarge) co_return Error("Evidence exceeds delivery limit");
    co_return content;
}

}  // namespace tavrinel
