// The JSON handlers that change or search the collection: upload, search and
// the delete of a source.
#include <system_error>

#include "app/file_ops.hpp"
#include "app/import.hpp"
#include "app/search.hpp"
#include "app/store_calls.hpp"
#include "common/blocking.hpp"
#include "main/api_handlers.hpp"
#include "main/body_readers.hpp"
#include "main/error_response.hpp"
#include "main/uuid_parse.hpp"
#include "store/store.hpp"

namespace tavrinel {

using boost::asio::awaitable;

awaitable<HttpResponse> handle_upload(RequestContext& ctx) {
    auto boundary = open_multipart(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&boundary)) co_return std::move(*rejection);
    Result<Json> imported = co_await import_upload(ctx.state, ctx.body, std::get<std::string>(std::move(boundary)));
    if (!imported.ok()) co_return error_response(imported.error());
    co_return json_response(http::status::ok, *imported);
}

namespace {

awaitable<HttpResponse> answer_search(std::shared_ptr<AppState> state, Search search) {
    Result<Json> result = co_await search_evidence(std::move(state), std::move(search));
    if (!result.ok()) co_return error_response(result.error());
    co_return json_response(http::status::ok, *result);
}

}  // namespace

awaitable<HttpResponse> handle_search(RequestContext& ctx) {
    auto body = co_await read_json_text(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    // Read from the text itself, so that a key given twice is refused.
    auto decoded = Search::from_json_body(std::get<std::string>(body));
    if (auto* failure = std::get_if<JsonTextFailure>(&decoded)) {
        if (failure->syntax) co_return json_syntax_rejection(failure->message);
        co_return json_data_rejection(failure->with_path());
    }
    // The query worker may take long; a client that leaves meanwhile abandons it.
    auto answer = answer_search(ctx.state, std::get<Search>(std::move(decoded)));
    co_return co_await unless_client_leaves(ctx.client, std::move(answer));
}

awaitable<HttpResponse> handle_delete_source(RequestContext& ctx) {
    const std::shared_ptr<AppState>& state = ctx.state;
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

}  // namespace tavrinel
