#include "internal/terminal/caplog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/fsx/fsx.h"
#include "internal/terminal/runner.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::terminal {
namespace {

std::string marker(int64_t n) {
  return "\n\u2026 (" + std::to_string(n) + " bytes omitted) \u2026\n";
}

TEST(CompleteLen, CutsOnlyAValidIncompleteCharacterAtTheEnd) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xE2", 2},          // lead of a three-byte character
      {"ab\xE2\x80", 2},      // two of three bytes
      {"ab\xE2\x80\xA6", 5},  // whole
      {"a\xF0\x9F\x98", 1},   // three of four bytes
      {"a\xC3", 1},           // lead of a two-byte character
      {"a\xE0\x80", 3},       // not a valid beginning (overlong): kept
      {"a\xED\xA0", 3},       // a surrogate's beginning: kept
      {"a\xF4\x90", 3},       // beyond U+10FFFF: kept
      {"a\xC0", 2},           // never a lead byte
      {"\x80\x80\x80", 3},    // stray continuation bytes: nothing cut
      {"x\xE2\x28", 3},       // ASCII after the lead: kept
  };
  for (const auto& c : cases) EXPECT_EQ(completeLen(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(JoinCut, HeadCutBackAndStrayTailBytesSkipped) {
  // A three-byte character across the cut: its lead ends the head, its rest starts the tail.
  std::string head = std::string(8191, 'a') + "\xE2";
  std::string tail = std::string("\x80\xA6") + "zz";
  std::string got = joinCut(head, tail, 8191 + 3 + 2 + 100);
  EXPECT_EQ(got, std::string(8191, 'a') + marker(103) + "zz");
}

TEST(OutBuf, ShortensPast24KiBAndSpillsEverythingToALog) {
  testkit::TempDir dir;
  for (size_t n : {size_t{24576}, size_t{24577}}) {
    outBuf b(dir.path());
    std::string all;
    for (size_t i = 0; i < n; i++) all.push_back(static_cast<char>('a' + i % 26));
    // In uneven pieces, as a pipe hands them over.
    for (size_t i = 0; i < n; i += 1000) b.Write(std::string_view(all).substr(i, 1000));
    auto [text, cut] = b.String();
    std::string log = b.LogPath();
    b.Close();
    if (n == 24576) {
      EXPECT_FALSE(cut);
      EXPECT_EQ(text, all);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(cut);
      EXPECT_EQ(text, all.substr(0, 8192) + marker(1) + all.substr(n - 16384));
      ASSERT_NE(log, "");
      EXPECT_TRUE(log.starts_with(dir.path() + "/r_")) << log;
      EXPECT_EQ(fsx::ReadFile(log, 1 << 20).value(), all);
      struct stat st {};
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(OutBuf, CharacterAcrossTheHeadCountsAsOmitted) {
  outBuf b("");
  std::string out = std::string(8191, 'a') + "\xE2\x80\xA6" + std::string(20000, 'b');
  b.Write(out);
  auto [text, cut] = b.String();
  EXPECT_TRUE(cut);
  int64_t omitted = static_cast<int64_t>(out.size()) - 8191 - 16384;
  EXPECT_EQ(text, std::string(8191, 'a') + marker(omitted) + std::string(16384, 'b'));
  EXPECT_EQ(b.LogPath(), "");  // no folder, no log
}

class CapLogTest : public testing::Test {
 protected:
  std::shared_ptr<capLog> make() {
    auto l = capLog::create(dir.Sub("terminal"), "j_test");
    EXPECT_TRUE(l.has_value());
    return *l;
  }
  testkit::TempDir dir;
};

TEST_F(CapLogTest, TrimKeepsTheLast4MiBAndReadsGoOnByStreamPosition) {
  auto l = make();
  std::string piece(1 << 20, 'x');
  for (int i = 0; i < 5; i++) {
    std::fill(piece.begin(), piece.end(), static_cast<char>('0' + i));
    l->Write(piece);
  }
  l->Write("end");  // passes 5 MiB: the front is cut
  struct stat st {};
  ASSERT_EQ(::stat(l->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLogKeep);
  auto content = fsx::ReadFile(l->path(), 8 << 20).value();
  EXPECT_TRUE(content.ends_with("444end"));
  EXPECT_EQ(content.front(), '1');
  EXPECT_EQ(content[3], '1');

  // More than 5 MiB before the first read: the head still in the log, the marker counting every
  // byte not shown, the trimmed ones included, and the tail.
  const int64_t total = (int64_t{5} << 20) + 3;
  auto p = l->readSince(0, false);
  EXPECT_TRUE(p.cut);
  EXPECT_EQ(p.next, total);
  std::string want = content.substr(0, 8192) + marker(total - 8192 - 16384) +
                     content.substr(content.size() - 16384);
  EXPECT_EQ(p.text, want);

  l->Write("more");
  auto q = l->readSince(p.next, false);
  EXPECT_EQ(q.text, "more");
  EXPECT_FALSE(q.cut);
}

TEST_F(CapLogTest, ReadSinceTable) {
  // 30 KiB before the first read: the head, the marker and the tail; then only what follows.
  auto l = make();
  std::string out;
  for (int i = 0; i < 30 * 1024; i++) out.push_back(static_cast<char>('a' + i % 26));
  l->Write(out);
  auto p = l->readSince(0, false);
  EXPECT_TRUE(p.cut);
  EXPECT_EQ(p.text, out.substr(0, 8192) + marker(30 * 1024 - 8192 - 16384) +
                        out.substr(out.size() - 16384));
  EXPECT_EQ(p.next, 30 * 1024);
  l->Write("next");
  auto q = l->readSince(p.next, false);
  EXPECT_EQ(q.text, "next");
  EXPECT_FALSE(q.cut);

  // A character cut at the end is held back while the job runs, and handed out at its end.
  l->Write("\xEC\x95");
  auto r = l->readSince(q.next, false);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.next, q.next);
  l->Write("\x88");
  (void)l->Close();
  auto s = l->readSince(r.next, true);
  EXPECT_EQ(s.text, "\xEC\x95\x88");
  auto t = l->readSince(s.next, true);  // nothing new: empty, not cut
  EXPECT_EQ(t.text, "");
  EXPECT_FALSE(t.cut);
  EXPECT_EQ(t.next, s.next);
}

TEST_F(CapLogTest, AFinalReadKeepsAnIncompleteEnd) {
  auto l = make();
  l->Write("ab\xE2\x80");
  EXPECT_EQ(l->readSince(0, true).text, "ab\xE2\x80");
}

TEST_F(CapLogTest, ADeletedLogGivesNoBytes) {
  auto l = make();
  l->Write("hello");
  (void)l->Close();
  ASSERT_TRUE(fsx::Remove(l->path()));
  auto p = l->readSince(0, true);
  EXPECT_EQ(p.text, "");
}

TEST(RandID, EightCharactersOfTheAlphabet) {
  for (int i = 0; i < 50; i++) {
    std::string id = randID();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
  }
}

}  // namespace
}  // namespace pelmora::terminal
