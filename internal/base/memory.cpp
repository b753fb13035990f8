#include "internal/base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelmora::base {

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void MapForWriting(void* p, size_t n) {
#if defined(MADV_POPULATE_WRITE)
  static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages: the first and the last are the caller's too, in part.
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + kPage - 1) & ~(kPage - 1);
  if (n > 0) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

void PreferLargePages(void* p, size_t n) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kSize = kLargePage;
  // Only large pages wholly inside the range: the memory around it may be anyone's.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kSize - 1) & ~(kSize - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kSize - 1);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void MapLargeBlocks() {
#if defined(__GLIBC__)
  // Setting it also fixes the trim threshold at its default, so heap tops shrink again.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeMessage));
#endif
}

}  // namespace pelmora::base
