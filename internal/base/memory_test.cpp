#include "internal/base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace pelmora::base {
namespace {

TEST(MapForWriting, LeavesWhatThePagesHold) {
  // Ranges that start and end inside pages: the pages around them hold the caller's data too.
  std::vector<char> buf(4 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 7 + 1);
  const std::vector<char> before = buf;
  const struct {
    size_t at;
    size_t n;
  } ranges[] = {{0, 1}, {1, 4095}, {4095, 2}, {100, 3 << 20}, {0, 4 << 20}, {77, 0}};
  for (const auto& r : ranges) {
    MapForWriting(buf.data() + r.at, r.n);
    ASSERT_EQ(buf, before) << r.at << "+" << r.n;
  }
}

#if defined(MADV_POPULATE_WRITE)
TEST(MapForWriting, MapsFreshPagesAtOnce) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = 64;
  void* m = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  char* p = static_cast<char*>(m);
  auto resident = [&] {
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(mincore(p, pages * page, in.data()), 0);
    std::string map;
    for (unsigned char c : in) map += (c & 1) ? 'x' : '.';
    return map;
  };
  ASSERT_EQ(resident(), std::string(pages, '.'));
  // From inside page 2 to inside page 5: pages 2 to 5, and no others.
  MapForWriting(p + 2 * page + 10, 3 * page);
  EXPECT_EQ(resident(), "..xxxx" + std::string(pages - 6, '.'));
  EXPECT_EQ(p[2 * page + 10], 0);
  munmap(m, pages * page);
}
#endif

}  // namespace
}  // namespace pelmora::base
