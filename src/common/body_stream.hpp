// A request body read chunk by chunk, so that uploads are never held in memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "common/error.hpp"

namespace tavrinel {

class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next chunk of the body; an empty chunk means the body has ended.
    // The view stays valid until the next call.
    virtual boost::asio::awaitable<Result<std::string_view>> read_some() = 0;
};

}  // namespace tavrinel
