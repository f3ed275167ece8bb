// The background ingestion of one accepted import: a worker of the light or
// heavy pool extracts the stored file's evidence, the items are read and their
// artifacts checked, and the store commits them; any failure is logged, recorded
// as the job's error and the source's folder removed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "store/extracted.hpp"

namespace tavrinel {

inline constexpr const char* kInvalidArtifact = "Worker returned an invalid evidence artifact";

struct IngestionJob {
    // The stored file: sources/<source id>/source.<ext> in the data directory.
    std::filesystem::path path;
    // The source's folder: sources/<source id> in the data directory. Artifacts
    // must lie inside it.
    std::filesystem::path directory;
    std::string title;
    std::string source_id;
    std::string job_id;
    std::shared_ptr<AppState> app;
    // The heavy pool instead of the light one.
    bool heavy = false;
};

// Runs the whole ingestion; never fails, never awaited by anyone.
boost::asio::awaitable<void> run_ingestion_job(IngestionJob job);

// Reads the worker's `segments` value into items, in order, stopping at the
// first item that does not read (objects, or arrays of the seven fields).
Result<std::vector<Extracted>> collect_extracted(const Json& segments);

// Every item's artifact must resolve to a file inside `folder` (itself taken as
// it is, not resolved). Runs on the calling task.
Status check_artifacts(const std::vector<Extracted>& items, const std::filesystem::path& folder);

}  // namespace tavrinel
