// An allocator for the search copy's vectors. Blocks of 2 MiB and more are
// mapped on their own, 2 MiB-aligned, and offered to the kernel for
// transparent huge pages: reading a copy in then takes one page fault per
// 2 MiB instead of one per 4 KiB (half the build's time went to faults), and
// the scan walks fewer pages. Smaller blocks come from the ordinary heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace tavrinel {

template <class T>
class LargePageAllocator {
public:
    using value_type = T;

    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargePage) return static_cast<T*>(::operator new(bytes));
        const std::size_t size = rounded(bytes);
        // Map one large page more than needed and trim to an aligned run.
        void* mapped = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<std::uintptr_t>(mapped);
        auto aligned = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
        if (aligned > start) ::munmap(mapped, aligned - start);
        std::size_t tail = (start + size + kLargePage) - (aligned + size);
        if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
        ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint; ordinary pages otherwise
#endif
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargePage) {
            ::operator delete(p);
            return;
        }
        ::munmap(p, rounded(bytes));
    }

    // The memory an allocation of `bytes` takes.
    static std::size_t footprint(std::size_t bytes) { return bytes < kLargePage ? bytes : rounded(bytes); }

    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr std::size_t kLargePage = std::size_t{2} << 20;
    static std::size_t rounded(std::size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }
};

}  // namespace tavrinel
