#include "integrations/runtime_setup.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "integrations/child_process.hpp"
#include "integrations/integration_state.hpp"
#include "integrations/setup_log.hpp"

namespace tavrinel {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kMediaTools[] = {"ffmpeg", "ffprobe", "pdftoppm", "tesseract"};
constexpr std::size_t kOutputChunk = 64 * 1024;

// Closes a descriptor when the run ends, whatever the outcome.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

boost::asio::awaitable<void> replace_runtime_status(IntegrationState& state, Json value) {
    auto guard = co_await state.runtime_status.mutex.lock();
    state.runtime_status.value = std::move(value);
}

// Copies what the script writes into the log until the pipe ends or the
// script has exited. A log that cannot take more is given up on, but the pipe
// is still read, so the script never blocks on it.
boost::asio::awaitable<void> copy_output(asio::posix::stream_descriptor& output, std::optional<SetupLog>& log,
                                         const bool& exited) {
    std::vector<char> buffer(kOutputChunk);
    // Checked before every read: while bytes wait, a read completes at once
    // without ever pending, so cancelling it alone would not stop the copy.
    while (!exited) {
        auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0 && log && !log->append(std::string_view(buffer.data(), n)).ok()) log.reset();
        if (ec) co_return;
    }
}

// The script's wait status once it has exited; then the copy stops, since a
// child the script left behind may hold the pipe open, and write to it, for ever.
boost::asio::awaitable<Result<int>> wait_then_stop_copy(pid_t pid, asio::posix::stream_descriptor& output,
                                                        bool& exited) {
    Result<int> status = co_await async_wait_for_exit(pid);
    exited = true;
    boost::system::error_code ignored;
    output.cancel(ignored);
    co_return status;
}

// What the pipe holds once the script has exited: all it wrote, since a write
// to a pipe is complete once it returns. Only that much is read: a child left
// behind may go on writing faster than the log takes it.
void copy_rest(asio::posix::stream_descriptor& output, std::optional<SetupLog>& log) {
    int waiting = 0;
    if (::ioctl(output.native_handle(), FIONREAD, &waiting) != 0 || waiting <= 0) return;
    std::vector<char> buffer(kOutputChunk);
    std::size_t left = static_cast<std::size_t>(waiting);
    boost::system::error_code ec;
    output.non_blocking(true, ec);
    while (!ec && left > 0) {
        const std::size_t n = output.read_some(asio::buffer(buffer.data(), std::min(left, buffer.size())), ec);
        if (n > 0 && log && !log->append(std::string_view(buffer.data(), n)).ok()) log.reset();
        left -= std::min(left, n);
    }
}

// The whole run; true exactly when the script ran and exited with status 0.
boost::asio::awaitable<bool> run_setup_script(const std::filesystem::path& bundle_root,
                                              const std::filesystem::path& data_dir) {
    auto opened = SetupLog::open(data_dir / kRuntimeSetupLog);
    if (!opened.ok()) co_return false;
    std::optional<SetupLog> log(std::move(opened).value());
    // Both streams go into one pipe, so they reach the log in the order the
    // script writes them; the engine copies them over and keeps the log bounded.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) co_return false;
    asio::posix::stream_descriptor output(co_await asio::this_coro::executor, ends[0]);
    Descriptor input{ends[1]};

    SpawnSpec spec;
    spec.argv = {(bundle_root / kRuntimeSetupScript).string()};
    spec.environment = environment_with({"TAVRINEL_DATA_DIR=" + data_dir.string(),
                                         std::string(kBundleRootEnv) + "=" + bundle_root.string()});
    spec.redirections = {{input.fd, STDOUT_FILENO}, {input.fd, STDERR_FILENO}};
    auto pid = spawn_program(spec);
    // Only the script holds the writing end now: the pipe ends when it does.
    ::close(std::exchange(input.fd, -1));
    if (!pid.ok()) co_return false;

    bool exited = false;
    auto copy = copy_output(output, log, exited);
    auto wait = wait_then_stop_copy(*pid, output, exited);
    auto both = std::move(copy) && std::move(wait);
    Result<int> status = co_await std::move(both);
    copy_rest(output, log);
    co_return status.ok() && exited_successfully(*status);
}

}  // namespace

Json runtime_status_idle() { return Json{{"running", false}, {"status", "idle"}}; }

Json runtime_status_installing() {
    return Json{{"note", "Downloading the local Python runtime and model. This may take several minutes."},
                {"running", true},
                {"status", "installing"}};
}

Json runtime_status_ready() {
    return Json{{"note", "Local runtime and model installed. You can import files."},
                {"running", false},
                {"status", "ready"}};
}

Json runtime_status_failed() {
    return Json{{"note",
                 "Setup could not finish. Check your connection and runtime-setup.log in the app data directory, "
                 "then retry."},
                {"running", false},
                {"status", "failed"}};
}

bool find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        if (!piece.empty()) {
            const std::string candidate = std::string(piece) + "/" + std::string(name);
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
        }
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::filesystem::path> bundle_root_from_env() {
    const char* value = std::getenv(kBundleRootEnv);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path root(value);
    if (!root.is_absolute()) return std::nullopt;
    return root;
}

boost::asio::awaitable<Json> runtime_status_report(std::shared_ptr<AppState> app) {
    Json setup;
    {
        auto& slot = app->integrations->runtime_status;
        auto guard = co_await slot.mutex.lock();
        setup = slot.value;
    }
    Json tools = Json::object();
    for (const char* tool : kMediaTools) tools[tool] = find_on_path(tool);
    co_return Json{{"note",
                    "The local model/runtime may require a multi-gigabyte first download. Media tools are installed "
                    "separately."},
                   {"setup", std::move(setup)},
                   {"tools", std::move(tools)}};
}

boost::asio::awaitable<Result<Json>> start_runtime_setup(std::shared_ptr<AppState> app) {
    std::filesystem::path bundle_root;
    {
        auto& slot = app->integrations->runtime_status;
        auto guard = co_await slot.mutex.lock();
        // Testing `running` and installing the new status under one hold of the
        // lock is what keeps two overlapping requests to one run.
        const auto running = slot.value.find("running");
        if (running != slot.value.end() && running->is_boolean() && running->get<bool>()) co_return slot.value;
        auto root = bundle_root_from_env();
        if (!root) co_return Error(kRuntimeSetupUnavailable);
        bundle_root = std::move(*root);
        slot.value = runtime_status_installing();
    }
    // On a strand: the copy of the script's output and the wait for its exit
    // share the pipe.
    boost::asio::co_spawn(boost::asio::make_strand(app->executor),
                          run_runtime_setup(std::move(bundle_root), app->integrations), boost::asio::detached);
    co_return Json{{"running", true}, {"status", "installing"}};
}

boost::asio::awaitable<void> run_runtime_setup(std::filesystem::path bundle_root,
                                               std::shared_ptr<IntegrationState> state) {
    const bool ready = co_await run_setup_script(bundle_root, state->data_dir);
    // Built before the co_await: GCC 12 destroys temporaries of a conditional
    // inside a co_await expression too early.
    Json outcome = ready ? runtime_status_ready() : runtime_status_failed();
    co_await replace_runtime_status(*state, std::move(outcome));
}

}  // namespace tavrinel
