/*
 * Computes SHA-256 through OpenSSL's EVP interface: each Sha256 owns one digest context behind
 * Impl, which the constructor creates and initialises, update feeds, finish reads out and the
 * destructor frees. Any OpenSSL failure aborts the process.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace tavrinel {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
    // Zero-length input returns before OpenSSL, so a null pointer with size zero is accepted.
    if (size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) std::abort();
}

void Sha256::update(std::string_view data) { update(data.data(), data.size()); }

Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
    return out;
}

Digest sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string to_hex(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : digest) {
        // The high nibble comes first: byte 0xA5 gives "a" then "5".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace tavrinel
