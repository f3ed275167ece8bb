#include "app/search.hpp"

#include <chrono>
#include <vector>

#include "app/store_calls.hpp"
#include "common/unicode.hpp"
#include "store/store.hpp"
#include "worker/worker.hpp"

namespace tavrinel {

JsonRecord<Search> Search::json_record() {
    // The filters take their defaults in the array form too, so an array may
    // end after any element from the query on.
    return JsonRecord<Search>("Search")
        .field("query", &Search::query)
        .field_or("source_id", &Search::source_id, std::optional<std::string>())
        .field_or("kind", &Search::kind, std::optional<std::string>())
        .field_or("keyword_only", &Search::keyword_only, false)
        .field_or("limit", &Search::limit, std::uint64_t{12});
}

Result<Search> Search::from_value(const Json& value) { return read_json<Search>(value); }

std::variant<Search, JsonTextFailure> Search::from_json_body(std::string_view text) {
    return read_json_text<Search>(text);
}

void start_search_copy(const std::shared_ptr<AppState>& app) { app->search_copy_builder->start(app); }

boost::asio::awaitable<Result<Json>> search_evidence(std::shared_ptr<AppState> app, Search search) {
    start_search_copy(app);
    std::string query(trim_white_space(search.query));
    // Counted in Unicode scalar values, so 2,000 multi-byte characters pass.
    std::size_t characters = utf8_length(query);
    if (characters == 0 || characters > kMaxQueryCharacters) co_return Error("Search needs 1\u20132,000 characters");
    const auto started = std::chrono::steady_clock::now();

    std::optional<std::vector<float>> vector;
    if (!search.keyword_only) {
        Json request = {{"method", "query"}, {"query", query}};
        TVL_CO_TRY(Json result, co_await app->query_worker->call(std::move(request)));
        Json member = nullptr;
        if (result.is_object()) {
            auto found = result.find("vector");
            if (found != result.end()) member = *found;
        }
        // The length is the store's to check ("Invalid query vector").
        TVL_CO_TRY(std::vector<float> values, read_json<std::vector<float>>(member));
        vector = std::move(values);
    }

    // Waits, holding no thread and no lock, for a copy being built and for
    // the searches before this one; the store's lock is then free for others
    // but for this one search.
    AsyncMutex::Guard turn = co_await app->search_copy_builder->turn();
    auto ranked = [&store = *app->store, &query, &vector, &search] {
        return store.hybrid_search(query, vector, search.source_id, search.kind, search.limit);
    };
    Result<std::vector<SearchHit>> found = co_await call_store(*app, std::move(ranked));
    turn.release();
    TVL_CO_TRY(std::vector<SearchHit> hits, std::move(found));
    Json matches = Json::array();
    for (const SearchHit& hit : hits) matches.push_back(serialize_evidence_hit(hit));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    Json answer = Json::object();
    answer["elapsed_ms"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    answer["matches"] = std::move(matches);
    answer["mode"] = search.keyword_only ? "keyword" : "hybrid";
    answer["note"] = kSearchNote;
    answer["query"] = std::move(query);
    co_return answer;
}

}  // namespace tavrinel
