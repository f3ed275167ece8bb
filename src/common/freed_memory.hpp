// Giving the memory that the allocator holds free back to the system. glibc
// returns freed memory only from the top of each of its heaps, so what a burst
// of connections used (about 20 KiB a connection, 90 MiB after a few thousand
// slow bodies) stays with the process once they have closed; malloc_trim
// returns the free pages wherever they lie. Other allocators give such memory
// back themselves.
#pragma once

namespace tavrinel {

// Walks every heap of the allocator: milliseconds for a hundred MiB, so it is
// meant for the blocking pool, once a burst has ended.
void release_freed_memory();

}  // namespace tavrinel
