#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/proc/proc.h"
#include "internal/proc/test_child.h"

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildSpec;
using testing::StartOrDie;

// Feeds `text` through the echoing child and reads it back as lines.
struct Lines {
  std::vector<std::string> lines;
  ReadEnd end;
};
Lines EchoLines(const std::string& text, size_t max_line) {
  Spec spec = ChildSpec({"echo"});
  spec.input = Input::kText;
  spec.input_text = text;
  auto child = StartOrDie(spec);
  Lines r;
  r.end = child->ReadLines({}, max_line, [&](std::string_view l) { r.lines.emplace_back(l); });
  return r;
}

TEST(ReadLinesTest, SplitsAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"\n\n", {"", ""}},
      {"last\r", {"last"}},
      {"in\rside\n", {"in\rside"}},
      {"\r\n", {""}},
      {"한국어\n", {"한국어"}},
  };
  for (const auto& c : cases) {
    auto r = EchoLines(c.text, 0);
    EXPECT_EQ(r.end, ReadEnd::kEof) << c.text;
    EXPECT_EQ(r.lines, c.lines) << c.text;
  }
}

TEST(ReadLinesTest, LongLinesEndReading) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    ReadEnd end;
  } cases[] = {
      {"abcd\n", {"abcd"}, ReadEnd::kEof},
      {"abcd\r\nnext\n", {"abcd", "next"}, ReadEnd::kEof},
      {"abcd", {"abcd"}, ReadEnd::kEof},
      {"ok\nabcde\nnext\n", {"ok"}, ReadEnd::kLineTooLong},
      {"ok\nabcdef", {"ok"}, ReadEnd::kLineTooLong},
      {"abcde\r\n", {}, ReadEnd::kLineTooLong},
  };
  for (const auto& c : cases) {
    auto r = EchoLines(c.text, 4);
    EXPECT_EQ(r.end, c.end) << c.text;
    EXPECT_EQ(r.lines, c.lines) << c.text;
  }
}

TEST(ReadLinesTest, LargeAndManyLines) {
  // One line of 5 MB between short ones.
  const std::string big = testing::OutPattern(5'000'000);
  auto r = EchoLines("a\n" + big + "\nb\n", 8 << 20);
  EXPECT_EQ(r.end, ReadEnd::kEof);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "a");
  EXPECT_TRUE(r.lines[1] == big);
  EXPECT_EQ(r.lines[2], "b");

  // Many lines crossing every read boundary.
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 200'000; ++i) {
    want.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '.'));
    text += want.back() + (i % 3 ? "\n" : "\r\n");
  }
  r = EchoLines(text, 0);
  EXPECT_EQ(r.end, ReadEnd::kEof);
  EXPECT_TRUE(r.lines == want);
}

TEST(ReadTest, OutputAndErrorSeparately) {
  auto child = StartOrDie(ChildSpec({"out", "3000000", "err", "2000000", "say", "end"}));
  std::string out, err;
  ReadEnd err_end;
  std::thread t(
      [&] { err_end = child->ReadStderr({}, [&](std::string_view s) { err.append(s); }); });
  ReadEnd out_end = child->ReadStdout({}, [&](std::string_view s) { out.append(s); });
  t.join();
  EXPECT_EQ(out_end, ReadEnd::kEof);
  EXPECT_EQ(err_end, ReadEnd::kEof);
  EXPECT_TRUE(out == testing::OutPattern(3000000) + "end\n");
  EXPECT_TRUE(err == testing::ErrPattern(2000000));
}

TEST(ReadTest, ReadUpToTakesNoMoreThanItsLimit) {
  auto child = StartOrDie(ChildSpec({"out", "300000", "say", "end"}));
  for (size_t max : {size_t{0}, size_t{1}, size_t{70000}, size_t{100000}}) {
    std::string got;
    EXPECT_EQ(child->ReadStdoutUpTo({}, max, [&](std::string_view s) { got.append(s); }),
              ReadEnd::kLimit);
    EXPECT_EQ(got.size(), max);
  }
  // What lay beyond each limit is still in the pipe, byte for byte.
  std::string rest;
  EXPECT_EQ(child->ReadStdoutUpTo({}, 1 << 20, [&](std::string_view s) { rest.append(s); }),
            ReadEnd::kEof);
  EXPECT_TRUE(rest == testing::OutPattern(300000).substr(170001) + "end\n");
  EXPECT_TRUE(child->Wait().Success());
}

TEST(ReadTest, StreamsNotCapturedReadAsEnded) {
  Spec spec = ChildSpec({"sleep-forever"});
  spec.out = Output::kNull;
  spec.err = Output::kMerge;
  auto child = StartOrDie(spec);
  EXPECT_EQ(child->ReadStdout({}, [](std::string_view) {}), ReadEnd::kEof);
  EXPECT_EQ(child->ReadStderr({}, [](std::string_view) {}), ReadEnd::kEof);
}

TEST(ReadTest, StopReadingWakesReaders) {
  auto child = StartOrDie(ChildSpec({"sleep-forever"}));
  ReadEnd out_end{}, err_end{};
  std::thread a([&] { out_end = child->ReadStdout({}, [](std::string_view) {}); });
  std::thread b([&] { err_end = child->ReadStderr({}, [](std::string_view) {}); });
  std::this_thread::sleep_for(20ms);  // most likely blocked by now; the answer is the same
  child->StopReading();
  a.join();
  b.join();
  EXPECT_EQ(out_end, ReadEnd::kStopped);
  EXPECT_EQ(err_end, ReadEnd::kStopped);
  // For good: a later read ends at once.
  EXPECT_EQ(child->ReadLines({}, 0, [](std::string_view) {}), ReadEnd::kStopped);
}

TEST(ReadTest, ContextEndsReading) {
  auto child = StartOrDie(ChildSpec({"sleep-forever"}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ReadEnd end{};
  std::thread t([&] { end = child->ReadStdout(ctx, [](std::string_view) {}); });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  EXPECT_EQ(end, ReadEnd::kCancelled);

  // A deadline, and a context that has ended already.
  auto [timed, release] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_EQ(child->ReadStderr(timed, [](std::string_view) {}), ReadEnd::kCancelled);
  release();
  EXPECT_EQ(child->ReadStderr(ctx, [](std::string_view) {}), ReadEnd::kCancelled);
  // Reading still works afterwards.
  child->Signal(SIGKILL);
  EXPECT_EQ(child->ReadStdout({}, [](std::string_view) {}), ReadEnd::kEof);
}

TEST(ReadTest, OutputBeforeTheEndIsKeptWhenThePipeIsHeldOpen) {
  Spec spec = ChildSpec({"out", "100000", "grandchild", "session", "600000"});
  spec.drain = 200ms;
  auto child = StartOrDie(spec);
  std::vector<std::string> lines;
  EXPECT_EQ(child->ReadLines({}, 1 << 20, [&](std::string_view l) { lines.emplace_back(l); }),
            ReadEnd::kHeldOpen);
  // The pattern, then the grandchild's id on the same line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].substr(0, 100000) == testing::OutPattern(100000));
  kill(std::stoi(lines[0].substr(100000)), SIGKILL);
  EXPECT_TRUE(child->Wait().Success());
}

}  // namespace
}  // namespace pelmora::proc
