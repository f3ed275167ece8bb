// A small HTTP/1.1 server on loopback for the outbound client's tests. It
// answers the requests it receives, in order, with the answers it was given
// (the last one again once they run out), one connection after the other on
// a thread of its own, keeping each connection open until the client closes it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrinel::testing {

struct CannedAnswer {
    enum class Kind { Sized, Chunked, Endless, Held };
    Kind kind = Kind::Sized;
    std::size_t size = 0;
    std::string body;

    // A body of `n` bytes with its Content-Length.
    static CannedAnswer sized(std::size_t n) { return {Kind::Sized, n, {}}; }
    // A body of `n` bytes in chunks, its length not declared.
    static CannedAnswer chunked(std::size_t n) { return {Kind::Chunked, n, {}}; }
    // Chunks without end, until the client goes.
    static CannedAnswer endless() { return {Kind::Endless, 0, {}}; }
    // `body`, sent once the test calls release().
    static CannedAnswer held(std::string body) { return {Kind::Held, 0, std::move(body)}; }
};

class CannedServer {
public:
    explicit CannedServer(std::vector<CannedAnswer> answers) : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::pipe2(stop_pipe_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }

    ~CannedServer() {
        stopping_ = true;
        release();
        (void)!::write(stop_pipe_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Lets a held answer go.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        released_changed_.notify_all();
    }

    int connections() const { return connections_; }

private:
    // Waits until `fd` can be read; false once the server stops.
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return !(fds[1].revents & POLLIN);
    }

    bool send_all(int fd, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool send_chunks(int fd, std::size_t total, bool endless) {
        const std::string piece(64 * 1024, 'x');
        std::size_t sent = 0;
        while ((endless || sent < total) && !stopping_) {
            const std::size_t n = endless ? piece.size() : std::min(piece.size(), total - sent);
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            if (!send_all(fd, size_line + piece.substr(0, n) + "\r\n")) return false;
            sent += n;
        }
        return send_all(fd, "0\r\n\r\n");
    }

    bool answer(int fd, const CannedAnswer& a) {
        using Kind = CannedAnswer::Kind;
        if (a.kind == Kind::Held) {
            std::unique_lock lock(mutex_);
            released_changed_.wait(lock, [this] { return released_; });
        }
        if (a.kind == Kind::Chunked || a.kind == Kind::Endless) {
            return send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") &&
                   send_chunks(fd, a.size, a.kind == Kind::Endless);
        }
        const std::string body = a.kind == Kind::Held ? a.body : std::string(a.size, 'x');
        return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    void serve() {
        std::size_t next = 0;
        while (wait_readable(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::string received;
            char buffer[4096];
            bool open = true;
            while (open && wait_readable(fd)) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
                // The tests send requests without a body: each ends with its header.
                for (std::size_t end; open && (end = received.find("\r\n\r\n")) != std::string::npos;) {
                    received.erase(0, end + 4);
                    open = answer(fd, answers_[std::min(next, answers_.size() - 1)]);
                    ++next;
                }
            }
            ::close(fd);
        }
    }

    std::vector<CannedAnswer> answers_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable released_changed_;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace tavrinel::testing
