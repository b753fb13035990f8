#include "internal/agent/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace pelmora::agent {
namespace {

using Lines = std::vector<std::string>;

// Splits `text` delivered in chunks of `chunk` bytes, with a buffer that goes back to its first
// size once it grew to `shrinkAt`.
Lines split(const std::string& text, size_t chunk, size_t shrinkAt = base::kLargeBuffer) {
  Lines got;
  LineSplitter s(shrinkAt);
  auto take = [&](std::string_view line) {
    got.emplace_back(line);
    // Every line is followed by padding a parser may read (the sanitizer build checks it).
    volatile char sum = 0;
    for (size_t i = 0; i < base::json::kPadding; ++i) sum = sum + line.data()[line.size() + i];
  };
  for (size_t i = 0; i < text.size(); i += chunk) {
    s.Feed(std::string_view(text).substr(i, chunk), take);
  }
  s.Finish(take);
  return got;
}

TEST(LineSplitter, KeepsLineFeedsAndTheLastLine) {
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"a\n", {"a\n"}},
      {"a\nb", {"a\n", "b"}},
      {"a\r\n\nb\n", {"a\r\n", "\n", "b\n"}},
      {"\n\n", {"\n", "\n"}},
      {"no feed at all", {"no feed at all"}},
  };
  for (const auto& [text, want] : cases) {
    for (size_t chunk : {1, 2, 3, 64 << 10}) {
      EXPECT_EQ(split(text, chunk), want) << text << " in chunks of " << chunk;
    }
  }
}

TEST(LineSplitter, LinesHaveNoLengthLimit) {
  // Long lines one after another, by a buffer that shrinks after each and by one that keeps
  // its size for the next (as a run's reader does).
  // Each byte tells where it stands, so a line moved wrongly as the buffer grows shows.
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string text = "small\n" + big + "\n" + "tail\n" + big + "\n" + big;
  for (size_t shrinkAt : {base::kLargeBuffer, base::kKeptBuffer}) {
    for (size_t chunk : {size_t{4096}, size_t{64 << 10}, size_t{1 << 20}, text.size()}) {
      Lines got = split(text, chunk, shrinkAt);
      ASSERT_EQ(got.size(), 5u) << chunk;
      EXPECT_EQ(got[0], "small\n");
      EXPECT_EQ(got[1], big + "\n");
      EXPECT_EQ(got[2], "tail\n");
      EXPECT_EQ(got[3], big + "\n");
      EXPECT_EQ(got[4], big);
    }
  }
}

TEST(LineSplitter, ManyLinesAcrossReadBoundaries) {
  std::string text;
  Lines want;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(i % 97, '.') + "\n";
    text += line;
    want.push_back(line);
  }
  EXPECT_EQ(split(text, 65536), want);
  EXPECT_EQ(split(text, 1000), want);
}

TEST(ReadLines, ReadsADescriptorToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string text = "one\ntwo\n" + std::string(100000, 'z');
  // The pipe holds less than the text: a writer runs beside the reader.
  std::thread writer([&] {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  Lines got;
  auto st = ReadLines(fds[0], [&](std::string_view l) { got.emplace_back(l); });
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got, (Lines{"one\n", "two\n", std::string(100000, 'z')}));

  auto bad = ReadLines(-1, [](std::string_view) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "read: Bad file descriptor");
}

}  // namespace
}  // namespace pelmora::agent
