#include "internal/base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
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

#if defined(MADV_HUGEPAGE)
// The lines of /proc/self/smaps about the mapping that holds `p`: its range, then its fields.
std::string mappingOf(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::string found;
  bool in = false;
  const auto at = reinterpret_cast<uintptr_t>(p);
  while (std::getline(smaps, line)) {
    uintptr_t from = 0;
    uintptr_t to = 0;
    // A mapping's first line: "from-to perms ...", in hexadecimal; its fields start with a name.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find('-') < line.find(' ')) {
      if (in) break;
      in = from <= at && at < to;
      if (in) found = line.substr(0, line.find(' ')) + "\n";
    } else if (in) {
      found += line + "\n";
    }
  }
  return found;
}

std::string rangeText(uintptr_t from, uintptr_t to) {
  char text[64];
  std::snprintf(text, sizeof text, "%lx-%lx\n", static_cast<unsigned long>(from),
                static_cast<unsigned long>(to));
  return text;
}

TEST(PreferLargePages, MarksOnlyTheLargePagesWhollyInside) {
  if (access("/sys/kernel/mm/transparent_hugepage", F_OK) != 0) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  // Eight large pages of fresh memory, and a range from inside the second to inside the
  // seventh: the third to the sixth are marked, the memory around them is not.
  const uintptr_t large = kLargePage;
  const size_t size = 8 * kLargePage;
  void* m =
      mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  const uintptr_t base = (reinterpret_cast<uintptr_t>(m) + large - 1) & ~(large - 1);
  char* p = reinterpret_cast<char*>(base);
  const uintptr_t from = base + large + 4096;
  const uintptr_t to = base + 6 * large + 4096;
  PreferLargePages(reinterpret_cast<void*>(from), to - from);

  const std::string marked = mappingOf(p + 2 * large);
  EXPECT_TRUE(marked.starts_with(rangeText(base + 2 * large, base + 6 * large))) << marked;
  EXPECT_NE(marked.find("VmFlags:"), std::string::npos) << marked;
  EXPECT_NE(marked.find(" hg"), std::string::npos) << marked;  // MADV_HUGEPAGE
  for (const char* q : {p + large + 4096, p + 6 * large + 4096}) {
    const std::string around = mappingOf(q);
    EXPECT_EQ(around.find(" hg"), std::string::npos) << around;
  }
  // A range holding no whole large page marks nothing.
  PreferLargePages(p + 7 * large + 1, large);
  EXPECT_EQ(mappingOf(p + 7 * large + 4096).find(" hg"), std::string::npos);

  // The memory reads and writes as before, large pages or not.
  std::memset(p, 7, size);
  EXPECT_EQ(p[0] + p[2 * large] + p[size - 1], 21);
  munmap(m, size + kLargePage);
}
#endif

}  // namespace
}  // namespace pelmora::base
