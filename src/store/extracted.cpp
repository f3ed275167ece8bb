/*
 * Turns an embedding into the bytes it is stored as: four little-endian bytes per float, in order,
 * so 3 values give a 12-byte blob.
 */
#include "store/extracted.hpp"

#include <bit>
#include <cstring>

namespace tavrinel {

std::vector<std::uint8_t> vector_to_blob(std::span<const float> vector) {
    std::vector<std::uint8_t> blob(vector.size() * 4);
    // On a little-endian host the floats' memory already has this layout, so one copy suffices; an
    // empty vector copies nothing.
    if constexpr (std::endian::native == std::endian::little) {
        if (!vector.empty()) std::memcpy(blob.data(), vector.data(), blob.size());
    } else {
        for (std::size_t i = 0; i < vector.size(); ++i) {
            auto bits = std::bit_cast<std::uint32_t>(vector[i]);
            // Byte b takes bits 8b to 8b+7, lowest first: 1.0f (0x3F800000) becomes 00 00 80 3F.
            for (std::size_t b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    return blob;
}

}  // namespace tavrinel
