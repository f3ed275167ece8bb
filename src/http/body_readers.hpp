// Reading request bodies for the handlers: the whole JSON body, or the opening
// of a multipart body, each with its plain-text rejection ("text/plain;
// charset=utf-8"), which every client of the engine gets alike:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <reason>"
//   400 "Failed to parse the request body as JSON: <reader's message>"
//   422 "Failed to deserialize the JSON body into the target type: <detail>"
//   400 "Invalid `boundary` for `multipart/form-data` request"
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "http/router.hpp"

namespace tavrinel {

// The message a body stream fails with once the body passes the router's limit.
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// JSON bodies are held in memory whole, so on every listener they stay under
// the MCP listener's limit; the UI listener's far larger limit is for the
// multipart upload, which streams to disk.
inline constexpr std::uint64_t kJsonBodyLimit = 2 * 1024 * 1024;

// True for "application/json" and any "application/<x>+json", parameters ignored.
bool is_json_content_type(const HttpHeader& header);

// The whole body read into memory under the smaller of the router's limit and
// kJsonBodyLimit. A declared length over it fails before anything is read;
// otherwise the read stops at the first chunk past it. Fails with
// kLengthLimitExceeded or the connection's read error.
boost::asio::awaitable<Result<std::string>> read_whole_body(RequestContext& ctx);

// Content type check, then the whole body; a rejection comes back as the
// ready-made plain-text answer. For handlers that decode the text themselves.
boost::asio::awaitable<std::variant<std::string, HttpResponse>> read_json_text(RequestContext& ctx);

// The 400 for a body that is not JSON, with the reader's message.
HttpResponse json_syntax_rejection(std::string_view message);

// read_json_text, then the JSON parse (keeping the text of float numbers in
// `number_texts` when given); a rejection comes back as the ready-made
// plain-text answer. Decoding the value into a typed record is the handler's,
// answered with json_data_rejection.
boost::asio::awaitable<std::variant<Json, HttpResponse>> read_json_body(RequestContext& ctx,
                                                                        NumberTexts* number_texts = nullptr);

// The 422 for well-formed JSON that does not fit the target type. `detail` is
// the offending field's path, ": " and the reader's message, or the message
// alone when there is no path.
HttpResponse json_data_rejection(std::string_view detail);

// The multipart/form-data opener: the `boundary` parameter of a readable
// multipart/form-data Content-Type, or the 400 boundary rejection.
std::variant<std::string, HttpResponse> open_multipart(const RequestContext& ctx);

}  // namespace tavrinel
