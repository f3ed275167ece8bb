// A streaming multipart/form-data reader over a request body: it yields each
// field's headers and then its data piece by piece as the body arrives, so a
// field is never held in memory whole.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/body_stream.hpp"
#include "common/error.hpp"

namespace tavrinel {

// The outer message of every failure of the reader; what went wrong (a malformed
// body, a failed read of the body) is kept as its cause.
inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

// The headers of one field.
struct MultipartField {
    // The `name` parameter of the field's Content-Disposition.
    std::string name;
    // The `filename` parameter, exactly as sent, when there is one.
    std::optional<std::string> file_name;
    // The field's own Content-Type header, when there is one.
    std::optional<std::string> content_type;
};

class MultipartReader {
public:
    // `boundary` is the Content-Type's boundary parameter, already unquoted.
    MultipartReader(BodyStream& body, std::string boundary);

    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // The next field's headers, or none once the closing delimiter is reached.
    // Data of the current field that was not read is skipped.
    boost::asio::awaitable<Result<std::optional<MultipartField>>> next_field();

    // The next piece of the current field's data; an empty view once the field
    // has ended. The view stays valid until the next call on the reader.
    boost::asio::awaitable<Result<std::string_view>> read_chunk();

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, FieldEnded, Finished, Failed };

    // Reads the next piece of the body into the buffer; false at the body's end.
    boost::asio::awaitable<Result<bool>> fill();
    // Moves to Failed with `cause`, returning the reader's error.
    Error fail(std::string cause);
    Error fail(const Error& cause);

    boost::asio::awaitable<Status> skip_preamble();
    boost::asio::awaitable<Status> read_after_delimiter();
    boost::asio::awaitable<Result<MultipartField>> read_headers();

    std::string_view unread() const { return std::string_view(buf_).substr(pos_); }

    BodyStream& body_;
    // "--" + boundary: how the first delimiter looks at the body's very start.
    std::string dash_boundary_;
    // CRLF "--" + boundary: how every delimiter ends the text before it.
    std::string delimiter_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    State state_ = State::Preamble;
    std::optional<Error> error_;
};

}  // namespace tavrinel
