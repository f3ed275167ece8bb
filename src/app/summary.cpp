/*
 * Builds the collection summary from a single call to the store's source list. It counts the
 * entries whose status is "ready" and adds up their "segments" as the evidence count. It returns
 * these totals with fixed descriptive fields and the list itself.
 */
#include "app/summary.hpp"

#include <cstdint>

#include "store/extracted.hpp"
#include "store/store.hpp"

namespace tavrinel {

Result<Json> build_summary(const AppState& app) {
    TVL_TRY(Json sources, app.store->source_list());
    std::uint64_t ready = 0;
    std::uint64_t evidence = 0;
    for (const Json& entry : sources) {
        if (!entry.is_object()) continue;
        auto status = entry.find("status");
        // Only the exact string "ready" counts; a missing or non-string status is passed over.
        if (status != entry.end() && status->is_string() && status->get_ref<const std::string&>() == "ready") ++ready;
        auto segments = entry.find("segments");
        // Segment counts that are negative or not integers add nothing: segments of 3, -1 and 4.5
        // give an evidence count of 3.
        if (segments != entry.end() && segments->is_number_integer()) {
            if (segments->is_number_unsigned())
                evidence += segments->get<std::uint64_t>();
            else if (segments->get<std::int64_t>() >= 0)
                evidence += static_cast<std::uint64_t>(segments->get<std::int64_t>());
        }
    }
    Json summary = Json::object();
    summary["data_location"] = "On this computer; selected evidence is shared when requested";
    summary["dimensions"] = EMBEDDING_DIM;
    summary["evidence"] = evidence;
    summary["model"] = kEmbeddingModel;
    summary["ready"] = ready;
    summary["runtime"] = "Tavrinel engine service with a local Python model worker";
    // Counts every entry, including those that are not objects, so it can exceed the ready count.
    summary["sources"] = static_cast<std::uint64_t>(sources.size());
    summary["sources_detail"] = std::move(sources);
    return summary;
}

}  // namespace tavrinel
