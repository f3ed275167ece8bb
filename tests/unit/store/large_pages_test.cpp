// The search copy's vector allocator: how blocks are laid out, what becomes
// resident, and that a freed block goes back to the system.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/copy/large_pages.hpp"
#include "store/extracted.hpp"

namespace tavrinel {
namespace {

using Allocator = LargePageAllocator<float>;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Ordinary page size from the system, used as the unit for the small tail of a block.
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Rss and AnonHugePages (bytes) of the mappings that overlap [begin, end).
struct Resident {
    std::size_t rss = 0, huge = 0;
};
// Scans /proc/self/smaps. A header line "low-high ..." starts a mapping, and `inside` records
// whether it overlaps [begin, end). The key lines that follow add their kB values, times 1024, for
// that mapping.
Resident resident(const void* begin_ptr, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(begin_ptr);
    const auto end = begin + length;
    std::ifstream smaps("/proc/self/smaps");
    Resident r;
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        std::uintptr_t low = 0, high = 0;
        char dash = 0;
        std::istringstream head(line);
        // Keys that begin with a hex letter, such as "AnonHugePages:", parse a number but fail the
        // dash check, so they are not taken for headers.
        if (head >> std::hex >> low >> dash >> high && dash == '-') {
            inside = low < end && high > begin;
            continue;
        }
        if (!inside) continue;
        std::istringstream field(line);
        std::string key;
        std::size_t kib = 0;
        field >> key >> std::dec >> kib;
        if (key == "Rss:") r.rss += kib * 1024;
        if (key == "AnonHugePages:") r.huge += kib * 1024;
    }
    return r;
}

// Blocks under 2 MiB are not mapped and use exactly their size. Larger blocks put the whole 2 MiB
// multiples in huge pages and the rest in whole ordinary pages. For example, exactly 2 MiB gives 2
// MiB large with no tail.
TEST(LargePages, BlocksTakeHugePagesOnlyForTheirWhole2MiBPart) {
    const std::size_t page = page_size();
    struct Case {
        std::size_t bytes;
        bool mapped;
        std::size_t large;
    };
    const Case cases[] = {
        {3072, false, 0},
        {2 * kMiB - 4, false, 0},
        {2 * kMiB, true, 2 * kMiB},
        {700 * EMBEDDING_BLOB_BYTES, true, 2 * kMiB},
        {701 * EMBEDDING_BLOB_BYTES, true, 2 * kMiB},
        {1000 * EMBEDDING_BLOB_BYTES, true, 2 * kMiB},
        {1365 * EMBEDDING_BLOB_BYTES, true, 2 * kMiB},
        {1366 * EMBEDDING_BLOB_BYTES, true, 4 * kMiB},
        {10000 * EMBEDDING_BLOB_BYTES, true, 28 * kMiB},
        {16384 * EMBEDDING_BLOB_BYTES, true, 48 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        LargePageLayout l = Allocator::layout(c.bytes);
        EXPECT_EQ(l.mapped, c.mapped);
        EXPECT_EQ(l.large_bytes, c.large);
        EXPECT_GE(l.footprint(), c.bytes);
        if (c.mapped) {
            EXPECT_EQ(l.small_bytes % page, 0u);
            EXPECT_LT(l.footprint() - c.bytes, page);  // at most one ordinary page lost
        } else {
            EXPECT_EQ(l.footprint(), c.bytes);
        }
        // The static footprint must agree with the one the layout reports.
        EXPECT_EQ(Allocator::footprint(c.bytes), l.footprint());
    }
}

// A block just over 2 MiB (700 vectors) once made 4 MiB resident.
TEST(LargePages, AFilledBlockIsResidentForItsSizeAndFreedBlocksReturnToTheSystem) {
    for (std::size_t vectors : {700u, 1000u, 1500u}) {
        SCOPED_TRACE(std::to_string(vectors) + " vectors");
        const std::size_t bytes = vectors * EMBEDDING_BLOB_BYTES;
        const LargePageLayout l = Allocator::layout(bytes);
        const float* at = nullptr;
        {
            std::vector<float, Allocator> block;
            block.reserve(vectors * EMBEDDING_DIM);
            // Writing every element touches every page, so the whole block becomes resident.
            block.assign(vectors * EMBEDDING_DIM, 0.5f);
            at = block.data();
            // The block starts on a huge-page boundary, so its large part can be backed by huge
            // pages.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % Allocator::kLargePage, 0u);
            Resident r = resident(at, l.footprint());
            EXPECT_GE(r.rss, bytes);
            EXPECT_LE(r.rss, bytes + page_size());
            // Huge-page backing is allowed but not required, so only an upper bound is checked.
            EXPECT_LE(r.huge, l.large_bytes);
        }
        // Unmapped: mincore refuses every page of the range.
        std::vector<unsigned char> pages(l.footprint() / page_size());
        // Clears errno so that an ENOMEM seen afterwards can only have come from `mincore`.
        errno = 0;
        EXPECT_EQ(::mincore(const_cast<float*>(at), l.footprint(), pages.data()), -1);
        EXPECT_EQ(errno, ENOMEM);
    }
}

}  // namespace
}  // namespace tavrinel
