/*
 * Prepares the data directory and builds the shared application state from it. open_app_state
 * creates the directory with a sources subfolder, limits it to its owner, reads or creates the
 * connection token, opens the SQLite store, resolves the directory's real path and builds the
 * query worker and both worker pools from the options. Each failed step returns an error naming
 * the step and the path. The directory must exist before the token file is written and before
 * realpath runs.
 */
#include "app/app_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "common/file_read.hpp"
#include "common/unicode.hpp"
#include "common/uuid.hpp"
#include "integrations/integration_state.hpp"
#include "store/store.hpp"
#include "worker/worker.hpp"
#include "worker/worker_pool.hpp"

namespace tavrinel {

namespace {

constexpr const char* kTokenFile = "connection-token";
// Applies after trimming, to read and to newly made tokens alike.
constexpr std::size_t kMinTokenBytes = 32;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Retries only when a signal interrupts the call; any other errno becomes the returned error.
Status chmod_retrying(const std::filesystem::path& path, mode_t mode) {
    while (::chmod(path.c_str(), mode) != 0) {
        if (errno != EINTR) return Error::last_os();
    }
    return {};
}

// Creates the token file; never follows a link and never reuses a file that
// appeared meanwhile, so the token cannot be written anywhere but here.
Status write_new_token(const std::filesystem::path& path, const std::string& token) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::last_os();
    std::string_view rest = token;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Error error = Error::last_os();
            ::close(fd);
            return error;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sets 0600 explicitly, because the mode given to open is reduced by the process umask.
    while (::fchmod(fd, 0600) != 0) {
        if (errno != EINTR) {
            Error error = Error::last_os();
            ::close(fd);
            return error;
        }
    }
    // An EINTR from close counts as success; the descriptor is not closed again.
    if (::close(fd) != 0 && errno != EINTR) return Error::last_os();
    return {};
}

// A failed step of preparing the data directory names what was being done and
// to which path; the system's own message stays as its cause.
Error failed_step(const Error& cause, std::string_view step, const std::filesystem::path& path,
                  std::string_view rest = {}) {
    // Example: step "set the mode of the data directory", path /d and rest " to 0700" give "Cannot
    // set the mode of the data directory /d to 0700".
    std::string outer = "Cannot ";
    outer.append(step).append(" ").append(path.string()).append(rest);
    return cause.context(std::move(outer));
}

// Allows only tab and the printable ASCII range 0x20 to 0x7E; any control or non-ASCII byte
// rejects the token.
bool fits_in_header(std::string_view token) {
    for (unsigned char c : token) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

Result<std::string> read_or_create_token(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kTokenFile;
    std::string token;
    struct stat info {};
    // Any failure of stat, not only a missing file, leads to creating a token, and O_EXCL then
    // refuses a file that does exist.
    if (::stat(path.c_str(), &info) == 0) {
        Result<std::string> text = read_file(path);
        if (!text.ok()) return failed_step(text.error(), "read the connection token file", path);
        if (!is_valid_utf8(*text)) return failed_step(Error(kNotUtf8), "read the connection token file", path);
        token = std::string(trim_white_space(*text));
    } else {
        token = Uuid::new_v4().simple() + Uuid::new_v4().simple();
        if (Status written = write_new_token(path, token); !written.ok()) {
            return failed_step(written.error(), "write the connection token file", path);
        }
    }
    // A file holding only white space trims to empty and fails here with kInvalidConnectionToken,
    // not with a path-specific error.
    if (token.size() < kMinTokenBytes || !fits_in_header(token)) return Error(kInvalidConnectionToken);
    return token;
}

Result<std::shared_ptr<AppState>> open_app_state(AppStateOptions options) {
    const std::filesystem::path& data_dir = options.data_dir;
    std::error_code ec;
    std::filesystem::create_directories(data_dir / "sources", ec);
    if (ec) return failed_step(Error::os(ec.value()), "create the data directory", data_dir);
    // Runs on every open, so an existing directory with a wider mode is narrowed to owner-only.
    if (Status restricted = chmod_retrying(data_dir, 0700); !restricted.ok()) {
        return failed_step(restricted.error(), "set the mode of the data directory", data_dir, " to 0700");
    }
    TVL_TRY(std::string token, read_or_create_token(data_dir));
    const std::filesystem::path database = data_dir / "tavrinel.sqlite";
    Result<std::shared_ptr<Store>> opened = Store::open(database);
    if (!opened.ok()) return failed_step(opened.error(), "open the database", database);
    std::shared_ptr<Store> store = std::move(opened).value();

    // The counts come from environment variables, with 2 and 1 passed as the fallbacks.
    const std::size_t light = worker_count_from_env("TAVRINEL_LIGHT_WORKERS", 2);
    const std::size_t heavy = worker_count_from_env("TAVRINEL_HEAVY_WORKERS", 1);

    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    // Resolved once, for the scope checks; the directory exists by now.
    char resolved[PATH_MAX];
    // realpath follows symbolic links, so data_dir_resolved holds the canonical path rather than
    // the path as given.
    if (::realpath(data_dir.c_str(), resolved) == nullptr) {
        return failed_step(Error::last_os(), "resolve the data directory", data_dir);
    }
    state->data_dir_resolved = resolved;
    state->store = std::move(store);
    // The query worker stands apart from the two pools; all three use the same interpreter and
    // worker script from the options.
    state->query_worker = std::make_shared<Worker>(options.python, options.worker);
    state->token = std::move(token);
    state->light_pool = std::make_shared<WorkerPool>(light, options.python, options.worker);
    state->heavy_pool = std::make_shared<WorkerPool>(heavy, options.python, options.worker);
    state->integrations = IntegrationState::create(data_dir);
    state->ui_port = options.ui_port;
    state->mcp_port = options.mcp_port;
    state->executor = options.executor;
    state->blocking = options.blocking;
    state->store_threads = options.store_threads;
    return state;
}

}  // namespace tavrinel
