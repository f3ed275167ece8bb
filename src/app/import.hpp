// File import: the first field of an upload's multipart body becomes a queued
// source whose background ingestion is started at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "common/body_stream.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

// 4 GiB: a file of exactly this size is accepted, one byte more is refused.
inline constexpr std::uint64_t kMaxUploadBytes = 4ull * 1024 * 1024 * 1024;
// Files larger than 200 MiB (and every video) are extracted by the heavy pool.
inline constexpr std::uint64_t kHeavyThresholdBytes = 200ull * 1024 * 1024;
inline constexpr std::int64_t kMaxPendingJobs = 1000;

inline constexpr const char* kChooseFile = "Choose a file";
inline constexpr const char* kFileSizeRefused = "Choose a non-empty file smaller than 4 GB";
inline constexpr const char* kUnsupportedFileType = "Unsupported file type";
inline constexpr const char* kTooManyPending = "Too many imports are already pending. Wait for indexing to finish.";

// The lower-case extension of the file name's last path component: none for a
// name without ".", for one whose only "." leads, and for "." and ".."; empty
// for a name ending in ".".
std::optional<std::string> file_extension(std::string_view title);
// "document", "image", "video" or "audio" for the accepted extensions.
std::optional<std::string_view> source_kind_for_extension(std::string_view extension);

// Reads the body's first field into a new source: {"duplicate": false, "job_id",
// "source_id", "status": "queued"}, or {"duplicate": true, "source_id"} when a
// live source holds the same content. `boundary` is the multipart boundary of
// the request's Content-Type.
boost::asio::awaitable<Result<Json>> import_upload(std::shared_ptr<AppState> app, BodyStream& body,
                                                   std::string boundary);

}  // namespace tavrinel
