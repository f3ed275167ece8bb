// `search_reference DIR` answers searches over DIR/tavrinel.sqlite with the SQL
// search alone (Store::hybrid_search_reference, never the in-memory copy): the
// answers the engine must give to the bit, for the end-to-end tests that run
// an engine on a collection written by `search_bench --fill`.
//
// Reads one search per line on standard input, a JSON object with `query`,
// optional `vector` (numbers), `source_id`, `kind` and `limit` (default 12),
// and writes one line per search: {"matches": [Evidence JSON...]} or
// {"error": message}.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "store/store.hpp"

namespace {

using namespace tavrinel;

std::optional<std::string> optional_text(const Json& search, const char* key) {
    auto found = search.find(key);
    if (found == search.end() || found->is_null()) return std::nullopt;
    return found->get<std::string>();
}

Json answer(Store& store, const Json& search) {
    std::optional<std::vector<float>> vector;
    if (auto found = search.find("vector"); found != search.end() && !found->is_null())
        vector = found->get<std::vector<float>>();
    auto hits = store.hybrid_search_reference(search.at("query").get<std::string>(), vector,
                                              optional_text(search, "source_id"), optional_text(search, "kind"),
                                              search.value("limit", std::size_t{12}));
    if (!hits.ok()) return Json{{"error", hits.error().message()}};
    Json matches = Json::array();
    for (const SearchHit& hit : *hits) matches.push_back(serialize_evidence_hit(hit));
    return Json{{"matches", std::move(matches)}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: search_reference DIR < searches\n");
        return 2;
    }
    auto store = Store::open(std::filesystem::path(argv[1]) / "tavrinel.sqlite");
    if (!store.ok()) {
        std::fprintf(stderr, "%s\n", store.error().message().c_str());
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << answer(**store, Json::parse(line)).dump() << '\n' << std::flush;
    }
    return 0;
}
