#include "main/run_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app_state.hpp"
#include "app/file_ops.hpp"
#include "app/search.hpp"
#include "common/log.hpp"
#include "common/uuid_parse.hpp"
#include "http/listener.hpp"
#include "integrations/relay.hpp"
#include "main/args.hpp"
#include "main/runtime.hpp"
#include "main/startup_line.hpp"
#include "mcp/stdio_server.hpp"
#include "routes/routes.hpp"
#include "store/store.hpp"
#include "worker/worker.hpp"

namespace tavrinel {

namespace {

Result<std::filesystem::path> current_directory() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Error::os(ec.value());
    return cwd;
}

// Binds one listener; a failure is logged first with the listener, its address
// and the option that moves it, since the system's message that ends start-up
// names none of them.
Result<std::unique_ptr<Listener>> bind_listener(boost::asio::io_context& io, std::string_view name,
                                                std::uint16_t port, std::string_view option) {
    Result<std::unique_ptr<Listener>> bound = Listener::bind(io, port);
    if (!bound.ok()) {
        std::string message = "Cannot bind the ";
        message.append(name).append(" listener to 127.0.0.1:").append(std::to_string(port));
        message.append("; choose another port with ").append(option);
        log_event(LogLevel::Error, "tavrinel", message);
    }
    return bound;
}

}  // namespace

Result<std::filesystem::path> make_absolute_lexically(const std::filesystem::path& path) {
    if (path.empty()) return Error("cannot make an empty path absolute");
    std::filesystem::path joined;
    if (path.is_absolute()) {
        joined = path;
    } else {
        TVL_TRY(joined, current_directory());
        joined /= path;
    }
    // Drop "." components and repeated separators; keep "..", links and a
    // trailing separator as written.
    const std::string& text = joined.native();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '/') {
            if (out.empty() || out.back() != '/') out.push_back('/');
            ++i;
            continue;
        }
        std::size_t end = text.find('/', i);
        if (end == std::string::npos) end = text.size();
        std::string_view component(text.data() + i, end - i);
        if (component != ".") out.append(component);
        i = end;
    }
    return std::filesystem::path(out);
}

Status recover_interrupted_ingestions(Store& store, const std::filesystem::path& data_dir) {
    TVL_TRY(std::vector<std::string> failed, store.fail_interrupted_jobs());
    for (const std::string& id : failed) {
        // Folders are named by the stored ids, which are canonical UUIDs; anything
        // else names no source folder and must not reach the file system as a path.
        Result<std::string> canonical = parse_uuid(id);
        if (!canonical.ok() || *canonical != id) continue;
        remove_folder_quietly(data_dir / "sources" / id);
    }
    return {};
}

boost::asio::awaitable<Status> run_service(Runtime& runtime) {
    init_logging();
    const Args args = Args::parse(runtime.arguments);
    // Standard output carries the MCP messages alone, and a warning can come at any time.
    if (args.stdio) set_log_writer(write_standard_error, colour_wanted(std::getenv("NO_COLOR")));

    // Ports first: an engine that cannot get them leaves the data directory alone.
    std::unique_ptr<Listener> ui_listener;
    std::unique_ptr<Listener> mcp_listener;
    if (!args.stdio) {
        TVL_CO_TRY(ui_listener, bind_listener(runtime.io, "UI", args.ui_port, "--ui-port"));
        // A failed MCP bind drops (closes) the UI listener on the way out.
        TVL_CO_TRY(mcp_listener, bind_listener(runtime.io, "MCP", args.mcp_port, "--mcp-port"));
        if (args.test_write_timeout) {
            ui_listener->set_write_timeout(*args.test_write_timeout);
            mcp_listener->set_write_timeout(*args.test_write_timeout);
        }
    }

    TVL_CO_TRY(std::filesystem::path data_dir, make_absolute_lexically(args.data_dir));
    TVL_CO_TRY(std::filesystem::path worker, make_absolute_lexically(args.worker));
    warn_if_worker_missing(args.python, worker);

    AppStateOptions options;
    options.data_dir = data_dir;
    options.python = args.python;
    options.worker = worker;
    options.ui_port = ui_listener ? ui_listener->port() : args.ui_port;
    options.mcp_port = mcp_listener ? mcp_listener->port() : args.mcp_port;
    options.executor = runtime.io.get_executor();
    options.blocking = &runtime.blocking;
    options.store_threads = &runtime.store_threads;
    TVL_CO_TRY(std::shared_ptr<AppState> state, open_app_state(std::move(options)));

    if (args.stdio) {
        Status served = co_await serve_stdio(state);
        // The process ends now: a search copy still being read is not wanted.
        state->store->stop_search_copy_build();
        co_return served;
    }

    TVL_CO_TRY_VOID(recover_interrupted_ingestions(*state->store, state->data_dir));
    {
        std::error_code ignored;
        std::filesystem::remove_all(state->data_dir / "incoming", ignored);
    }
    spawn_cloud_relay(state);

    std::shared_ptr<const Router> ui_router = build_ui_router(state);
    std::shared_ptr<const Router> mcp_router = build_mcp_router(state);
    log_startup_line(state->ui_port, state->mcp_port);
    start_search_copy(state);
    co_return co_await serve_both(*ui_listener, ui_router, *mcp_listener, mcp_router, state->blocking);
}

}  // namespace tavrinel
