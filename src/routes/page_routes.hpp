// The browser client's routes on the UI router: the index page and its four
// fixed assets, GET only. None of them needs the token; the UI guard still runs
// its host and origin checks and adds its headers to their answers.
//
// The index page carries the token itself. Host and Origin stop other web
// sites, not other programs on this machine, so the page goes only to a peer
// whose socket is owned by the user that runs the engine, or by root; the
// token file is readable by that user alone, and the page must give no more.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "common/error.hpp"
#include "common/http.hpp"
#include "http/client_connection.hpp"

namespace tavrinel {

struct AppState;

// The index page carrying the running engine's token.
HttpResponse handle_index(const AppState& state, ClientConnection& client);

// The body of the 403 that anyone else gets instead of the page.
inline constexpr std::string_view kIndexOwnerOnly = "This page is served only to the account that runs Tavrinel";

// True when a peer socket owned by `uid` may be given the page: the engine's
// own (effective) user or root.
bool may_open_index(uid_t uid);

// The page when `peer_owner` may open it; otherwise, and whenever the owner
// could not be found, 403 with kIndexOwnerOnly as plain text.
HttpResponse handle_index_for_peer(const AppState& state, const Result<uid_t>& peer_owner, ClientConnection& client);

HttpResponse handle_style_css(ClientConnection& client);
HttpResponse handle_app_js(ClientConnection& client);
HttpResponse handle_connections_js(ClientConnection& client);
HttpResponse handle_brand_png(ClientConnection& client);

}  // namespace tavrinel
