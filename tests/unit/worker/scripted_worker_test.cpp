// The scriptable fixture worker that engine tests reuse: step sequences across
// processes, prepared items and artifacts, and the defaults.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "worker/worker.hpp"
#include "worker_test_support.hpp"

namespace fs = std::filesystem;
using tavrinel::Json;
using tavrinel::Worker;

// The first step fails and its process is thrown away, so the second call starts a second process;
// the third call and the query reuse it, which is why the log shows exactly two start events.
TEST(ScriptedWorker, FollowsItsPlanStepByStepAcrossProcesses) {
    worker_test::ignore_sigpipe();
    // The folder name includes this process's pid, so test runs going on at the same time do not
    // share files.
    const fs::path dir = fs::temp_directory_path() / ("tvl-scripted-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream(dir / "source.txt") << "Minutes of the budget meeting";
    }
    const std::string log = (dir / "log.jsonl").string();
    ::setenv("TAVRINEL_FIXTURE_LOG", log.c_str(), 1);
    ::setenv("TAVRINEL_FIXTURE_PLAN_JSON",
             R"({"extract": [{"error": "model crashed"},
                             {"segments": [{"kind": "image", "text": "a chart", "artifact_file": "chart.jpg"}],
                              "coverage": {"ocr": "ok"}},
                             {}],
                 "query": {"vector": "short"}})",
             1);
    boost::asio::io_context io;
    Worker worker(worker_test::kPython, worker_test::fixture("scripted_worker.py"));
    const Json request = {{"method", "extract"}, {"path", (dir / "source.txt").string()},
                          {"directory", (dir / "evidence").string()}, {"title", "minutes.txt"}};

    auto first = worker_test::run(io, worker.call(request));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "model crashed");

    auto second = worker_test::run(io, worker.call(request));  // a new process, the plan's next step
    ASSERT_TRUE(second.ok()) << second.error().message();
    const Json& item = second->at("segments").at(0);
    EXPECT_EQ(item.at("artifact"), (dir / "evidence" / "chart.jpg").string());
    EXPECT_TRUE(fs::exists(dir / "evidence" / "chart.jpg"));
    // A plan step without a vector still yields a 768-value vector for each segment, while the
    // query step's "short" setting yields 767, one fewer.
    EXPECT_EQ(item.at("vector").size(), 768u);
    EXPECT_EQ(second->at("coverage"), Json({{"ocr", "ok"}}));

    auto third = worker_test::run(io, worker.call(request));  // an empty step: the default extraction
    ASSERT_TRUE(third.ok()) << third.error().message();
    // The empty step {} falls back to the default extraction, which returns the source file's text
    // as its first segment.
    EXPECT_EQ(third->at("segments").at(0).at("text"), "Minutes of the budget meeting");

    auto query = worker_test::run(io, worker.call(Json{{"method", "query"}, {"query", "budget"}}));
    ASSERT_TRUE(query.ok());
    EXPECT_EQ(query->at("vector").size(), 767u);

    std::ifstream events(log);
    int starts = 0;
    // The boolean comparison adds 1 for each log line whose event is "start".
    for (std::string line; std::getline(events, line);) starts += Json::parse(line).at("event") == "start";
    EXPECT_EQ(starts, 2);

    ::unsetenv("TAVRINEL_FIXTURE_LOG");
    ::unsetenv("TAVRINEL_FIXTURE_PLAN_JSON");
    // The environment variables are unset before cleanup, so later tests in this binary see
    // neither a log nor a plan.
    fs::remove_all(dir);
}
