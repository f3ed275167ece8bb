// An allocator for the search copy's vectors. Blocks of 2 MiB and more are
// mapped on their own, 2 MiB-aligned, and their whole 2 MiB pages are offered
// to the kernel for transparent huge pages: reading a copy in then takes one
// page fault per 2 MiB instead of one per 4 KiB (half the build's time went to
// faults), and the scan walks fewer pages. The rest of such a block, under
// 2 MiB, stays on ordinary pages and is mapped only as far as it is used: a
// huge page there would make up to 2 MiB resident for a few bytes (a block of
// 700 vectors, 2.05 MiB, took 4 MiB). Smaller blocks come from the ordinary heap.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace tavrinel {

// How an allocation of a given size is laid out.
struct LargePageLayout {
    bool mapped = false;          // on its own mapping, else from the heap
    std::size_t large_bytes = 0;  // the part in whole 2 MiB pages
    std::size_t small_bytes = 0;  // the rest, in whole ordinary pages
    std::size_t footprint() const { return large_bytes + small_bytes; }
};

template <class T>
class LargePageAllocator {
public:
    using value_type = T;
    static constexpr std::size_t kLargePage = std::size_t{2} << 20;

    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    static LargePageLayout layout(std::size_t bytes) {
        if (bytes < kLargePage) return {false, 0, bytes};
        const std::size_t page = small_page();
        const std::size_t large = bytes & ~(kLargePage - 1);
        const std::size_t rest = bytes - large;
        return {true, large, (rest + page - 1) / page * page};
    }

    T* allocate(std::size_t n) {
        const LargePageLayout l = layout(n * sizeof(T));
        if (!l.mapped) return static_cast<T*>(::operator new(l.footprint()));
        const std::size_t size = l.footprint();
        // Map one large page more than needed and trim to an aligned run.
        void* mapped = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<std::uintptr_t>(mapped);
        auto aligned = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
        if (aligned > start) ::munmap(mapped, aligned - start);
        std::size_t tail = (start + size + kLargePage) - (aligned + size);
        if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
        // Hints: the kernel falls back to ordinary pages where it has no huge ones.
#ifdef MADV_HUGEPAGE
        ::madvise(reinterpret_cast<void*>(aligned), l.large_bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_NOHUGEPAGE
        // Where huge pages are the default, the rest would otherwise get one too.
        if (l.small_bytes > 0) ::madvise(reinterpret_cast<void*>(aligned + l.large_bytes), l.small_bytes, MADV_NOHUGEPAGE);
#endif
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const LargePageLayout l = layout(n * sizeof(T));
        if (!l.mapped) {
            ::operator delete(p);
            return;
        }
        ::munmap(p, l.footprint());
    }

    // The memory an allocation of `bytes` takes.
    static std::size_t footprint(std::size_t bytes) { return layout(bytes).footprint(); }

    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }

private:
    static std::size_t small_page() {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }
};

}  // namespace tavrinel
