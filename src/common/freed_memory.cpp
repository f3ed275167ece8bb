#include "common/freed_memory.hpp"

// Any C library header defines __GLIBC__ where it is glibc.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrinel {

void release_freed_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tavrinel
