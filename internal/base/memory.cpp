#include "internal/base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelmora::base {

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void MapLargeBlocks() {
#if defined(__GLIBC__)
  // Setting it also fixes the trim threshold at its default, so heap tops shrink again.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeMessage));
#endif
}

}  // namespace pelmora::base
