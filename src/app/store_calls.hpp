// Runs store operations on the store's own threads and resumes the caller on
// its own executor with the result.
//
// A store operation holds the store's lock for its whole run and, before it
// starts, waits for the lock while another runs: a large deletion can keep a
// caller's thread for seconds, and every caller behind it in turn. On the
// threads that serve connections that would stop every route, `/health` and
// the page's assets included; on threads of their own the operations wait for
// one another while connections go on being read, routed and answered.
// The pool takes its tasks in the order they were asked for, and the lock
// serves its waiters in arrival order, except that searches let every other
// kind of operation go first. Callers see the operation's result, or what it
// throws, exactly as if they had called it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "common/blocking.hpp"

namespace tavrinel {

// As with run_blocking, name the operation before awaiting it (GCC 12):
//     auto list = [&store] { return store.source_list(); };
//     Result<Json> sources = co_await call_store(app, std::move(list));
// A state built without store threads (tests that assemble one by hand) runs
// the operation on the calling task.
template <class F>
auto call_store(const AppState& app, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (app.store_threads == nullptr) co_return work();
    // `work` lives in this frame until the task has finished.
    auto task = [&work]() -> boost::asio::awaitable<R> { co_return work(); };
    // Not cancellable once handed over (see run_to_end_on): a caller that is
    // cancelled meanwhile waits for the operation to end.
    co_return co_await run_to_end_on(app.store_threads->get_executor(), std::move(task));
}

}  // namespace tavrinel
