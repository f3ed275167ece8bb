#include "worker/worker_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavrinel {
namespace {

// A file descriptor closed on scope exit unless released.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A close-on-exec pipe whose ends never sit on 0, 1 or 2: a dup2 onto the same
// number would keep close-on-exec set and the child would lose its stdin/stdout.
Status make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
    Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
    for (auto& end : ends) {
        if (end.get() <= 2) {
            int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return Error::last_os();
            end = Fd(moved);
        }
    }
    read_end = std::move(ends[0]);
    write_end = std::move(ends[1]);
    return {};
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extra) {
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
                replaced = true;
                break;
            }
        }
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

// The paths an exec of `program` tries, in order, as execvp would: the name
// itself when it holds a slash, else the name in each folder of PATH (an empty
// entry is the current folder; without PATH, the C library's default).
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = ::getenv("PATH");
    std::string_view folders = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    while (true) {
        std::size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return candidates;
}

// What the child needs, prepared by the parent. The child of vfork shares the
// parent's memory (the parent waits until the exec) and may only make plain
// system calls: it allocates nothing and writes nothing but its own stack.
struct ChildPlan {
    pid_t parent = 0;
    int stdin_read = -1;
    int stdout_write = -1;
    int stderr_write = -1;
    int error_write = -1;
    std::vector<char*> candidates;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
    int failure = 0;
    // Die with the engine, however it ends: a worker that hangs without reading
    // its input would never notice the engine's end otherwise. The check after it
    // covers an engine that ended before the request was made.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failure = errno;
    if (failure == 0 && ::getppid() != plan.parent) ::_exit(127);
    // A process group of its own, so that killing it takes the media tools it runs along.
    if (failure == 0 && ::setpgid(0, 0) != 0) failure = errno;
    // The engine ignores SIGPIPE; the worker gets the default back, and no signal
    // blocked. Every signal the engine handles goes back to its default first, as
    // posix_spawn does: a handler of the engine's must never run in a child that
    // shares its memory.
    if (failure == 0) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        if (::sigaction(SIGPIPE, &default_action, nullptr) != 0) failure = errno;
        for (int signal_number = 1; failure == 0 && signal_number < NSIG; ++signal_number) {
            struct sigaction current {};
            if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
            if (::sigaction(signal_number, nullptr, &current) != 0) continue;
            if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
            ::sigaction(signal_number, &default_action, nullptr);
        }
    }
    sigset_t no_mask;
    sigemptyset(&no_mask);
    if (failure == 0) failure = ::pthread_sigmask(SIG_SETMASK, &no_mask, nullptr);
    // The pipes never sit on 0, 1 or 2 (make_pipe), so dup2 always makes a new
    // descriptor without close-on-exec; every other descriptor of the engine is
    // close-on-exec and goes at exec.
    if (failure == 0 && ::dup2(plan.stdin_read, STDIN_FILENO) < 0) failure = errno;
    if (failure == 0 && ::dup2(plan.stdout_write, STDOUT_FILENO) < 0) failure = errno;
    if (failure == 0 && ::dup2(plan.stderr_write, STDERR_FILENO) < 0) failure = errno;
    if (failure == 0) {
        // As execvp: a folder where the name is missing or not allowed does not end
        // the search; permission denied is reported when nothing else was found.
        bool denied = false;
        failure = ENOENT;
        for (char* candidate : plan.candidates) {
            ::execve(candidate, plan.argv, plan.envp);
            const int error = errno;
            if (error == EACCES) {
                denied = true;
            } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                       error != ETIMEDOUT) {
                failure = error;
                break;
            }
        }
        if (failure == ENOENT && denied) failure = EACCES;
    }
    while (::write(plan.error_write, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The exec's outcome as the child reports it: 0 once the exec succeeded (the
// close-on-exec error pipe closes without a word), else the child's errno.
int wait_for_exec(int error_read) {
    int failure = 0;
    std::size_t got = 0;
    while (got < sizeof failure) {
        ssize_t n = ::read(error_read, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof failure ? failure : 0;
}

}  // namespace

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(
    const boost::asio::any_io_executor& executor, const std::string& program,
    const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& extra_env) {
    Fd stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write, error_read, error_write;
    TVL_TRY_VOID(make_pipe(stdin_read, stdin_write));
    TVL_TRY_VOID(make_pipe(stdout_read, stdout_write));
    TVL_TRY_VOID(make_pipe(stderr_read, stderr_write));
    TVL_TRY_VOID(make_pipe(error_read, error_write));

    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(extra_env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> candidate_text = exec_candidates(program);

    ChildPlan plan;
    plan.parent = ::getpid();
    plan.stdin_read = stdin_read.get();
    plan.stdout_write = stdout_write.get();
    plan.stderr_write = stderr_write.get();
    plan.error_write = error_write.get();
    for (auto& c : candidate_text) plan.candidates.push_back(c.data());
    plan.argv = argv.data();
    plan.envp = envp.data();

    // vfork rather than posix_spawn, which cannot set the parent-death signal in
    // the child before the exec; vfork, as posix_spawn does inside, copies no
    // page tables (fork took two to three times as long per start).
    // Signals stay blocked until the child has reset its mask, so that no handler
    // runs in the child while it shares the parent's memory.
    sigset_t all_signals;
    sigset_t parent_mask;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &parent_mask);
    pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    const int vfork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
    if (pid < 0) return Error::os(vfork_error);

    // The child's ends belong to the child now.
    stdin_read.reset();
    stdout_write.reset();
    stderr_write.reset();
    error_write.reset();
    auto reap = [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    if (int failure = wait_for_exec(error_read.get()); failure != 0) {
        reap();
        return Error::os(failure);
    }
    // The relay ends with the stream, once the child and whatever it started have closed it.
    Result<std::shared_ptr<StderrRelay>> stderr_relay = StderrRelay::start(stderr_read.release());
    if (!stderr_relay.ok()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap();
        return std::move(stderr_relay).error();
    }

    boost::asio::posix::stream_descriptor input(executor);
    boost::asio::posix::stream_descriptor output(executor);
    boost::system::error_code ec;
    input.assign(stdin_write.release(), ec);
    if (!ec) output.assign(stdout_read.release(), ec);
    auto process = std::unique_ptr<WorkerProcess>(
        new WorkerProcess(pid, std::move(input), std::move(output), std::move(*stderr_relay)));
    if (ec) return Error::os(ec.value());
    return process;
}

std::optional<std::string> find_program(const std::string& program) {
    for (const std::string& candidate : exec_candidates(program)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

WorkerProcess::WorkerProcess(pid_t pid, boost::asio::posix::stream_descriptor input,
                             boost::asio::posix::stream_descriptor output, std::shared_ptr<StderrRelay> stderr_relay)
    : pid_(pid), input_(std::move(input)), output_(std::move(output)), stderr_(std::move(stderr_relay)) {}

boost::asio::awaitable<std::optional<WorkerProcess::Ending>> WorkerProcess::ending(
    std::chrono::steady_clock::duration bound) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto as_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    // A process descriptor turns readable when the child ends; the child stays
    // unreaped (WNOWAIT), so its pid cannot go to another process meanwhile.
    auto executor = co_await boost::asio::this_coro::executor;
    // Through syscall: glibc 2.36 declares pidfd_open without C linkage for C++.
    // Without one (an older kernel), only an end that has already come is seen.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    boost::asio::posix::stream_descriptor ended(executor);
    boost::system::error_code ec;
    if (pidfd >= 0) ended.assign(pidfd, ec);
    if (pidfd >= 0 && ec) ::close(pidfd);
    if (ended.is_open()) {
        boost::asio::steady_timer timer(executor, bound);
        co_await (ended.async_wait(boost::asio::posix::descriptor_base::wait_read, as_tuple) ||
                  timer.async_wait(as_tuple));
    }
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) co_return std::nullopt;
    Ending ending;
    ending.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    ending.number = info.si_status;
    co_return ending;
}

WorkerProcess::~WorkerProcess() {
    boost::system::error_code ignored;
    input_.close(ignored);
    output_.close(ignored);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so the wait is short; reaping here leaves no zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tavrinel
