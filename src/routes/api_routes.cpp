// The UI listener's JSON API: the summary, the lists, evidence with its
// neighbours, the connection details, and the handlers that change or search
// the collection (upload, search, the delete of a source). Each answers 200
// with its JSON, or a failure through error_response; body rejections are the
// body readers' plain-text answers.
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/app_state.hpp"
#include "app/file_ops.hpp"
#include "app/import.hpp"
#include "app/search.hpp"
#include "app/store_calls.hpp"
#include "app/summary.hpp"
#include "common/blocking.hpp"
#include "common/unicode.hpp"
#include "common/uuid_parse.hpp"
#include "http/body_readers.hpp"
#include "http/error_response.hpp"
#include "routes/routes.hpp"
#include "store/store.hpp"

namespace tavrinel {

namespace {

using boost::asio::awaitable;

constexpr const char* kConnectionNote = "Private development endpoint. This computer must remain awake and online.";

Json evidence_array(const std::vector<EvidenceRow>& rows) {
    Json out = Json::array();
    for (const EvidenceRow& row : rows) out.push_back(serialize_evidence_hit(row));
    return out;
}

awaitable<HttpResponse> handle_summary(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto summary = [&app = *state] { return build_summary(app); };
    co_return json_or_error(co_await call_store(*state, std::move(summary)));
}

awaitable<HttpResponse> handle_sources(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto list = [&store = *state->store] { return store.source_list(); };
    co_return json_or_error(co_await call_store(*state, std::move(list)));
}

awaitable<HttpResponse> handle_jobs(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto list = [&store = *state->store] { return store.recent_jobs(); };
    co_return json_or_error(co_await call_store(*state, std::move(list)));
}

awaitable<HttpResponse> handle_connection(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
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

awaitable<HttpResponse> handle_evidence(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    Store& store = *state->store;
    auto item = [&store, &id = ctx.id] { return store.get_evidence(id); };
    Result<EvidenceRow> row = co_await call_store(*state, std::move(item));
    if (!row.ok()) co_return error_response(row.error());
    Json evidence = serialize_evidence_hit(*row);
    // A separate read: the item and its neighbours are not one transaction.
    auto nearby = [&store, &id = ctx.id] { return store.nearby_evidence(id); };
    Result<std::vector<EvidenceRow>> neighbours = co_await call_store(*state, std::move(nearby));
    if (!neighbours.ok()) co_return error_response(neighbours.error());
    co_return json_response(http::status::ok,
                            Json{{"evidence", std::move(evidence)}, {"neighbors", evidence_array(*neighbours)}});
}

awaitable<HttpResponse> handle_source_evidence(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto items = [&store = *state->store, &id = ctx.id] { return store.source_evidence(id); };
    Result<std::vector<EvidenceRow>> rows = co_await call_store(*state, std::move(items));
    if (!rows.ok()) co_return error_response(rows.error());
    co_return json_response(http::status::ok, evidence_array(*rows));
}

awaitable<HttpResponse> handle_upload(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto boundary = open_multipart(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&boundary)) co_return std::move(*rejection);
    Result<Json> imported = co_await import_upload(state, ctx.body, std::get<std::string>(std::move(boundary)));
    if (!imported.ok()) co_return error_response(imported.error());
    co_return json_response(http::status::ok, *imported);
}

awaitable<HttpResponse> answer_search(std::shared_ptr<AppState> state, Search search) {
    Result<Json> result = co_await search_evidence(std::move(state), std::move(search));
    if (!result.ok()) co_return error_response(result.error());
    co_return json_response(http::status::ok, *result);
}

awaitable<HttpResponse> handle_search(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto body = co_await read_json_text(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    // Read from the text itself, so that a key given twice is refused.
    auto decoded = Search::from_json_body(std::get<std::string>(body));
    if (auto* failure = std::get_if<JsonTextFailure>(&decoded)) {
        if (failure->syntax) co_return json_syntax_rejection(failure->message);
        co_return json_data_rejection(failure->with_path());
    }
    // The query worker may take long; a client that leaves meanwhile abandons it.
    auto answer = answer_search(state, std::get<Search>(std::move(decoded)));
    co_return co_await unless_client_leaves(ctx.client, std::move(answer));
}

awaitable<HttpResponse> handle_delete_source(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    Result<std::string> canonical = parse_uuid(ctx.id);
    if (!canonical.ok()) co_return error_response(canonical.error());

    // The store compares ids exactly; the paths it returns all lie in the folder below.
    auto remove_source = [&store = *state->store, &id = ctx.id] { return store.delete_source(id); };
    Result<std::vector<std::string>> deleted = co_await call_store(*state, std::move(remove_source));
    if (!deleted.ok()) co_return error_response(deleted.error());

    // Stored ids, and the folders named after them, are lower-case hyphenated. An id
    // in any other form matched no row above, so it must not remove a folder either
    // (on a case-insensitive file system it could name a live source's folder).
    if (*canonical == ctx.id) {
        std::filesystem::path folder = state->data_dir / "sources" / ctx.id;
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::status(folder, ec))) {
            auto remove_folder = [folder]() -> Status {
                std::error_code remove_ec;
                std::filesystem::remove_all(folder, remove_ec);
                if (remove_ec) return filesystem_error(remove_ec);
                return {};
            };
            Status removed = co_await run_blocking(*state->blocking, std::move(remove_folder));
            if (!removed.ok()) co_return error_response(removed.error());
        }
    }
    co_return json_response(http::status::ok, Json{{"deleted", ctx.id}, {"original_user_file_deleted", false}});
}

}  // namespace

void add_api_routes(RouteTable& routes) {
    routes.add(http::verb::get, "/api/summary", handle_summary);
    routes.add(http::verb::get, "/api/sources", handle_sources);
    routes.add(http::verb::get, "/api/jobs", handle_jobs);
    routes.add(http::verb::post, "/api/upload", handle_upload);
    routes.add(http::verb::post, "/api/search", handle_search);
    routes.add(http::verb::get, "/api/connection", handle_connection);
    routes.add(http::verb::delete_, "/api/sources/{id}", handle_delete_source);
    routes.add(http::verb::get, "/api/sources/{id}/evidence", handle_source_evidence);
    routes.add(http::verb::get, "/api/evidence/{id}", handle_evidence);
}

}  // namespace tavrinel
