// The evidence search behind POST /api/search and the MCP "search" tool: the
// arguments record, its reading from JSON, and the search itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/typed_json.hpp"

namespace tavrinel {

inline constexpr const char* kSearchNote =
    "Ranks express relevance, not factual confidence. Fetch evidence before detailed claims.";
inline constexpr std::size_t kMaxQueryCharacters = 2000;

struct Search {
    std::string query;
    std::optional<std::string> source_id;
    std::optional<std::string> kind;
    bool keyword_only = false;
    // The store clamps it to 1..20.
    std::uint64_t limit = 12;

    // Read from an object, or from an array of the fields in this order with
    // trailing fields left to their defaults.
    static JsonRecord<Search> json_record();
    // The reader's bare message on failure (the MCP tool's arguments).
    static Result<Search> from_value(const Json& value);
    // From a request body's text: a syntax failure, or a typing failure with the
    // path of the member that failed (a key given twice included).
    static std::variant<Search, JsonTextFailure> from_json_body(std::string_view text);
};

// Starts building the store's in-memory search copy on the blocking pool,
// unless a build is running, a copy is in place or a failed build's retry is
// not due; searches that arrive meanwhile wait for it. The HTTP start-up calls
// it once serving begins; in --stdio mode the first search does.
void start_search_copy(const std::shared_ptr<AppState>& app);

// {"elapsed_ms", "matches", "mode", "note", "query"}, or the first failure:
// the query check, the query worker's call, the reading of its vector, the store.
boost::asio::awaitable<Result<Json>> search_evidence(std::shared_ptr<AppState> app, Search search);

}  // namespace tavrinel
