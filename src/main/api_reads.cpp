// The read-only JSON handlers: summary, lists, one evidence item with its
// neighbours, a source's evidence and the connection details.
#include <limits>

#include "app/file_ops.hpp"
#include "app/store_calls.hpp"
#include "app/summary.hpp"
#include "common/blocking.hpp"
#include "common/unicode.hpp"
#include "main/api_handlers.hpp"
#include "main/error_response.hpp"
#include "store/store.hpp"

namespace tavrinel {

namespace {

using boost::asio::awaitable;

// Serializes each row in its given order with serialize_evidence_hit; an empty vector gives an
// empty JSON array, not null.
Json evidence_array(const std::vector<EvidenceRow>& rows) {
    Json out = Json::array();
    for (const EvidenceRow& row : rows) out.push_back(serialize_evidence_hit(row));
    return out;
}

}  // namespace

awaitable<HttpResponse> handle_summary(RequestContext& ctx) {
    // The state is captured by reference and the lambda is handed to call_store rather than run
    // here; whatever it returns, value or failure, goes to json_or_error.
    auto summary = [&state = *ctx.state] { return build_summary(state); };
    co_return json_or_error(co_await call_store(*ctx.state, std::move(summary)));
}

awaitable<HttpResponse> handle_sources(RequestContext& ctx) {
    auto list = [&store = *ctx.state->store] { return store.source_list(); };
    co_return json_or_error(co_await call_store(*ctx.state, std::move(list)));
}

awaitable<HttpResponse> handle_jobs(RequestContext& ctx) {
    auto list = [&store = *ctx.state->store] { return store.recent_jobs(); };
    co_return json_or_error(co_await call_store(*ctx.state, std::move(list)));
}

awaitable<HttpResponse> handle_connection(RequestContext& ctx) {
    const std::shared_ptr<AppState>& state = ctx.state;
    // The path is copied into the lambda, which runs on the blocking pool; the size limit passed
    // is the largest size_t, so the read has no cap.
    std::filesystem::path file = state->data_dir / "tunnel-url";
    auto read_text = [file]() -> Result<std::string> {
        TVL_TRY(std::string content, read_whole_file(file, std::numeric_limits<std::size_t>::max()));
        if (!is_valid_utf8(content)) return Error("stream did not contain valid UTF-8");
        return content;
    };
    Result<std::string> text = co_await run_blocking(*state->blocking, std::move(read_text));
    // Any failure, whether a missing file, a read error or text that is not UTF-8, answers null
    // for public_url instead of an error response; text that loads is trimmed of surrounding white
    // space.
    Json public_url = text.ok() ? Json(std::string(trim_white_space(*text))) : Json(nullptr);
    co_return json_response(http::status::ok,
                            Json{{"local_url", "http://127.0.0.1:" + std::to_string(state->mcp_port) + "/mcp"},
                                 {"note", kConnectionNote},
                                 {"public_url", std::move(public_url)},
                                 {"token", state->token}});
}

awaitable<HttpResponse> handle_evidence(RequestContext& ctx) {
    Store& store = *ctx.state->store;
    auto item = [&store, &id = ctx.id] { return store.get_evidence(id); };
    Result<EvidenceRow> row = co_await call_store(*ctx.state, std::move(item));
    // A failed item read ends the handler before the neighbours are asked for.
    if (!row.ok()) co_return error_response(row.error());
    Json evidence = serialize_evidence_hit(*row);
    // A separate read: the item and its neighbours are not one transaction.
    auto nearby = [&store, &id = ctx.id] { return store.nearby_evidence(id); };
    Result<std::vector<EvidenceRow>> neighbours = co_await call_store(*ctx.state, std::move(nearby));
    // A failure here discards the item already serialized, so the answer holds both parts or
    // neither.
    if (!neighbours.ok()) co_return error_response(neighbours.error());
    co_return json_response(http::status::ok,
                            Json{{"evidence", std::move(evidence)}, {"neighbors", evidence_array(*neighbours)}});
}

awaitable<HttpResponse> handle_source_evidence(RequestContext& ctx) {
    auto items = [&store = *ctx.state->store, &id = ctx.id] { return store.source_evidence(id); };
    Result<std::vector<EvidenceRow>> rows = co_await call_store(*ctx.state, std::move(items));
    if (!rows.ok()) co_return error_response(rows.error());
    // Unlike handle_evidence, the rows are sent as a bare JSON array with no wrapping object.
    co_return json_response(http::status::ok, evidence_array(*rows));
}

}  // namespace tavrinel
