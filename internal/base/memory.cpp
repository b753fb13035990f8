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
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeMessage));
  // The free top of a heap is given back once it is larger than this: twice the mapping limit,
  // as glibc sets it itself when it moves that limit. Left at its first 128 KiB, memory taken
  // again and again (an engine run's parser takes about 400 KiB and leaves it at its end) went
  // back and came again every time, which cost a typical turn more than reading its lines.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargeMessage));
#endif
}

}  // namespace pelmora::base
