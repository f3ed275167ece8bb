// Hashes and writes an upload's data on the blocking pool while the next part
// of the body is still being received: at most one batch is in flight, so the
// network read and the disk work overlap with two batches of memory. The
// batches grow as data arrives, so an upload that trickles in holds no more
// than what came.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/staged_file.hpp"
#include "common/async_semaphore.hpp"
#include "common/error.hpp"
#include "common/sha256.hpp"

namespace tavrinel {

class UploadWriter {
public:
    UploadWriter(boost::asio::thread_pool& pool, std::shared_ptr<StagedFile> file, std::size_t batch_size);

    // Adds data; once a batch is full it is handed to the pool. Fails with the
    // first failure of an earlier batch.
    boost::asio::awaitable<Status> append(std::string_view data);
    // Writes what is left, waits for it, completes the file and returns the
    // SHA-256 of everything appended as 64 lower-case hexadecimal digits.
    boost::asio::awaitable<Result<std::string>> finish();
    // Waits until no batch is in flight any more (before the file is removed).
    boost::asio::awaitable<void> settle();

private:
    boost::asio::awaitable<Status> submit();
    boost::asio::awaitable<Status> wait_in_flight();

    boost::asio::thread_pool& pool_;
    std::shared_ptr<StagedFile> file_;
    std::shared_ptr<Sha256> hasher_ = std::make_shared<Sha256>();
    std::size_t batch_size_;
    std::shared_ptr<std::string> filling_;
    std::shared_ptr<std::string> spare_;
    // One permit: held by the batch in flight.
    AsyncSemaphore slot_{1};
    // The outcome of the batch in flight; unset if its task never ran.
    std::shared_ptr<std::optional<Status>> in_flight_;
};

}  // namespace tavrinel
