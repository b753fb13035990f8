#pragma once

#include <cstddef>

namespace pelmora::base {

// A buffer that grew past this for one large message or line is given back once it is done.
inline constexpr size_t kLargeBuffer = size_t{4} << 20;
// A reader of one large text after another (an engine run's output lines) keeps buffers below
// this size from one text to the next, so that the next large line finds its memory ready;
// larger ones go back once their text is done, and all of it when the reader ends.
inline constexpr size_t kKeptBuffer = size_t{16} << 20;
// After a message (or answer) this large has been handled, ReleaseFreedMemory is worth its cost.
inline constexpr size_t kLargeMessage = size_t{1} << 20;

// Hands memory the allocator keeps after large frees back to the system (malloc_trim on glibc;
// nothing elsewhere, where large blocks go back by themselves). It walks the whole heap: call
// it after something large, not on every small free.
void ReleaseFreedMemory();

// Maps the pages of [p, p + n), memory of the caller's that it is about to write, in one go
// rather than one fault at a time as they are first touched; their contents stay as they are.
// Worth it for megabytes of fresh memory: a virtual machine pays dearly for each fault. Linux
// only (MADV_POPULATE_WRITE, 5.14 and later); nothing elsewhere or when the kernel lacks it.
void MapForWriting(void* p, size_t n);

// The size of a large page where memory comes in them (x86-64 and arm64 Linux with 4 KiB pages).
inline constexpr size_t kLargePage = size_t{2} << 20;

// Asks for large pages (kLargePage) wherever [p, p + n) holds whole ones: memory of the caller's
// that it is about to fill with megabytes takes a few faults instead of hundreds, and as much less
// time again once mapped (5 MB here: 10 ms touched page by page, 6 ms with MapForWriting, under
// 1 ms in large pages); memory aligned to kLargePage holds the most of them. Call it before the
// memory is first touched, and then MapForWriting. Linux only (transparent huge pages, where they
// are not switched off); nothing elsewhere.
void PreferLargePages(void* p, size_t n);

// Makes the allocator give every block of kLargeMessage or more a mapping of its own, so that
// freeing it hands the memory straight back to the system. glibc otherwise raises that limit
// each time it frees such a block (up to 32 MiB), and blocks below the limit then come from the
// heaps, where the top of a thread's heap is never given back, not even by malloc_trim. A heap's
// free top is kept up to twice that size (ReleaseFreedMemory still gives it back). For a
// long-running process; nothing elsewhere.
void MapLargeBlocks();

}  // namespace pelmora::base
