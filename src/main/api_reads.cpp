// The read-only JSON handlers: summary, lists, one evidence item with its
// neighbours, a source's evidence and the connection details.
#include <limits>

#include "app/file_ops.hpp"
#include "app/summary.hpp"
#include "common/blocking.hpp"
#include "common/unicode.hpp"
#include "main/api_handlers.hpp"
#include "main/error_response.hpp"
#include "store/store.hpp"

namespace tavrinel {

namespace {

using boost::asio::awaitable;

Json evidence_array(const std::vector<EvidenceRow>& rows) {
    Json out = Json::array();
    for (const EvidenceRow& row : rows) out.push_back(serialize_evidence_hit(row));
    return out;
}

}  // namespace

awaitable<HttpResponse> handle_summary(RequestContext& ctx) { co_return json_or_error(build_summary(*ctx.state)); }

awaitable<HttpResponse> handle_sources(RequestContext& ctx) { co_return json_or_error(ctx.state->store->source_list()); }

awaitable<HttpResponse> handle_jobs(RequestContext& ctx) { co_return json_or_error(ctx.state->store->recent_jobs()); }

awaitable<HttpResponse> handle_connection(RequestContext& ctx) {
    const std::shared_ptr<AppState>& state = ctx.state;
    std::filesystem::path file = state->data_dir / "tunnel-url";
    auto read_text = [file]() -> Result<std::string> {
        TVL_TRY(std::string content, read_whole_file(file, std::numeric_limits<std::size_t>::max()));
        if (!is_valid_utf8(content)) return Error("stream did not contain valid UTF-8");
        return content;
    };
    Result<std::string> text = co_await run_blocking(*state->blocking, std::move(read_text));
    Json public_url = text.ok() ? Json(std::string(trim_white_space(*text))) : Json(nullptr);
    co_return json_response(http::status::ok,
                            Json{{"local_url", "http://127.0.0.1:" + std::to_string(state->mcp_port) + "/mcp"},
                                 {"note", kConnectionNote},
                                 {"public_url", std::move(public_url)},
                                 {"token", state->token}});
}

awaitable<HttpResponse> handle_evidence(RequestContext& ctx) {
    Store& store = *ctx.state->store;
    Result<EvidenceRow> row = store.get_evidence(ctx.id);
    if (!row.ok()) co_return error_response(row.error());
    Json evidence = serialize_evidence_hit(*row);
    // A separate read: the item and its neighbours are not one transaction.
    Result<std::vector<EvidenceRow>> neighbours = store.nearby_evidence(ctx.id);
    if (!neighbours.ok()) co_return error_response(neighbours.error());
    co_return json_response(http::status::ok,
                            Json{{"evidence", std::move(evidence)}, {"neighbors", evidence_array(*neighbours)}});
}

awaitable<HttpResponse> handle_source_evidence(RequestContext& ctx) {
    Result<std::vector<EvidenceRow>> rows = ctx.state->store->source_evidence(ctx.id);
    if (!rows.ok()) co_return error_response(rows.error());
    co_return json_response(http::status::ok, evidence_array(*rows));
}

}  // namespace tavrinel
