// Runs one coroutine to its end on an io_context of its own and hands back its
// value (or throws what it threw): for tests and fuzz targets that drive a
// coroutine API without a server around it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tavrinel::test_support {

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace tavrinel::test_support
