/*
 * Double-buffers an upload: append fills one string, and once it reaches batch_size, submit posts
 * it to the pool and swaps in the spare without waiting for the write. slot_ and in_flight_ track
 * the one batch in flight. The next submit, finish or settle first waits for that batch and passes
 * on its failure. finish flushes the tail, completes the file on the pool and returns the hash.
 */
#include "app/upload_writer.hpp"

#include <boost/asio/post.hpp>

#include "common/blocking.hpp"

namespace tavrinel {

namespace asio = boost::asio;

UploadWriter::UploadWriter(asio::thread_pool& pool, std::shared_ptr<StagedFile> file, std::size_t batch_size)
    : pool_(pool),
      file_(std::move(file)),
      batch_size_(batch_size),
      filling_(std::make_shared<std::string>()),
      spare_(std::make_shared<std::string>()) {}

asio::awaitable<Status> UploadWriter::wait_in_flight() {
    if (!in_flight_) co_return Status();
    // The permit comes back when the task has finished (or was dropped unrun).
    auto permit = co_await slot_.acquire();
    auto outcome = std::move(in_flight_);
    in_flight_.reset();
    permit.release();
    // An empty outcome means the task ended without storing one.
    if (!outcome->has_value()) co_return Error(kBackgroundTaskFailed);
    co_return std::move(**outcome);
}

asio::awaitable<Status> UploadWriter::submit() {
    // Waiting first keeps batches in order on the file and the hasher, and makes sure the spare
    // buffer is no longer being read when it is swapped in.
    TVL_CO_TRY_VOID(co_await wait_in_flight());
    auto permit = co_await slot_.acquire();
    auto outcome = std::make_shared<std::optional<Status>>();
    in_flight_ = outcome;
    // The task holds its own reference to the batch, so the buffer stays alive while filling_
    // points at the other one.
    std::shared_ptr<std::string> batch = filling_;
    // The batch written last is free again: fill it next.
    std::swap(filling_, spare_);
    filling_->clear();
    // The permit travels with the task and is released only after the outcome is set, so
    // wait_in_flight always finds that outcome.
    auto task = [permit = std::move(permit), file = file_, hasher = hasher_, batch, outcome]() mutable {
        try {
            hasher->update(*batch);
            *outcome = file->write(*batch);
        } catch (...) {
            *outcome = Status(Error(kBackgroundTaskFailed));
        }
        permit.release();
    };
    asio::post(pool_, std::move(task));
    co_return Status();
}

asio::awaitable<Status> UploadWriter::append(std::string_view data) {
    filling_->append(data);
    // A batch is never split: with a batch size of 1 MiB, appends of 600 KiB and then 500 KiB
    // submit one 1,100 KiB batch.
    if (filling_->size() >= batch_size_) co_return co_await submit();
    co_return Status();
}

asio::awaitable<Result<std::string>> UploadWriter::finish() {
    if (!filling_->empty()) TVL_CO_TRY_VOID(co_await submit());
    TVL_CO_TRY_VOID(co_await wait_in_flight());
    auto complete = [file = file_] { return file->finish(); };
    TVL_CO_TRY_VOID(co_await run_blocking(pool_, std::move(complete)));
    co_return to_hex(hasher_->finish());
}

// The batch's own failure is dropped; only the wait matters here.
asio::awaitable<void> UploadWriter::settle() { (void)co_await wait_in_flight(); }

}  // namespace tavrinel
