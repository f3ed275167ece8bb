#include "worker/worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/json_parse.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"

namespace tavrinel {
namespace asio = boost::asio;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    return Json::parse(compact(Json(bytes))).get<std::string>();
}

Error io_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
    return Error(ec.message());
}

// Reads through the first "\n" (or to the end of the stream), keeping any bytes
// beyond it in the process's buffer. Returns nullopt when the stream ended first.
asio::awaitable<Result<std::optional<std::string>>> read_reply_line(WorkerProcess& process) {
    std::string& buffer = process.pending();
    std::size_t scanned = 0;
    std::size_t line_end = 0;
    for (;;) {
        auto newline = buffer.find('\n', scanned);
        if (newline != std::string::npos) {
            line_end = newline + 1;
            break;
        }
        scanned = buffer.size();
        const std::size_t old_size = buffer.size();
        buffer.resize(old_size + WorkerProcess::kReadChunk);
        auto [ec, got] = co_await process.output().async_read_some(
            asio::buffer(buffer.data() + old_size, WorkerProcess::kReadChunk), kAsTuple);
        buffer.resize(old_size + got);
        if (ec == asio::error::eof) {
            if (buffer.empty()) co_return std::optional<std::string>();
            line_end = buffer.size();
            break;
        }
        if (ec) co_return io_error(ec);
    }
    std::string line = buffer.substr(0, line_end);
    buffer.erase(0, line_end);
    co_return std::optional<std::string>(std::move(line));
}

}  // namespace

asio::awaitable<Result<Json>> worker_exchange(WorkerProcess& process, const Json& request) {
    // Compact JSON escapes control characters, so the line holds no raw line break.
    std::string line = compact(request);
    line.push_back('\n');
    auto [write_ec, written] = co_await asio::async_write(process.input(), asio::buffer(line), kAsTuple);
    if (write_ec) co_return io_error(write_ec);

    TVL_CO_TRY(auto reply, co_await read_reply_line(process));
    if (!reply) co_return Error(kWorkerExited);
    process.mark_answered();
    if (!is_valid_utf8(*reply)) co_return Error(kWorkerNotUtf8);

    Result<Json> parsed = parse_json(*reply);
    if (!parsed.ok()) co_return Error(kWorkerInvalidResponse, {parsed.error().message()});
    Json value = std::move(parsed).value();
    if (value.is_object()) {
        auto ok = value.find("ok");
        if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
            auto result = value.find("result");
            co_return result == value.end() ? Json(nullptr) : Json(std::move(*result));
        }
        auto error = value.find("error");
        if (error != value.end() && error->is_string()) co_return Error(error->get<std::string>());
    }
    co_return Error(kWorkerFailed);
}

Worker::Worker(std::string python, const std::filesystem::path& script,
               std::chrono::steady_clock::duration timeout)
    : python_(std::move(python)), script_(lossy_utf8(script.native())), timeout_(timeout) {}

void warn_if_worker_missing(const std::string& python, const std::filesystem::path& script) {
    if (!find_program(python)) {
        log_warn("tavrinel::worker", "Python program not found (set --python or TAVRINEL_PYTHON)", {{"program", python}});
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(script, ec)) {
        log_warn("tavrinel::worker", "Worker script not found (set --worker or TAVRINEL_WORKER)",
                 {{"path", lossy_utf8(script.native())}});
    }
}

asio::awaitable<void> Worker::log_exit_before_first_answer(WorkerProcess& process) const {
    // Such a worker has closed its output or input: it is ending or has ended.
    std::optional<WorkerProcess::Ending> ending = co_await process.ending(kExitReportWait);
    if (!ending) co_return;
    std::string last_line = co_await process.standard_error().last_line(kExitReportWait);
    LogFields fields = {{"worker", script_}, {ending->signalled ? "signal" : "status", std::to_string(ending->number)}};
    if (!last_line.empty()) fields.emplace_back("stderr", std::move(last_line));
    log_warn("tavrinel::worker", "Local model worker exited before its first answer", std::move(fields));
}

std::optional<pid_t> Worker::process_id() const {
    pid_t pid = pid_.load();
    if (pid == 0) return std::nullopt;
    return pid;
}

asio::awaitable<Result<Json>> Worker::call(Json request) {
    using namespace asio::experimental::awaitable_operators;
    // Waiting for the slot is not part of the time-out.
    auto guard = co_await lock_.lock();

    // Declared after the guard, so it runs before the lock is released: unless
    // the exchange completed cleanly (a failure, the time-out, or a caller that
    // abandoned the call while it ran), the process goes and nobody can read a
    // reply meant for someone else.
    struct DiscardUnlessKept {
        Worker& worker;
        bool keep = false;
        ~DiscardUnlessKept() {
            if (keep) return;
            worker.process_.reset();
            worker.pid_ = 0;
        }
    } discard{*this};

    auto executor = co_await asio::this_coro::executor;
    if (!process_) {
        auto started = WorkerProcess::start(executor, python_, {"-u", script_},
                                            {{"HF_HUB_OFFLINE", "1"}, {"TOKENIZERS_PARALLELISM", "false"}});
        if (!started) co_return started.error().context(kWorkerStartFailed);
        process_ = std::move(*started);
        pid_ = process_->pid();
    }

    asio::steady_timer deadline(executor, timeout_);
    auto outcome = co_await (worker_exchange(*process_, request) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return Error(kWorkerTimedOut);
    Result<Json> result = std::get<0>(std::move(outcome));
    discard.keep = result.ok();
    // The call's message stays the protocol's; the log says why the worker went.
    if (!result.ok() && !process_->answered()) co_await log_exit_before_first_answer(*process_);
    co_return result;
}

}  // namespace tavrinel
