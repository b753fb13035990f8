#pragma once

// Watching the allocations of a test: the program's operator new is replaced (test_alloc.cpp)
// so that a test can see the largest single request a piece of code makes.

#include <cstddef>

namespace pelmora::thumb::testalloc {

// While a Watch lives, operator new records the largest single request and refuses (throws
// std::bad_alloc) any above the Watch's limit, so that code which sizes its buffers from
// untrusted input fails at once instead of taking the memory. One Watch at a time.
class Watch {
 public:
  explicit Watch(size_t refuseAbove = size_t{64} << 20);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The largest request so far.
  size_t largest() const;
};

}  // namespace pelmora::thumb::testalloc
