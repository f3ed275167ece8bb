#include "integrations/runtime_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <string>

#include "app/app_state.hpp"
#include "integrations/child_process.hpp"
#include "integrations/integration_state.hpp"

namespace tavrinel {

namespace {

constexpr const char* kMediaTools[] = {"ffmpeg", "ffprobe", "pdftoppm", "tesseract"};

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

// The whole run; true exactly when the script ran and exited with status 0.
boost::asio::awaitable<bool> run_setup_script(const std::filesystem::path& bundle_root,
                                              const std::filesystem::path& data_dir) {
    const std::filesystem::path log_path = data_dir / kRuntimeSetupLog;
    Descriptor log;
    log.fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log.fd < 0) co_return false;
    Descriptor log_copy;
    log_copy.fd = ::fcntl(log.fd, F_DUPFD_CLOEXEC, 0);
    if (log_copy.fd < 0) co_return false;

    SpawnSpec spec;
    spec.argv = {(bundle_root / kRuntimeSetupScript).string()};
    spec.environment = environment_with({"TAVRINEL_DATA_DIR=" + data_dir.string(),
                                         std::string(kBundleRootEnv) + "=" + bundle_root.string()});
    // Both streams share one open file description, so they land in the log
    // in the order the script writes them.
    spec.redirections = {{log_copy.fd, STDOUT_FILENO}, {log.fd, STDERR_FILENO}};
    auto pid = spawn_program(spec);
    if (!pid.ok()) co_return false;
    auto status = co_await async_wait_for_exit(*pid);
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
    boost::asio::co_spawn(app->executor, run_runtime_setup(std::move(bundle_root), app->integrations),
                          boost::asio::detached);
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
