// One evidence item as the worker's "extract" method returns it and the
// ingestion commit stores it, and the byte form of a stored embedding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrinel {

// Every stored embedding has this many single-precision values...
inline constexpr std::size_t EMBEDDING_DIM = 768;
// ...kept as this many little-endian bytes.
inline constexpr std::size_t EMBEDDING_BLOB_BYTES = EMBEDDING_DIM * 4;

struct Extracted {
    std::string kind;
    std::string text;
    std::optional<std::int64_t> page;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> artifact;
    std::vector<float> vector;
};

// 4 bytes per value, IEEE 754 single precision, little-endian, in order.
std::vector<std::uint8_t> vector_to_blob(std::span<const float> vector);

}  // namespace tavrinel
