#include "app/ingestion.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/file_ops.hpp"
#include "app/scope.hpp"
#include "app/store_calls.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/typed_json.hpp"
#include "common/unicode.hpp"
#include "store/store.hpp"
#include "worker/worker.hpp"
#include "worker/worker_pool.hpp"

namespace tavrinel {

namespace fs = std::filesystem;

// How the worker's items are read: the seven fields in this order, `page`,
// `start`, `end` and `artifact` may be absent from an object but need their
// place (null) in an array.
template <>
struct JsonReadable<Extracted> {
    static Result<Extracted> read(const JsonCursor& at) {
        static const JsonRecord<Extracted> record = JsonRecord<Extracted>("Extracted")
                                                        .field("kind", &Extracted::kind)
                                                        .field("text", &Extracted::text)
                                                        .field("page", &Extracted::page)
                                                        .field("start", &Extracted::start)
                                                        .field("end", &Extracted::end)
                                                        .field("artifact", &Extracted::artifact)
                                                        .field("vector", &Extracted::vector);
        return record.read(at);
    }
};

namespace {

Json member_or_null(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? Json(nullptr) : *found;
}

Result<std::string> path_text(const fs::path& path) {
    const std::string& text = path.native();
    if (!is_valid_utf8(text)) return Error("path contains invalid UTF-8 characters");
    return text;
}

// The folder the artifacts must lie in, anchored at the data directory as
// resolved at start (the job's folder is given under the lexical one).
fs::path artifact_scope(const IngestionJob& job) {
    fs::path relative = job.directory.lexically_relative(job.app->data_dir);
    if (relative.empty() || *relative.begin() == "..") return job.directory;
    return scope_root(*job.app) / relative;
}

boost::asio::awaitable<Status> ingest(IngestionJob& job) {
    AppState& app = *job.app;
    WorkerPool& pool = job.heavy ? *app.heavy_pool : *app.light_pool;

    // The request is built before any waiting.
    TVL_CO_TRY(std::string path, path_text(job.path));
    TVL_CO_TRY(std::string directory, path_text(job.directory / "evidence"));
    Json request = {{"method", "extract"}, {"path", path}, {"directory", directory}, {"title", job.title}};

    // The job stays "queued" while it waits for its pool.
    auto permit = co_await pool.acquire();
    auto mark = [&store = *app.store, &job] { return store.mark_processing(job.source_id, job.job_id); };
    Status marked = co_await call_store(app, std::move(mark));
    if (!marked.ok()) {
        permit.release();
        co_return marked;
    }
    auto worker = co_await pool.take_idle();
    Result<Json> result = co_await worker->call(std::move(request));
    co_await pool.put_back(std::move(worker));
    // The next extraction of this pool may start while this one is checked and committed.
    permit.release();
    if (!result.ok()) co_return std::move(result).error();

    TVL_CO_TRY(std::vector<Extracted> items, collect_extracted(member_or_null(*result, "segments")));
    TVL_CO_TRY_VOID(check_artifacts(items, artifact_scope(job)));
    Json coverage = member_or_null(*result, "coverage");
    auto commit = [&store = *app.store, &job, &items, &coverage] {
        return store.commit_ingestion(job.source_id, job.job_id, std::move(items), std::move(coverage));
    };
    co_return co_await call_store(app, std::move(commit));
}

// Pauses between attempts to record a failure that the store refused (a
// full disk, another process holding the write lock past the busy time-out).
constexpr auto kFirstRecordingPause = std::chrono::milliseconds(250);
constexpr auto kLongestRecordingPause = std::chrono::seconds(30);

boost::asio::awaitable<Status> record_failed_status(AppState& app, const IngestionJob& job, const std::string& message) {
    auto record = [&store = *app.store, &job, &message] { return store.fail_job(job.source_id, job.job_id, message); };
    co_return co_await call_store(app, std::move(record));
}

// Left queued or processing, the source would read as work still to come
// until the next start. So the failure is tried again, with a pause that
// grows, for as long as the engine runs. A source that is gone meanwhile (or
// deleted, its job cancelled) leaves nothing to change, which succeeds.
boost::asio::awaitable<void> keep_recording(IngestionJob& job, const std::string& message, const Error& refusal) {
    log_warn("tavrinel::app", "Could not record the ingestion failure; retrying",
             {{"source", job.source_id}, {"error", refusal.message()}});
    // The pauses must not keep the application state alive.
    std::weak_ptr<AppState> weak = std::move(job.app);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    std::chrono::milliseconds pause = kFirstRecordingPause;
    while (true) {
        timer.expires_after(pause);
        boost::system::error_code ec;
        auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
        co_await timer.async_wait(token);
        std::shared_ptr<AppState> app = weak.lock();
        if (ec || !app) co_return;
        Status recorded = co_await record_failed_status(*app, job, message);
        if (recorded.ok()) {
            log_info("tavrinel::app", "Ingestion failure recorded", {{"source", job.source_id}});
            co_return;
        }
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRecordingPause);
    }
}

boost::asio::awaitable<void> record_failure(IngestionJob& job, const std::string& message) {
    log_warn("tavrinel::app", "Ingestion failed", {{"source", job.source_id}, {"error", message}});
    // A deleted source and a cancelled job keep their status.
    Status recorded = co_await record_failed_status(*job.app, job, message);
    fs::path directory = job.directory;
    // Named before the co_await: GCC 12 destroys lambda temporaries there twice.
    auto remove = [directory]() -> Status {
        remove_folder_quietly(directory);
        return {};
    };
    // First, since the space it frees may be what the store lacked.
    (void)co_await run_blocking(*job.app->blocking, std::move(remove));
    if (!recorded.ok()) co_await keep_recording(job, message, recorded.error());
}

}  // namespace

Result<std::vector<Extracted>> collect_extracted(const Json& segments) {
    return read_json<std::vector<Extracted>>(segments);
}

Status check_artifacts(const std::vector<Extracted>& items, const fs::path& folder) {
    for (const Extracted& item : items) {
        if (!item.artifact) continue;
        TVL_TRY(fs::path resolved, canonical_path(*item.artifact));
        if (!path_within(resolved, folder)) return Error(kInvalidArtifact);
    }
    return {};
}

boost::asio::awaitable<void> run_ingestion_job(IngestionJob job) {
    Status outcome = co_await ingest(job);
    // Only the outermost message is recorded, never the causes behind it.
    if (!outcome.ok()) co_await record_failure(job, outcome.error().message());
}

}  // namespace tavrinel
