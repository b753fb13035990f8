#include "internal/thumb/test_alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largestRequest{0};
std::atomic<size_t> refuseAbove{0};

}  // namespace

// The replaced forms: the array, sized and nothrow forms of the standard library call these.
void* operator new(size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largestRequest.load(std::memory_order_relaxed);
    while (n > seen && !largestRequest.compare_exchange_weak(seen, n)) {
    }
    if (n > refuseAbove.load(std::memory_order_relaxed)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace pelmora::thumb::testalloc {

Watch::Watch(size_t limit) {
  largestRequest = 0;
  refuseAbove = limit;
  watching = true;
}

Watch::~Watch() { watching = false; }

size_t Watch::largest() const { return largestRequest; }

}  // namespace pelmora::thumb::testalloc
