// The JSON API of the UI listener and the two byte routes (artifact, media).
// Each handler answers 200 with its JSON (or bytes), or a failure through
// error_response; body rejections are the framework's plain-text answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/http.hpp"
#include "main/router.hpp"

namespace tavrinel {

inline constexpr const char* kConnectionNote = "Private development endpoint. Mac must remain awake and online.";

boost::asio::awaitable<HttpResponse> handle_summary(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_sources(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_jobs(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_connection(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_evidence(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_source_evidence(RequestContext& ctx);

boost::asio::awaitable<HttpResponse> handle_upload(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_search(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_delete_source(RequestContext& ctx);

boost::asio::awaitable<HttpResponse> handle_evidence_artifact(RequestContext& ctx);
boost::asio::awaitable<HttpResponse> handle_source_media(RequestContext& ctx);

}  // namespace tavrinel
