// What the fuzz targets share: a way to fail loudly, a small deterministic
// random source for input-derived choices, and a way to run a coroutine to
// its end on a private io_context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "run_to_end.hpp"

namespace tavrinel::fuzz {

// A broken invariant: say which and abort, so libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "invariant broken: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) broken(what, detail);
}

// SplitMix64: the same input always gives the same choices.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // A number in [low, high].
    std::size_t between(std::size_t low, std::size_t high) { return low + next() % (high - low + 1); }

private:
    std::uint64_t state_;
};

// Eight bytes taken off the front of `data` as a seed (fewer are padded with 0).
inline std::uint64_t take_seed(std::string_view& data) {
    std::uint64_t seed = 0;
    for (int i = 0; i < 8 && !data.empty(); ++i) {
        seed = seed << 8 | static_cast<unsigned char>(data.front());
        data.remove_prefix(1);
    }
    return seed;
}

using test_support::run_to_end;

}  // namespace tavrinel::fuzz
