// The one implementation of the six tools. Every tool only reads: the store's
// reads and the service operations do the work, this file only shapes results.
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/artifacts.hpp"
#include "app/search.hpp"
#include "app/store_calls.hpp"
#include "app/summary.hpp"
#include "common/base64.hpp"
#include "mcp/tools.hpp"
#include "store/evidence_kinds.hpp"
#include "store/evidence_row.hpp"
#include "store/store.hpp"

namespace tavrinel {
namespace {

using boost::asio::awaitable;

// Returns the serialized row alone for an unknown kind or one without a fetch content type;
// otherwise it adds the media bytes as one more content item after the row's text.
awaitable<Result<Json>> fetch_tool(std::shared_ptr<AppState> state, const Json& arguments) {
    TVL_CO_TRY(std::string id, require_evidence_id(arguments));
    // The lambda holds references to the store and to id; both outlive it because this frame waits
    // on call_store before going on.
    auto item = [&store = *state->store, &id] { return store.get_evidence(id); };
    TVL_CO_TRY(EvidenceRow row, co_await call_store(*state, std::move(item)));
    Json result = json_tool_result(serialize_evidence_hit(row));
    const EvidenceKind* kind = find_evidence_kind(row.kind);
    if (kind == nullptr || kind->fetch_content_type.empty()) co_return result;

    // A failed read drops the whole result: no part of the evidence goes out.
    auto bytes = co_await read_media_artifact(state, row);
    if (!bytes.ok()) co_return std::move(bytes).error();
    Json media_item = Json::object();
    media_item["type"] = kind->fetch_content_type;
    // Media goes out base64-encoded, typed by the kind table's content type and MIME type.
    media_item["data"] = base64_encode(*bytes);
    media_item["mimeType"] = kind->fetch_media_type;
    result["content"].push_back(std::move(media_item));
    co_return result;
}

// Runs synchronously and reads the store directly, so run_tool calls it only through call_store; a
// missing id or store error returns early through TVL_TRY.
Result<Json> neighbors_tool(AppState& state, const Json& arguments) {
    TVL_TRY(std::string id, require_evidence_id(arguments));
    TVL_TRY(std::vector<EvidenceRow> rows, state.store->nearby_evidence(id));
    Json matches = Json::array();
    for (const EvidenceRow& row : rows) matches.push_back(serialize_evidence_hit(row));
    return json_tool_result(
        Json{{"matches", std::move(matches)},
             {"note", "Neighbor evidence is available but has not necessarily been inspected."}});
}

}  // namespace

// Matches the exact tool name; any other name, including the empty one endpoint passes when params
// lack a name, ends as the "Unknown tool" error.
awaitable<Result<Json>> run_tool(std::shared_ptr<AppState> state, std::string name, Json arguments) {
    if (name == "capabilities") co_return json_tool_result(capabilities_value());
    if (name == "list_sources") {
        auto list = [&store = *state->store] { return store.source_list(); };
        TVL_CO_TRY(Json sources, co_await call_store(*state, std::move(list)));
        co_return json_tool_result(std::move(sources));
    }
    if (name == "search") {
        TVL_CO_TRY(Search search, Search::from_value(arguments));
        auto found = co_await search_evidence(state, std::move(search));
        if (!found.ok()) co_return std::move(found).error();
        co_return json_tool_result(std::move(found).value());
    }
    if (name == "fetch") co_return co_await fetch_tool(std::move(state), arguments);
    if (name == "neighbors") {
        // Captures arguments by reference; it stays valid because this frame waits for call_store
        // to finish.
        auto nearby = [&app = *state, &arguments] { return neighbors_tool(app, arguments); };
        co_return co_await call_store(*state, std::move(nearby));
    }
    if (name == "collection_coverage") {
        auto summary_of = [&app = *state] { return build_summary(app); };
        TVL_CO_TRY(Json summary, co_await call_store(*state, std::move(summary_of)));
        co_return json_tool_result(std::move(summary));
    }
    co_return Error("Unknown tool");
}

// Never fails: every Error becomes a tool error result, so the JSON-RPC answer is a result even
// when the tool itself failed.
awaitable<Json> call_tool(std::shared_ptr<AppState> state, std::string name, Json arguments) {
    auto result = co_await run_tool(std::move(state), std::move(name), std::move(arguments));
    if (!result.ok()) co_return tool_error_result(result.error());
    co_return std::move(result).value();
}

}  // namespace tavrinel
