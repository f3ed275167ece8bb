// The body of an asset's answer: the bytes compiled into the executable, handed
// to the connection straight from where they lie, never copied per answer. Any
// local program may ask for them, and many answers that nobody reads must cost
// the engine no more than their connections. The index page carries the token
// in place of its placeholder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/body_stream.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "http/client_connection.hpp"

namespace tavrinel {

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

}  // namespace tavrinel
