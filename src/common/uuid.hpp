// Random version-4 UUIDs from the operating system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrinel {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid new_v4();
    // 8-4-4-4-12 lower-case hexadecimal digits.
    std::string hyphenated() const;
    // 32 lower-case hexadecimal digits.
    std::string simple() const;
};

// A fresh id in the hyphenated lower-case form every stored id has.
inline std::string new_id() { return Uuid::new_v4().hyphenated(); }

// Fills `out` with `n` bytes from the operating system's random source.
void random_bytes(std::uint8_t* out, std::size_t n);

}  // namespace tavrinel
