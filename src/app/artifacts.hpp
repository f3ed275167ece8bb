// Reading an evidence item's media artifact (an image, a video frame, an audio
// clip) for delivery out of the engine: only files inside the data directory's
// sources folder, and never more than 8 MiB.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "store/evidence_row.hpp"

namespace tavrinel {

// The largest artifact delivered: 8 MiB. A file of exactly this size is delivered.
inline constexpr std::uint64_t kArtifactDeliveryLimit = 8ull * 1024 * 1024;

// The artifact's bytes. The caller fetched `row` with Store::get_evidence and
// decides the media type from its kind.
boost::asio::awaitable<Result<std::string>> read_media_artifact(std::shared_ptr<AppState> app, EvidenceRow row);

}  // namespace tavrinel
