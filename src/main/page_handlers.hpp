// The five GET handlers that serve the browser client from the assets compiled
// into the executable. None of them needs the token; the UI guard still runs
// its host and origin checks and adds its headers to their answers.
//
// The bytes go out through the connection straight from the executable, never
// copied per answer: any local program may ask for them, and many answers that
// nobody reads must cost the engine no more than their connections.
//
// The index page carries the token itself. Host and Origin stop other web
// sites, not other programs on this machine, so the page goes only to a peer
// whose socket is owned by the user that runs the engine, or by root; the
// token file is readable by that user alone, and the page must give no more.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/body_stream.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "main/client_connection.hpp"

namespace tavrinel {

struct AppState;

// The 18-byte placeholder the index page holds once, in its token meta element.
inline constexpr std::string_view kTokenPlaceholder = "__TAVRINEL_TOKEN__";

// Escapes the characters that mean something inside a double- or single-quoted
// HTML attribute value. Tokens the engine creates are hex digits and pass
// unchanged; a token written by hand into the token file cannot break the page.
std::string escape_html_attribute(std::string_view text);

// The page with every occurrence of the placeholder replaced by the escaped
// token, in one string (the plain form of what AssetBody sends in pieces).
std::string render_index(std::string_view page, std::string_view token);

// The body of an asset's answer: pieces of bytes handed out one after another
// from where they lie. An index page's pieces are the page's own bytes between
// its placeholders and, in their place, the escaped token, which the body holds.
class AssetBody final : public BodyStream {
public:
    explicit AssetBody(std::string_view bytes);
    AssetBody(std::string_view page, std::string_view token);
    AssetBody(const AssetBody&) = delete;
    AssetBody& operator=(const AssetBody&) = delete;

    boost::asio::awaitable<Result<std::string_view>> read_some() override;
    std::uint64_t size() const { return size_; }

private:
    std::string escaped_token_;
    std::vector<std::string_view> pieces_;
    std::size_t next_ = 0;
    std::uint64_t size_ = 0;
};

// 200 with `content_type`, the body streamed through `client`.
HttpResponse asset_response(ClientConnection& client, std::string_view content_type,
                            std::unique_ptr<AssetBody> body);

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
