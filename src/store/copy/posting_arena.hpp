// Memory for one shard's posting buffers: chunks of up to a few MiB (the
// first ones small, each twice the last, so a small index holds little), carved into
// buffers of power-of-two sizes, each freed buffer kept for the next of its
// size. Posting buffers grow by doubling, a few hundred thousand of them in a
// large index; taken from the allocator each, their growth costs a system
// call every few buffers (a thread's heap grows by what it needs at once),
// which made reading a million rows take several times what cutting them did.
// One arena serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tavrinel {

class PostingArena {
public:
    PostingArena() = default;
    PostingArena(const PostingArena&) = delete;
    PostingArena& operator=(const PostingArena&) = delete;

    void* allocate(std::size_t bytes);
    void deallocate(void* buffer, std::size_t bytes);
    // What the arena holds from the system.
    std::size_t footprint() const { return chunk_total_ + large_bytes_; }

private:
    static constexpr std::size_t kFirstChunkBytes = std::size_t{64} << 10;
    static constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
    static constexpr std::size_t kSmallest = 16;
    static constexpr std::size_t kClasses = 19;  // 16 B .. 4 MiB; larger buffers come from the system
    static std::size_t class_of(std::size_t bytes);

    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::size_t chunk_bytes_ = 0;  // of the last chunk
    std::size_t used_ = 0;         // of the last chunk
    std::size_t chunk_total_ = 0;
    void* free_[kClasses] = {};
    std::size_t large_bytes_ = 0;
};

// std::allocator's interface over an arena.
template <class T>
class ArenaAllocator {
public:
    using value_type = T;
    explicit ArenaAllocator(PostingArena* arena = nullptr) : arena_(arena) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}
    T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { arena_->deallocate(p, n * sizeof(T)); }
    PostingArena* arena() const { return arena_; }
    bool operator==(const ArenaAllocator& other) const { return arena_ == other.arena_; }
    // Buffers move with their list (a list never changes arena).
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

private:
    PostingArena* arena_;
};

}  // namespace tavrinel
