/*
 * Carves power-of-two buffers from chunks that grow by doubling, and keeps freed buffers on one
 * free list per size class, linked through their own first word. Requests beyond the last class go
 * to operator new and are counted in large_bytes_.
 */
#include "store/copy/posting_arena.hpp"

#include <algorithm>
#include <bit>

namespace tavrinel {

std::size_t PostingArena::class_of(std::size_t bytes) {
    // For example, 100 bytes rounds up to 128 and gives class 7 − 4 = 3, and any size up to 16
    // gives class 0.
    std::size_t size = std::bit_ceil(bytes < kSmallest ? kSmallest : bytes);
    return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(kSmallest));
}

void* PostingArena::allocate(std::size_t bytes) {
    const std::size_t c = class_of(bytes);
    if (c >= kClasses) {
        large_bytes_ += bytes;
        return ::operator new(bytes);
    }
    if (free_[c] != nullptr) {
        void* buffer = free_[c];
        // The free buffer's first word holds the next free buffer, so a 16-byte minimum always
        // fits a pointer.
        free_[c] = *static_cast<void**>(buffer);
        return buffer;
    }
    const std::size_t size = kSmallest << c;
    if (used_ + size > chunk_bytes_) {
        // What is left of the old chunk is abandoned. A size above the chunk cap gets a chunk of
        // its own size.
        std::size_t next = chunk_bytes_ == 0 ? kFirstChunkBytes : std::min(kChunkBytes, chunk_bytes_ * 2);
        if (next < size) next = size;
        chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(next));
        chunk_bytes_ = next;
        chunk_total_ += next;
        used_ = 0;
    }
    void* buffer = chunks_.back().get() + used_;
    used_ += size;
    return buffer;
}

void PostingArena::deallocate(void* buffer, std::size_t bytes) {
    // bytes must be the size passed to allocate, or the buffer lands on the wrong class's list.
    const std::size_t c = class_of(bytes);
    if (c >= kClasses) {
        large_bytes_ -= bytes;
        ::operator delete(buffer);
        return;
    }
    *static_cast<void**>(buffer) = free_[c];
    free_[c] = buffer;
}

}  // namespace tavrinel
