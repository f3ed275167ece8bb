#include "worker/worker_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

struct SpawnAttributes {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(
    const boost::asio::any_io_executor& executor, const std::string& program,
    const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& extra_env) {
    Fd stdin_read, stdin_write, stdout_read, stdout_write;
    TVL_TRY_VOID(make_pipe(stdin_read, stdin_write));
    TVL_TRY_VOID(make_pipe(stdout_read, stdout_write));

    SpawnAttributes spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, stdin_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, stdout_write.get(), STDOUT_FILENO);
    // The engine ignores SIGPIPE; the worker gets the default back. It also gets a
    // process group of its own, so killing it takes the media tools it runs along.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&spawn.attr, &no_mask);
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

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

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
    if (rc != 0) return Error::os(rc);
    // The child's ends belong to the child now.
    stdin_read.reset();
    stdout_write.reset();

    boost::asio::posix::stream_descriptor input(executor);
    boost::asio::posix::stream_descriptor output(executor);
    boost::system::error_code ec;
    input.assign(stdin_write.release(), ec);
    if (!ec) output.assign(stdout_read.release(), ec);
    auto process = std::unique_ptr<WorkerProcess>(new WorkerProcess(pid, std::move(input), std::move(output)));
    if (ec) return Error::os(ec.value());
    return process;
}

WorkerProcess::WorkerProcess(pid_t pid, boost::asio::posix::stream_descriptor input,
                             boost::asio::posix::stream_descriptor output)
    : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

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
