// libcurl's multi interface driven by Asio: curl names the sockets to watch
// and when to wake it, Asio waits for them, and no thread is held while the
// remote side is slow. One CurlMulti runs one easy handle's transfer at a
// time and keeps its connections for the next one.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace tavrinel {

class CurlMulti {
public:
    // A multi handle whose transfers run on a strand of `executor`.
    static Result<std::unique_ptr<CurlMulti>> create(boost::asio::any_io_executor executor);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Runs the transfer `easy` is set up for and returns curl's result; curl's
    // callbacks of the transfer run on the strand. It ends only once every
    // wait it started has ended, so the CurlMulti may be dropped right after.
    // The caller's cancellation is not passed on: curl's own time-out ends a
    // transfer.
    boost::asio::awaitable<CURLcode> perform(CURL* easy);

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    struct Watch;

    CurlMulti(Strand strand, CURLM* multi);

    boost::asio::awaitable<CURLcode> run(CURL* easy);
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    bool watch(curl_socket_t fd, int what);
    void arm(const std::shared_ptr<Watch>& watch);
    void on_ready(const std::shared_ptr<Watch>& watch, int event, boost::system::error_code ec);
    void act(curl_socket_t fd, int events);
    void finish(CURLcode result);
    void settle();

    Strand strand_;
    CURLM* multi_;
    CURL* easy_ = nullptr;  // the transfer in progress, if any
    boost::asio::steady_timer timer_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    // Waits started and not yet ended; the transfer is over only at zero.
    int pending_ = 0;
    std::optional<CURLcode> result_;
    std::optional<boost::asio::any_completion_handler<void(CURLcode)>> waiter_;
    bool closing_ = false;
};

}  // namespace tavrinel
