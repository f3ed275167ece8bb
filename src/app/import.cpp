#include "app/import.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <utility>

#include "app/file_ops.hpp"
#include "app/ingestion.hpp"
#include "app/staged_file.hpp"
#include "app/store_calls.hpp"
#include "app/upload_writer.hpp"
#include "common/blocking.hpp"
#include "common/multipart.hpp"
#include "common/uuid.hpp"
#include "store/store.hpp"

namespace tavrinel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

struct KindEntry {
    std::string_view extension;
    std::string_view kind;
};

constexpr std::array<KindEntry, 24> kKinds{{
    {"md", "document"},   {"py", "document"},   {"rs", "document"},  {"txt", "document"},
    {"csv", "document"},  {"pdf", "document"},  {"log", "document"}, {"json", "document"},
    {"html", "document"}, {"docx", "document"}, {"png", "image"},    {"jpg", "image"},
    {"gif", "image"},     {"jpeg", "image"},    {"webp", "image"},   {"mp4", "video"},
    {"mov", "video"},     {"mkv", "video"},     {"webm", "video"},   {"wav", "audio"},
    {"mp3", "audio"},     {"m4a", "audio"},     {"ogg", "audio"},    {"flac", "audio"},
}};

// Data is handed to the blocking pool in batches of about this size, so that a
// large upload costs few hops between threads yet little memory.
constexpr std::size_t kWriteBatch = 1024 * 1024;

struct Received {
    std::string hash;
    std::uint64_t total = 0;
};

// The path as text for the store, invalid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const fs::path& path) {
    return Json::parse(compact(Json(path.native()))).get<std::string>();
}

// Removes the staged file when the import's frame ends without having handed
// it on or removed it: an exception thrown through the import, or the task
// destroyed while it waited. Ordinary outcomes remove it on the pool first and
// disarm this; the unlink here is a fallback that never waits on a disk.
class StagedFileCleanup {
public:
    explicit StagedFileCleanup(fs::path file) : file_(std::move(file)) {}
    ~StagedFileCleanup() {
        if (armed_) remove_file_quietly(file_);
    }
    StagedFileCleanup(const StagedFileCleanup&) = delete;
    StagedFileCleanup& operator=(const StagedFileCleanup&) = delete;
    void disarm() { armed_ = false; }

private:
    fs::path file_;
    bool armed_ = true;
};

asio::awaitable<void> remove_quietly(asio::thread_pool& pool, fs::path file) {
    // Jobs are named before the co_await: GCC 12 destroys lambda temporaries there twice.
    auto remove = [file]() -> Status {
        remove_file_quietly(file);
        return {};
    };
    (void)co_await run_blocking(pool, std::move(remove));
}

// Streams the field's data into `staged`, hashing it and counting its bytes.
// The staged file is the caller's to remove whatever the outcome.
asio::awaitable<Result<Received>> receive_field(asio::thread_pool& pool, MultipartReader& reader,
                                                const fs::path& staged) {
    auto create = [staged] { return StagedFile::create(staged); };
    TVL_CO_TRY(std::shared_ptr<StagedFile> file, co_await run_blocking(pool, std::move(create)));
    UploadWriter writer(pool, std::move(file), kWriteBatch);
    std::uint64_t total = 0;
    Status streamed;
    while (streamed.ok()) {
        auto chunk = co_await reader.read_chunk();
        if (!chunk.ok()) {
            streamed = std::move(chunk).error();
            break;
        }
        if (chunk->empty()) break;
        total += chunk->size();
        // Refused as soon as the running total passes the limit; this chunk is not written.
        if (total > kMaxUploadBytes) {
            streamed = Error(kFileSizeRefused);
            break;
        }
        streamed = co_await writer.append(*chunk);
    }
    if (!streamed.ok()) {
        // Nothing may still be writing once the caller removes the file.
        co_await writer.settle();
        co_return std::move(streamed).error();
    }
    TVL_CO_TRY(std::string hash, co_await writer.finish());
    co_return Received{std::move(hash), total};
}

// Everything after the file is staged: the checks in their order, the move,
// the records and the start of the ingestion. `moved` tells whether the staged
// file became the source's stored file.
asio::awaitable<Result<Json>> accept_staged(const std::shared_ptr<AppState>& app, const fs::path& staged,
                                            const std::string& title, const Received& received, bool& moved) {
    if (received.total == 0) co_return Error(kFileSizeRefused);
    std::optional<std::string> extension = file_extension(title);
    std::optional<std::string_view> kind = extension ? source_kind_for_extension(*extension) : std::nullopt;
    if (!kind) co_return Error(kUnsupportedFileType);

    Store& store = *app->store;
    auto same_content = [&store, &received] { return store.find_source_by_hash(received.hash); };
    TVL_CO_TRY(std::optional<std::string> existing, co_await call_store(*app, std::move(same_content)));
    if (existing) co_return Json{{"duplicate", true}, {"source_id", *existing}};
    auto count_pending = [&store] { return store.pending_job_count(); };
    TVL_CO_TRY(std::int64_t pending, co_await call_store(*app, std::move(count_pending)));
    if (pending >= kMaxPendingJobs) co_return Error(kTooManyPending);

    std::string source_id = new_id();
    std::string job_id = new_id();
    fs::path folder = app->data_dir / "sources" / source_id;
    fs::path stored = folder / ("source." + *extension);
    asio::thread_pool& pool = *app->blocking;
    auto make_folder = [folder] { return create_folders(folder); };
    TVL_CO_TRY_VOID(co_await run_blocking(pool, std::move(make_folder)));
    auto move = [staged, stored] { return rename_path(staged, stored); };
    TVL_CO_TRY_VOID(co_await run_blocking(pool, std::move(move)));
    moved = true;

    auto enqueue = [&] {
        return store.enqueue_source(source_id, title, received.hash, lossy_path_text(stored), std::string(*kind),
                                    job_id);
    };
    Status recorded = co_await call_store(*app, std::move(enqueue));
    if (!recorded.ok()) {
        // No row points at the moved file: do not leave an invisible copy behind.
        auto remove = [folder]() -> Status {
            remove_folder_quietly(folder);
            return {};
        };
        (void)co_await run_blocking(pool, std::move(remove));
        co_return std::move(recorded).error();
    }

    bool heavy = *kind == "video" || received.total > kHeavyThresholdBytes;
    IngestionJob job{stored, folder, title, source_id, job_id, app, heavy};
    asio::co_spawn(app->executor, run_ingestion_job(std::move(job)), asio::detached);
    co_return Json{{"duplicate", false}, {"job_id", job_id}, {"source_id", source_id}, {"status", "queued"}};
}

}  // namespace

std::optional<std::string> file_extension(std::string_view title) {
    std::string_view name = title.substr(title.rfind('/') + 1);
    if (name == "." || name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::optional<std::string_view> source_kind_for_extension(std::string_view extension) {
    for (const KindEntry& entry : kKinds)
        if (entry.extension == extension) return entry.kind;
    return std::nullopt;
}

asio::awaitable<Result<Json>> import_upload(std::shared_ptr<AppState> app, BodyStream& body, std::string boundary) {
    MultipartReader reader(body, std::move(boundary));
    TVL_CO_TRY(std::optional<MultipartField> field, co_await reader.next_field());
    if (!field) co_return Error(kChooseFile);
    std::string title = field->file_name.value_or("untitled.txt");

    asio::thread_pool& pool = *app->blocking;
    fs::path incoming = app->data_dir / "incoming";
    auto make_incoming = [incoming] { return create_folders(incoming); };
    TVL_CO_TRY_VOID(co_await run_blocking(pool, std::move(make_incoming)));
    fs::path staged = incoming / new_id();
    StagedFileCleanup cleanup(staged);

    Result<Received> received = co_await receive_field(pool, reader, staged);
    if (!received.ok()) {
        co_await remove_quietly(pool, staged);
        cleanup.disarm();
        co_return std::move(received).error();
    }
    bool moved = false;
    Result<Json> answer = co_await accept_staged(app, staged, title, *received, moved);
    // A refusal or a duplicate leaves nothing of the upload in `incoming`.
    if (!moved) co_await remove_quietly(pool, staged);
    cleanup.disarm();
    co_return answer;
}

}  // namespace tavrinel
