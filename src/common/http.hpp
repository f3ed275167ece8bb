// The HTTP message types every module's handlers speak (Boost.Beast), and small
// builders for the answers the engine gives.
#pragma once

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tavrinel {

namespace http = boost::beast::http;

using HttpHeader = http::request_header<>;
using HttpResponse = http::response<http::string_body>;

// An answer with no body.
HttpResponse empty_response(http::status status);
// Compact JSON with content-type "application/json".
HttpResponse json_response(http::status status, const Json& body);
// Plain text with content-type "text/plain; charset=utf-8".
HttpResponse text_response(http::status status, std::string body);
// Any bytes with the given content type.
HttpResponse bytes_response(http::status status, std::string_view content_type, std::string body);

}  // namespace tavrinel
