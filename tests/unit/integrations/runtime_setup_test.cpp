/*
 * Exercises the code that finds a bundle's runtime set-up script and runs it. find_on_path and
 * bundle_root_from_env are checked with PATH and TAVRINEL_BUNDLE_ROOT set through ScopedEnv, which
 * puts the old values back after each case. run_setup drives run_runtime_setup to completion on a
 * fresh IntegrationState, and the test then inspects the final runtime status and the
 * runtime-setup.log in the data directory. start_runtime_setup goes through an AppState whose
 * executor is the test's io_context, so the detached set-up it launches also finishes inside the
 * same run_task call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "integrations/integration_state.hpp"
#include "integrations/runtime_setup.hpp"
#include "test_support.hpp"

namespace tavrinel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Places scripts/setup-runtime.sh under the bundle with a shebang and makes it executable (0755)
// so the set-up can launch it; each call overwrites the script left by the previous one.
void write_script(const std::filesystem::path& bundle, const std::string& body) {
    const auto path = bundle / "scripts" / "setup-runtime.sh";
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

TEST(FindOnPath, PathVariants) {
    TempDir dir;
    write_text(dir.path / "bin" / "ffmpeg", "");  // not executable: still counts
    std::filesystem::create_directories(dir.path / "dirs" / "ffmpeg");
    write_text(dir.path / "target" / "real-tool", "");
    std::filesystem::create_directories(dir.path / "links");
    std::filesystem::create_symlink(dir.path / "target" / "real-tool", dir.path / "links" / "ffmpeg");
    std::filesystem::create_symlink(dir.path / "nowhere", dir.path / "links" / "dangling");

    const std::string bin = (dir.path / "bin").string();
    const std::string dirs = (dir.path / "dirs").string();
    const std::string links = (dir.path / "links").string();
    struct Case {
        const char* name;
        std::optional<std::string> path;
        const char* tool;
        bool found;
    };
    // Under PATH, a regular file or a link resolving to one counts as found, while a directory or
    // a dangling link does not. Empty pieces do not stop the search, and a later piece can still
    // supply the tool after an earlier one misses.
    const Case cases[] = {
        {"PATH unset", std::nullopt, "ffmpeg", false},
        {"empty PATH", "", "ffmpeg", false},
        {"empty pieces skipped", "::" + bin + ":", "ffmpeg", true},
        {"a directory does not count", dirs, "ffmpeg", false},
        {"directory first, file later", dirs + ":" + bin, "ffmpeg", true},
        {"link to a regular file", links, "ffmpeg", true},
        {"dangling link", links, "dangling", false},
        {"absent name", bin, "tesseract", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv path("PATH", c.path);
        EXPECT_EQ(find_on_path(c.tool), c.found);
    }
}

// A relative PATH piece is resolved against the current directory. The test therefore switches
// into the temporary folder, and the inner block restores PATH before the working directory is
// restored.
TEST(FindOnPath, RelativePieceIsTakenFromTheWorkingDirectory) {
    TempDir dir;
    write_text(dir.path / "tools" / "pdftoppm", "");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    {
        ScopedEnv path("PATH", "tools");
        EXPECT_TRUE(find_on_path("pdftoppm"));
    }
    std::filesystem::current_path(old);
}

TEST(BundleRoot, UnsetEmptyAndRelativeAllCountAsNoBundle) {
    // Only an absolute path is accepted, and it comes back unchanged; "." and other relative paths
    // count as no bundle, just like unset or empty.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false}, {"relative/bundle", false}, {".", false}, {"/Applications/T.app", true}};
    for (const auto& [value, accepted] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        ScopedEnv root("TAVRINEL_BUNDLE_ROOT", value);
        auto found = bundle_root_from_env();
        EXPECT_EQ(found.has_value(), accepted);
        if (accepted) {
            EXPECT_EQ(found->string(), *value);
        }
    }
}

// Runs the set-up against a bundle and returns the final status.
Json run_setup(const std::filesystem::path& bundle, const std::filesystem::path& data_dir) {
    // Each call gets its own io_context and state, so only the log file on disk carries over
    // between runs that share a data directory.
    boost::asio::io_context io;
    auto state = IntegrationState::create(data_dir);
    testing::run_task(io, run_runtime_setup(bundle, state));
    return state->runtime_status.value;
}

TEST(RuntimeSetupRun, OutcomesAndLog) {
    TempDir data;
    TempDir bundle;
    // Text from an earlier run is already in the log, which shows that new output is appended
    // rather than replacing it.
    write_text(data.path / "runtime-setup.log", "earlier run\n");
    // The script prints both variables, one of them to stderr. The log check therefore proves that
    // the set-up passes TAVRINEL_DATA_DIR and TAVRINEL_BUNDLE_ROOT and collects stderr into the
    // same log in write order.
    write_script(bundle.path,
                 "echo \"out $TAVRINEL_DATA_DIR\"\necho \"err $TAVRINEL_BUNDLE_ROOT\" >&2\necho out-again\nexit 0\n");
    EXPECT_EQ(run_setup(bundle.path, data.path), runtime_status_ready());
    EXPECT_EQ(testing::read_text(data.path / "runtime-setup.log"),
              "earlier run\nout " + data.path.string() + "\nerr " + bundle.path.string() + "\nout-again\n");

    // A non-zero exit status is reported as failed.
    write_script(bundle.path, "echo failing\nexit 3\n");
    EXPECT_EQ(run_setup(bundle.path, data.path), runtime_status_failed());

    // The script ends by a signal rather than with an exit status, and that is reported as failed
    // too.
    write_script(bundle.path, "kill -9 $$\n");
    EXPECT_EQ(run_setup(bundle.path, data.path), runtime_status_failed());

    TempDir empty_bundle;
    // A bundle with no script at all reports failed.
    EXPECT_EQ(run_setup(empty_bundle.path, data.path), runtime_status_failed());

    // A log that cannot be opened (its place is taken by a directory).
    TempDir blocked;
    std::filesystem::create_directories(blocked.path / "runtime-setup.log");
    write_script(bundle.path, "exit 0\n");
    // A script that would succeed is still reported as failed when its log cannot be opened.
    EXPECT_EQ(run_setup(bundle.path, blocked.path), runtime_status_failed());
}

// First, with no bundle root, start is refused with kRuntimeSetupUnavailable and the status stays
// idle. Then two starts run back to back in one coroutine: the first launches the script and
// answers running/installing. The second finds it still running, because the script sleeps 0.3 s,
// and returns the installing status without a second launch; the single line in "runs" confirms
// this.
TEST(RuntimeSetupStart, RefusedWithoutBundleAndStartsOnceWhileRunning) {
    TempDir data;
    TempDir bundle;
    write_script(bundle.path, "echo run >> \"$TAVRINEL_DATA_DIR/runs\"\nsleep 0.3\nexit 0\n");

    boost::asio::io_context io;
    auto app = std::make_shared<AppState>();
    app->data_dir = data.path;
    app->integrations = IntegrationState::create(data.path);
    // The executor must be the test's io_context, so the set-up detached by start_runtime_setup is
    // driven by the same run_task.
    app->executor = io.get_executor();

    {
        ScopedEnv root("TAVRINEL_BUNDLE_ROOT", std::nullopt);
        auto refused = testing::run_task(io, start_runtime_setup(app));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), kRuntimeSetupUnavailable);
        EXPECT_EQ(app->integrations->runtime_status.value, runtime_status_idle());
    }

    ScopedEnv root("TAVRINEL_BUNDLE_ROOT", bundle.path.string());
    auto both = testing::run_task(io, [app]() -> boost::asio::awaitable<std::pair<Json, Json>> {
        auto first = co_await start_runtime_setup(app);
        auto second = co_await start_runtime_setup(app);
        co_return std::make_pair(*first, *second);
    }());
    EXPECT_EQ(both.first, (Json{{"running", true}, {"status", "installing"}}));
    EXPECT_EQ(both.second, runtime_status_installing());
    // run_task ran the io_context until the detached set-up finished too.
    EXPECT_EQ(app->integrations->runtime_status.value, runtime_status_ready());
    EXPECT_EQ(testing::read_text(data.path / "runs"), "run\n");
}

}  // namespace
}  // namespace tavrinel
