// The worker slot and its line protocol against small fixture workers.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "log_capture.hpp"
#include "worker/worker.hpp"
#include "worker_test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavrinel::Json;
using tavrinel::Result;
using tavrinel::Worker;
using worker_test::fixture;
using worker_test::kPython;
using worker_test::run;

namespace {

class WorkerTest : public ::testing::Test {
protected:
    // Runs before each test; the "Broken pipe (os error 32)" results accepted below come from
    // writes to workers that have already ended.
    void SetUp() override { worker_test::ignore_sigpipe(); }

    // Runs one worker call on the fixture's io_context until it completes.
    Result<Json> call(Worker& worker, Json request) { return run(io_, worker.call(std::move(request))); }

    // The pid of the process that answers a plain request (starting one if needed).
    pid_t answering_pid(Worker& worker) {
        // The raw reply worker answers the "pid" method with its process id; the helper returns 0
        // when the call fails.
        auto r = call(worker, Json{{"method", "pid"}});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        return r.ok() ? r->at("pid").get<pid_t>() : 0;
    }

    asio::io_context io_;
};

// Each case sets exactly one of value or error, and the test chooses its branch from value.
struct ReplyCase {
    const char* line;
    std::optional<Json> value;  // the call's value, or
    const char* error;          // the call's error message
};

}  // namespace

TEST_F(WorkerTest, ReadsRepliesAndDiscardsTheProcessAfterEveryFailure) {
    // Only the boolean true in ok counts as success, and a missing result reads as null; CRLF and
    // surrounding white space are accepted. A failure with a string error passes that string on,
    // even an empty one, while any other failure reads "Worker failed". Extra values, trailing
    // text or an empty line are "Invalid worker response".
    const ReplyCase cases[] = {
        {"{\"ok\": true}\n", Json(nullptr), nullptr},
        {"{\"ok\": true, \"result\": 5}\n", Json(5), nullptr},
        {"{\"ok\":true,\"result\":{\"text\":\"caf\xc3\xa9\"}}\n", Json{{"text", "caf\xc3\xa9"}}, nullptr},
        {"{\"ok\": true, \"result\": 1}\r\n", Json(1), nullptr},
        {"   {\"ok\": true, \"result\": 2}  \t \n", Json(2), nullptr},
        {"{\"ok\": \"true\"}\n", std::nullopt, "Worker failed"},
        {"{\"ok\": 1}\n", std::nullopt, "Worker failed"},
        {"{}\n", std::nullopt, "Worker failed"},
        {"[1, 2]\n", std::nullopt, "Worker failed"},
        {"{\"ok\": false, \"error\": 7}\n", std::nullopt, "Worker failed"},
        {"{\"ok\": false, \"error\": \"Unsupported codec in clip\"}\n", std::nullopt, "Unsupported codec in clip"},
        {"{\"ok\": null, \"error\": \"\"}\n", std::nullopt, ""},
        {"{\"ok\": true} {\"ok\": true}\n", std::nullopt, "Invalid worker response"},
        {"{\"ok\": true} trailing\n", std::nullopt, "Invalid worker response"},
        {"\n", std::nullopt, "Invalid worker response"},
    };
    Worker worker(kPython, fixture("raw_reply_worker.py"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The pid is read again for every case; success must keep that process, while failure must
        // clear process_id, leave the old process reaped, and start a new one on the next call.
        const pid_t before = answering_pid(worker);
        auto r = call(worker, Json{{"method", "raw"}, {"reply", c.line}});
        if (c.value) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.value);
            EXPECT_EQ(worker.process_id(), before);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
            if (std::string(c.error) == "Invalid worker response") {
                EXPECT_FALSE(r.error().causes().empty());
            }
            EXPECT_FALSE(worker.process_id());
            EXPECT_FALSE(worker_test::process_exists(before)) << "the failed process was not reaped";
            EXPECT_NE(answering_pid(worker), before);
        }
    }
}

// A reply nested beyond the JSON nesting limit is a malformed reply, stopped
// while it is parsed; one at the limit is a reply like any other.
TEST_F(WorkerTest, RepliesNestedTooDeepAreInvalidResponses) {
    // The head is 20 characters long, so in the depth-128 reply the 128th '[' sits at column 148,
    // the column named in the cause.
    const std::string head = R"({"ok":true,"result":)";
    auto reply = [&](std::size_t depth) {
        return head + std::string(depth, '[') + std::string(depth, ']') + "}\n";
    };
    Worker worker(kPython, fixture("raw_reply_worker.py"));

    auto at_limit = call(worker, Json{{"method", "raw"}, {"reply", reply(127)}});
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
    EXPECT_TRUE(at_limit->is_array());

    // 100,000 levels fail at the same column as 128, which shows that parsing stops at the limit
    // instead of reading the whole reply first.
    for (std::size_t depth : {128, 100'000}) {
        SCOPED_TRACE(depth);
        auto r = call(worker, Json{{"method", "raw"}, {"reply", reply(depth)}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Invalid worker response");
        ASSERT_EQ(r.error().causes().size(), 1u);
        EXPECT_EQ(r.error().causes()[0],
                  "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 128));
    }
}

// The fixture echoes the line it received: keys sorted, no spaces, the quote and newline escaped,
// the UTF-8 en dash left as raw bytes, and one trailing newline.
TEST_F(WorkerTest, WritesOneCompactLineWithSortedKeys) {
    Worker worker(kPython, fixture("raw_reply_worker.py"));
    Json request = {{"method", "extract"}, {"title", "Q3 \"report\"\nfinal \xe2\x80\x93 draft"}, {"path", "/d/source.pdf"},
                    {"directory", "/d/evidence"}, {"echo_line", true}};
    auto r = call(worker, request);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string line = r->get<std::string>();
    EXPECT_EQ(line,
              "{\"directory\":\"/d/evidence\",\"echo_line\":true,\"method\":\"extract\",\"path\":\"/d/source.pdf\","
              "\"title\":\"Q3 \\\"report\\\"\\nfinal \xe2\x80\x93 draft\"}\n");
}

TEST_F(WorkerTest, ReadsRepliesOfAnyLengthAndKeepsBytesAfterTheLine) {
    Worker big(kPython, fixture("raw_reply_worker.py"));
    // A reply of 3 MiB plus 17 bytes comes through many reads, and the result is checked by its
    // length.
    auto r = call(big, Json{{"method", "raw"}, {"big", 3 * 1024 * 1024 + 17}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->get<std::string>().size(), 3u * 1024 * 1024 + 17);

    // The worker prints two lines per request: the second is the next call's reply.
    Worker two(kPython, fixture("two_lines_worker.py"));
    EXPECT_EQ(*call(two, Json{{"method", "a"}}), Json::parse(R"(["first", 1])"));
    const auto pid = two.process_id();
    EXPECT_EQ(*call(two, Json{{"method", "b"}}), Json::parse(R"(["second", 1])"));
    EXPECT_EQ(*call(two, Json{{"method", "c"}}), Json::parse(R"(["first", 2])"));
    EXPECT_EQ(two.process_id(), pid);
}

TEST_F(WorkerTest, WorkerThatExitsFailsTheCallAndTheNextCallStartsAfresh) {
    Worker gone(kPython, fixture("exit_worker.py"));
    auto r = call(gone, Json{{"method", "query"}});
    ASSERT_FALSE(r.ok());
    // Usually the request fits the pipe before the child exits; a slower start
    // shows up as the broken pipe of the write instead.
    EXPECT_TRUE(r.error().message() == "Local model worker exited unexpectedly" ||
                r.error().message() == "Broken pipe (os error 32)")
        << r.error().message();
    EXPECT_FALSE(gone.process_id());

    // A worker that dies between calls: the next call notices, the one after restarts.
    Worker worker(kPython, fixture("raw_reply_worker.py"));
    const pid_t first = answering_pid(worker);
    // Exit code 3 between calls ends the process, so this call fails; the pid from the next answer
    // shows a new process was started.
    auto died = call(worker, Json{{"method", "raw"}, {"exit", 3}});
    ASSERT_FALSE(died.ok());
    EXPECT_EQ(died.error().message(), "Local model worker exited unexpectedly");
    const pid_t second = answering_pid(worker);
    EXPECT_NE(second, first);
}

// The call keeps the protocol's message; the log says how the worker ended and
// what it last wrote to standard error. A worker that has answered before is
// not reported when it goes.
TEST_F(WorkerTest, WorkerThatEndsBeforeItsFirstAnswerIsNamedInTheLog) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("tavrinel-ending-workers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(folder / name) << body;
        return (folder / name).string();
    };
    const std::string missing = "/nonexistent/tavrinel-worker.py";
    struct Case {
        std::string script;
        std::string fields;
    };
    // For the missing script, the interpreter itself reports the error and exits with 2; the
    // expected fields are the exit status or signal, followed by the last stderr line.
    const Case cases[] = {
        {missing, "status=2 stderr=/usr/bin/python3: can't open file '" + missing + "': [Errno 2] No such file or directory"},
        // The last line with more than white space, trimmed.
        {script("failed_import.py",
                "import sys\nsys.stderr.write('loading the model\\n')\n"
                "sys.stderr.write('  ImportError: No module named torch\\r\\n\\n   \\n')\nsys.exit(3)\n"),
         "status=3 stderr=ImportError: No module named torch"},
        // A line without its line feed counts, cut to 1,024 bytes.
        {script("long_line.py", "import sys\nsys.stderr.write('x' * 5000)\nsys.exit(4)\n"),
         "status=4 stderr=" + std::string(1024, 'x')},
        {script("killed.py", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n"), "signal=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A new capture for each case, so exactly one matching warning line must come from that
        // case.
        tavrinel::test_support::LogCapture log;
        Worker worker(kPython, c.script);
        auto r = call(worker, Json{{"method", "query"}});
        ASSERT_FALSE(r.ok());
        // Whether the request was written before the child went is a race.
        EXPECT_TRUE(r.error().message() == "Local model worker exited unexpectedly" ||
                    r.error().message() == "Broken pipe (os error 32)")
            << r.error().message();
        // Only the end of the line is compared, so any text the logger puts before " WARN" does
        // not matter.
        const std::string expected = " WARN tavrinel::worker: Local model worker exited before its first answer worker=" +
                                     c.script + " " + c.fields + "\n";
        auto lines = log.matching({"before its first answer"});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(expected)) << lines[0];
    }
    std::filesystem::remove_all(folder);

    // A worker that answered once and then exits produces no log lines at all.
    tavrinel::test_support::LogCapture log;
    Worker answered(kPython, fixture("raw_reply_worker.py"));
    answering_pid(answered);
    EXPECT_FALSE(call(answered, Json{{"method", "raw"}, {"exit", 3}}).ok());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WorkerTest, ReplyThatIsNotUtf8FailsWithTheReadersError) {
    Worker worker(kPython, fixture("non_utf8_worker.py"));
    auto r = call(worker, Json{{"method", "query"}});
    ASSERT_FALSE(r.ok());
    // Bytes in the reply that are not UTF-8 fail the call with the reader's own message, and the
    // process is discarded.
    EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
    EXPECT_FALSE(worker.process_id());
}

TEST_F(WorkerTest, TimeOutKillsTheWorkerAndTheNextCallStartsANewOne) {
    // The silent worker never answers, so the 300 ms limit ends the call and clears its process.
    Worker silent(kPython, fixture("silent_worker.py"), 300ms);
    auto r = call(silent, Json{{"method", "extract"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Worker timed out; retry with a smaller source");
    EXPECT_FALSE(silent.process_id());

    // Long enough for the interpreter to start on a loaded machine, short of the sleep.
    Worker slow(kPython, fixture("raw_reply_worker.py"), 2s);
    const pid_t first = answering_pid(slow);
    // A 5-second sleep runs past the 2-second limit; the killed process must also have been
    // reaped, and the next answer comes from a new one.
    auto late = call(slow, Json{{"method", "raw"}, {"sleep", 5}});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "Worker timed out; retry with a smaller source");
    EXPECT_FALSE(worker_test::process_exists(first)) << "the timed-out worker is still alive or a zombie";
    EXPECT_NE(answering_pid(slow), first);
}

TEST_F(WorkerTest, AbandonedCallDiscardsTheProcessSoNobodyReadsItsReply) {
    using namespace asio::experimental::awaitable_operators;
    Worker worker(kPython, fixture("raw_reply_worker.py"));
    const pid_t first = answering_pid(worker);
    // The caller gives up after 100 ms while the worker is still computing.
    auto abandoned = run(io_, [&]() -> asio::awaitable<bool> {
        asio::steady_timer give_up(co_await asio::this_coro::executor, 100ms);
        Json slow_request = {{"method", "raw"}, {"sleep", 0.5}, {"reply", "{\"ok\": true, \"result\": \"late\"}\n"}};
        // The || operator races the call against the timer and cancels whichever loses; index 1
        // means the timer won after 100 ms.
        auto outcome = co_await (worker.call(std::move(slow_request)) || give_up.async_wait(asio::use_awaitable));
        co_return outcome.index() == 1;
    }());
    EXPECT_TRUE(abandoned);
    EXPECT_FALSE(worker.process_id());
    EXPECT_FALSE(worker_test::process_exists(first));
    // The "late" reply is written after 0.5 s; because the cancelled call discarded its process,
    // this call reads a pid object from a new process instead.
    auto next = call(worker, Json{{"method", "pid"}});
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_TRUE(next->is_object()) << "read the abandoned reply: " << next->dump();
    EXPECT_NE(next->at("pid").get<pid_t>(), first);
}

TEST_F(WorkerTest, ProgramThatCannotStartFailsEveryCallWithTheSetUpHint) {
    // An absolute path that is missing, a name not found on PATH, and an empty string all fail in
    // the same way.
    for (const char* python : {"/nonexistent/python3", "tavrinel-no-such-interpreter", ""}) {
        SCOPED_TRACE(python);
        Worker worker(python, fixture("echo_worker.py"));
        // Two attempts show that the failure repeats with the same hint and the OS error in its
        // cause, and that no process is kept between attempts.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = call(worker, Json{{"method", "query"}});
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), "Cannot start local worker. Run scripts/setup.sh and set TAVRINEL_PYTHON.");
            ASSERT_EQ(r.error().causes().size(), 1u);
            EXPECT_NE(r.error().causes()[0].find("(os error "), std::string::npos) << r.error().causes()[0];
            EXPECT_FALSE(worker.process_id());
        }
    }
    // No child of this test is left behind, reaped or not.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(WorkerTest, OverlappingCallsTakeTurnsOnOneProcess) {
    asio::thread_pool pool(4);
    Worker worker(kPython, fixture("echo_worker.py"));
    std::vector<std::future<Result<Json>>> calls;
    // Eight calls from four threads share one worker; every reply matches its own request, so the
    // calls take turns and never read each other's lines.
    for (int i = 0; i < 8; ++i)
        calls.push_back(asio::co_spawn(pool, worker.call(Json{{"method", "query"}, {"query", "q" + std::to_string(i)}}),
                                       asio::use_future));
    for (int i = 0; i < 8; ++i) {
        auto r = calls[i].get();
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->at("query"), "q" + std::to_string(i));
    }
    // The calls are done, but the single process they shared is still running.
    EXPECT_TRUE(worker.process_id());
    pool.join();
}

TEST(WorkerScript, PathIsKeptAsTextWithInvalidBytesReplaced) {
    Worker worker(kPython, std::filesystem::path("/opt/w\xffker/media_worker.py"));
    // The invalid byte 0xff becomes U+FFFD, encoded as EF BF BD, while the rest of the path is
    // kept unchanged.
    EXPECT_EQ(worker.script(), "/opt/w\xef\xbf\xbdker/media_worker.py");
    EXPECT_EQ(worker.python(), kPython);
}
