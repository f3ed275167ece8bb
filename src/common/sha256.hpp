// SHA-256, one-shot and streaming (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrinel {

using Digest = std::array<std::uint8_t, 32>;

// One-shot digest, equal to one Sha256 given `data` once and then finished.
Digest sha256(std::string_view data);
// 64 lower-case hexadecimal characters.
std::string to_hex(const Digest& digest);

// A streaming hash. It is not copyable because it owns its OpenSSL context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    void update(const void* data, std::size_t size);
    Digest finish();

private:
    // Impl is only declared here, which keeps OpenSSL's headers out of this header.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrinel
