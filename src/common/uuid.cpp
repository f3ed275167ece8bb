/*
 * Produces random version-4 UUIDs and renders them as lower-case hexadecimal, with or without
 * hyphens.
 */
#include "common/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tavrinel {

void random_bytes(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // getrandom may return fewer bytes than asked, so the loop goes on filling from where it
        // stopped; an interrupted call is simply retried.
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            // On any other failure, OpenSSL's generator fills the rest, and the process aborts
            // when that fails too.
            if (errno == EINTR) continue;
            // No random source is a broken invariant: ids must never repeat.
            if (RAND_bytes(out + done, static_cast<int>(n - done)) == 1) return;
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

Uuid Uuid::new_v4() {
    Uuid id;
    random_bytes(id.bytes.data(), id.bytes.size());
    // Sets version nibble 4 in byte 6 and variant bits 10 in byte 8: byte 6 of 0xAB becomes 0x4B.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string Uuid::simple() const {
    std::string out;
    out.reserve(32);
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string Uuid::hyphenated() const {
    std::string s = simple();
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
           "-" + s.substr(20, 12);
}

}  // namespace tavrinel
