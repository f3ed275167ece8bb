// The runtime set-up run (the bundle's set-up script, started in the background
// with its output appended to runtime-setup.log, which keeps only its last few
// MiB) and the media-tool report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

struct AppState;
struct IntegrationState;

inline constexpr const char* kRuntimeSetupUnavailable =
    "Runtime setup is provided by the bundled macOS app. In a checkout, run scripts/setup.sh and "
    "scripts/download-models.sh.";
inline constexpr const char* kRuntimeSetupLog = "runtime-setup.log";
inline constexpr const char* kRuntimeSetupScript = "scripts/setup-runtime.sh";
inline constexpr const char* kBundleRootEnv = "TAVRINEL_BUNDLE_ROOT";

// The complete status values the set-up moves through.
Json runtime_status_idle();
Json runtime_status_installing();
Json runtime_status_ready();
Json runtime_status_failed();

// True when a regular file `name` (links followed) lies in a directory of PATH,
// read afresh on each call; empty PATH pieces are skipped.
bool find_on_path(std::string_view name);

// The bundle root from the environment. Unset, empty or relative all count as
// no bundle, so the set-up never runs a script found relative to the working
// directory.
std::optional<std::filesystem::path> bundle_root_from_env();

// GET /api/runtime/status: {"note", "setup", "tools"}.
boost::asio::awaitable<Json> runtime_status_report(std::shared_ptr<AppState> app);

// POST /api/runtime/setup: the running status, or {"running": true,
// "status": "installing"} after starting the set-up task.
boost::asio::awaitable<Result<Json>> start_runtime_setup(std::shared_ptr<AppState> app);

// The background run; it reports only through the runtime status.
boost::asio::awaitable<void> run_runtime_setup(std::filesystem::path bundle_root,
                                               std::shared_ptr<IntegrationState> state);

}  // namespace tavrinel
