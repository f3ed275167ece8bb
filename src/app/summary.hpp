// The collection summary: how many sources and evidence items the engine holds,
// the embedding model, where the data lives, and the source list itself.
#pragma once

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

// The model the evidence vectors are reported to come from, by the summary and
// by the capabilities tool; their length is the store's EMBEDDING_DIM.
inline constexpr const char* kEmbeddingModel = "google/embeddinggemma-2";

// Calls the store (run it through call_store); the store is asked once, so
// the counts and `sources_detail` always agree.
Result<Json> build_summary(const AppState& app);

}  // namespace tavrinel
