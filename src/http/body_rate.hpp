// How slowly a request body may come, on the figures of Apache's
// mod_reqtimeout (body=20,MinRate=500): a body has kBodyGrace to begin with,
// and every kMinBodyRate bytes of it that arrive earn it one second more. A
// body that falls behind is answered 408; and once it has come for a second,
// one whose average is below the rate may be displaced by a newcomer while its
// listener's slots are all taken, as a stalled transfer may. A fast upload
// earns far more time than it takes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tavrinel {

inline constexpr std::chrono::seconds kBodyGrace{20};
// Bytes per second.
inline constexpr std::uint64_t kMinBodyRate = 500;

// The time that `received` bytes of a body earn at the minimum rate.
constexpr std::chrono::nanoseconds earned_by(std::uint64_t received) {
    constexpr std::uint64_t kPerByte = 1'000'000'000 / kMinBodyRate;
    constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max() / kPerByte;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(received, kMost) * kPerByte));
}

}  // namespace tavrinel
