#include "integrations/curl_multi.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "common/blocking.hpp"

namespace tavrinel {

namespace asio = boost::asio;

// One socket curl asked to have watched. curl owns the descriptor: it is only
// ever released from the reactor here, never closed.
struct CurlMulti::Watch {
    Watch(Strand strand, curl_socket_t socket) : descriptor(std::move(strand)), fd(socket) {}
    ~Watch() { release(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Leaves the reactor; a pending wait ends as cancelled.
    void release() {
        if (descriptor.is_open()) descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;        // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    bool reading = false;  // a wait for readability is pending
    bool writing = false;  // a wait for writability is pending
    bool gone = false;     // curl has let go of the socket
};

Result<std::unique_ptr<CurlMulti>> CurlMulti::create(asio::any_io_executor executor) {
    CURLM* multi = curl_multi_init();
    if (!multi) return Error("Failed to set up the HTTP client");
    std::unique_ptr<CurlMulti> driver(new CurlMulti(asio::make_strand(std::move(executor)), multi));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, driver.get());
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, driver.get());
    return driver;
}

CurlMulti::CurlMulti(Strand strand, CURLM* multi) : strand_(strand), multi_(multi), timer_(strand) {}

CurlMulti::~CurlMulti() {
    // No wait is pending (perform ends only after the last one). The sockets of
    // kept connections leave the reactor before curl closes them.
    closing_ = true;
    watches_.clear();
    if (easy_) curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
}

asio::awaitable<CURLcode> CurlMulti::perform(CURL* easy) {
    auto task = [this, easy]() { return run(easy); };
    co_return co_await run_to_end_on(strand_, std::move(task));
}

asio::awaitable<CURLcode> CurlMulti::run(CURL* easy) {
    easy_ = easy;
    result_.reset();
    // curl sets the transfer's first time-out from inside curl_multi_add_handle.
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        // Whatever wait curl asked for ends before the refusal is returned.
        easy_ = nullptr;
        result_ = CURLE_FAILED_INIT;
        timer_.cancel();
    }
    // Sockets of a connection kept from the last transfer are watched again as
    // curl last asked; it does not announce them anew.
    for (auto& [fd, watch] : watches_) arm(watch);
    auto wait = [this](auto handler) {
        waiter_.emplace(std::move(handler));
        settle();
    };
    auto finished = asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(std::move(wait),
                                                                                     asio::use_awaitable);
    co_return co_await std::move(finished);
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto& driver = *static_cast<CurlMulti*>(self);
    if (driver.closing_) return 0;
    // -1 makes curl give the transfer up: a socket it cannot be told about.
    if (what != CURL_POLL_REMOVE) return driver.watch(fd, what) ? 0 : -1;
    auto found = driver.watches_.find(fd);
    if (found == driver.watches_.end()) return 0;
    found->second->gone = true;
    found->second->release();
    driver.watches_.erase(found);
    return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self) {
    auto& driver = *static_cast<CurlMulti*>(self);
    if (driver.closing_) return 0;
    driver.timer_.cancel();
    if (timeout_ms < 0 || driver.result_) return 0;
    // curl must not be called back from inside this callback: even a time-out
    // of 0 goes through the timer.
    driver.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    ++driver.pending_;
    driver.timer_.async_wait([&driver](boost::system::error_code ec) {
        --driver.pending_;
        if (!ec && !driver.result_) driver.act(CURL_SOCKET_TIMEOUT, 0);
        driver.settle();
    });
    return 0;
}

bool CurlMulti::watch(curl_socket_t fd, int what) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) {
        auto fresh = std::make_shared<Watch>(strand_, fd);
        boost::system::error_code ec;
        fresh->descriptor.assign(fd, ec);
        if (ec) return false;
        found = watches_.emplace(fd, std::move(fresh)).first;
    }
    found->second->wanted = what;
    arm(found->second);
    return true;
}

void CurlMulti::arm(const std::shared_ptr<Watch>& watch) {
    if (result_ || watch->gone) return;
    using Wait = asio::posix::descriptor_base::wait_type;
    auto start = [this, &watch](Wait type, bool& pending, int event) {
        pending = true;
        ++pending_;
        watch->descriptor.async_wait(type, [this, watch, &pending, event](boost::system::error_code ec) {
            pending = false;
            on_ready(watch, event, ec);
        });
    };
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) start(Wait::wait_read, watch->reading, CURL_CSELECT_IN);
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) start(Wait::wait_write, watch->writing, CURL_CSELECT_OUT);
}

void CurlMulti::on_ready(const std::shared_ptr<Watch>& watch, int event, boost::system::error_code ec) {
    --pending_;
    if (!watch->gone && !result_ && ec != asio::error::operation_aborted) {
        act(watch->fd, ec ? CURL_CSELECT_ERR : event);
        // A socket that stays ready is reported again: curl expects to be
        // told as long as it is (asio's waits complete at once then).
        arm(watch);
    }
    settle();
}

void CurlMulti::act(curl_socket_t fd, int events) {
    int running = 0;
    if (curl_multi_socket_action(multi_, fd, events, &running) != CURLM_OK) {
        finish(CURLE_COULDNT_CONNECT);
        return;
    }
    int left = 0;
    while (!result_) {
        CURLMsg* message = curl_multi_info_read(multi_, &left);
        if (!message) break;
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) finish(message->data.result);
    }
}

void CurlMulti::finish(CURLcode result) {
    result_ = result;
    if (easy_) {
        CURL* easy = std::exchange(easy_, nullptr);
        curl_multi_remove_handle(multi_, easy);
    }
    timer_.cancel();
    // A kept connection stays registered, without a wait, until the next
    // transfer or the end of the CurlMulti.
    for (auto& [fd, watch] : watches_) {
        boost::system::error_code ignored;
        watch->descriptor.cancel(ignored);
    }
}

void CurlMulti::settle() {
    if (!result_ || pending_ > 0 || !waiter_) return;
    auto handler = std::move(*waiter_);
    waiter_.reset();
    // Never resumed from inside a callback of this object: the caller may drop
    // it as soon as it runs.
    asio::post(strand_, [handler = std::move(handler), result = *result_]() mutable { std::move(handler)(result); });
}

}  // namespace tavrinel
