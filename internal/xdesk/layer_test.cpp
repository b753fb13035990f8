// The X11 probes and clipboard against fixture windows on a display of their own (Xvfb, no
// window manager: the front is the input focus).

#include "internal/xdesk/layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "internal/testkit/wait.h"
#include "internal/xdesk/clipboard.h"
#include "internal/xdesk/fixture_display.h"

namespace pelmora::xdesk {
namespace {

using namespace std::chrono_literals;

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "no display (scripts/test runs these under Xvfb)";
    }
    fx_ = std::make_unique<fixtureDisplay>();
    auto l = Layer::Open();
    ASSERT_TRUE(l) << l.error().Text();
    layer_ = *l;
  }
  void TearDown() override {
    for (auto w : windows_) fx_->destroy(w);
  }
  unsigned long window(int x, int y, int w, int h, const std::string& cls, long pid) {
    windows_.push_back(fx_->window(x, y, w, h, cls, pid));
    return windows_.back();
  }

  std::unique_ptr<fixtureDisplay> fx_;
  std::vector<unsigned long> windows_;
  std::shared_ptr<Layer> layer_;
};

TEST_F(LayerTest, FrontOwnersAndPointOwner) {
  auto a = window(100, 100, 400, 300, "Google-chrome", 4242);
  window(300, 200, 400, 300, "Fixture-b", 4343);  // on top of a
  window(0, 0, 1, 1, "Fixture-tiny", 4444);       // too small to count as an owner
  fx_->focus(a);

  auto f = layer_->Front();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->PID, 4242);
  EXPECT_EQ(f->Name, "Google-chrome");
  EXPECT_EQ(f->BundleID, "com.google.Chrome") << "through the shared class table";
  ASSERT_GE(f->Owners.size(), 2u);
  EXPECT_EQ(f->Owners[0], "Fixture-b") << "top first";
  EXPECT_EQ(f->Owners[1], "Google-chrome");
  for (const auto& o : f->Owners) EXPECT_NE(o, "Fixture-tiny");

  struct Case {
    double x, y;
    int64_t pid;
    std::string owner;
  };
  const Case cases[] = {
      {350, 250, 4343, "Fixture-b"},                           // where both overlap, the top one
      {150, 150, 4242, "Google-chrome"},                       // only a
      {100, 100, 4242, "Google-chrome"},                       // a's top left corner is inside
      {699.5, 250, 4343, "Fixture-b"},   {1900, 1070, 0, ""},  // nothing there
  };
  for (const auto& c : cases) {
    auto p = layer_->PointAt(c.x, c.y);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PID, c.pid) << c.x << "," << c.y;
    EXPECT_EQ(p->Owner, c.owner) << c.x << "," << c.y;
  }
}

TEST_F(LayerTest, ActivateGivesTheFrontBack) {
  auto a = window(100, 100, 400, 300, "Fixture-a", 5151);
  auto b = window(300, 200, 400, 300, "Fixture-b", 5252);
  fx_->focus(b);
  ASSERT_EQ(layer_->Front()->PID, 5252);

  // Another bundle id, or no window of the process: the app is gone, and nothing moves.
  EXPECT_TRUE(layer_->Activate({.PID = 5151, .BundleID = "com.google.Chrome"}));
  EXPECT_TRUE(layer_->Activate({.PID = 999999}));
  EXPECT_EQ(fx_->focused(), b);
  EXPECT_FALSE(layer_->Activate({.PID = 0}));

  EXPECT_TRUE(layer_->Activate({.PID = 5151, .Name = "Fixture-a"}));
  EXPECT_EQ(fx_->focused(), a);
  EXPECT_EQ(layer_->Front()->PID, 5151);
  EXPECT_EQ(layer_->PointAt(350, 250)->PID, 5151) << "raised over b";
  EXPECT_TRUE(layer_->Activate({.PID = 5151})) << "already in front";
}

TEST_F(LayerTest, IdleCountsKeysAndButtonsNotMotionOrTheWheel) {
  auto idle = [&] { return layer_->HumanIdle().value(); };
  // Before any key: the time since the listener started.
  base::Duration first = idle();
  fx_->motion(10, 10);
  fx_->wheel();
  ASSERT_TRUE(testkit::Eventually([&] { return layer_->seenForTesting() >= 1; }));
  EXPECT_GE(idle(), first) << "the wheel and motion are not a person at the keys";
  base::TimePoint before = base::SteadyClock::now();
  fx_->key();
  ASSERT_TRUE(testkit::Eventually([&] { return layer_->seenForTesting() >= 2; }));
  EXPECT_LE(idle(), base::SteadyClock::now() - before);
}

TEST_F(LayerTest, ClipboardSaveSetRestoreWithASecondClient) {
  // The person's app: a second client of the display owning the clipboard.
  auto person = clipboard::open("");
  ASSERT_TRUE(person);
  ASSERT_TRUE((*person)->Set("the person's copy"));
  auto clip = layer_->Clipboard();
  auto textOf = [](const desktop::ClipSaved& s) {
    for (const auto& f : *s.Forms) {
      if (f.target == "UTF8_STRING") return f.bytes;
    }
    return std::string("(none)");
  };

  auto saved = clip->Save();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(textOf(*saved), "the person's copy");

  auto count = clip->Set("붙여넣을 글");
  ASSERT_TRUE(count);
  EXPECT_EQ(*clip->Change(), *count);
  EXPECT_EQ(textOf(*(*person)->Save()), "붙여넣을 글");
  EXPECT_EQ(*clip->Restore(*saved, *count), "restored");
  EXPECT_EQ(textOf(*(*person)->Save()), "the person's copy");

  // The person copies after the paste: their copy stays.
  count = clip->Set("again");
  ASSERT_TRUE(count);
  ASSERT_TRUE((*person)->Set("copied meanwhile"));
  EXPECT_NE(*clip->Change(), *count);
  EXPECT_EQ(*clip->Restore(*saved, *count), "changed");
  EXPECT_EQ(textOf(*(*person)->Save()), "copied meanwhile");

  EXPECT_EQ(*clip->Restore(desktop::ClipSaved{}, -1), "not_kept");
}

// Bytes whose every piece differs from its neighbours, so a piece lost, repeated or out of order
// shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

TEST_F(LayerTest, ClipboardLargerThanOneRequestIsServedAndReadPieceByPiece) {
  // Larger than the most one request may carry (16 MiB on Xvfb), within the 32 MiB kept.
  const std::string image = patterned(size_t{20} << 20);
  auto forms = std::make_shared<std::vector<desktop::ClipForm>>();
  forms->push_back({.target = "image/png", .type = "image/png", .format = 8, .bytes = image});
  auto clip = layer_->Clipboard();
  ASSERT_EQ(*clip->Restore(desktop::ClipSaved{.Forms = forms}, -1), "restored");

  auto person = clipboard::open("");
  ASSERT_TRUE(person);
  auto copy = (*person)->Save();
  ASSERT_TRUE(copy) << copy.error().Text();
  ASSERT_EQ(copy->Forms->size(), 1u);
  EXPECT_EQ((*copy->Forms)[0].target, "image/png");
  EXPECT_EQ((*copy->Forms)[0].type, "image/png");
  EXPECT_TRUE((*copy->Forms)[0].bytes == image) << "size " << (*copy->Forms)[0].bytes.size();

  // The same both ways, and a text set that large is read back piece by piece too.
  const std::string text = patterned(size_t{17} << 20);
  ASSERT_TRUE((*person)->Set(text));
  auto big = (*person)->Save();
  ASSERT_TRUE(big);
  for (const auto& f : *big->Forms) EXPECT_TRUE(f.bytes == text) << f.target;
}

TEST_F(LayerTest, ClipboardOverTheKeptLimitIsRefusedAndLaterSavesStillWork) {
  auto person = clipboard::open("");
  ASSERT_TRUE(person);
  auto clip = layer_->Clipboard();
  struct Case {
    std::string name;
    std::vector<size_t> sizes;  // one form each
    bool kept;
  };
  const Case cases[] = {
      {"exactly 32 MiB over two forms", {size_t{16} << 20, size_t{16} << 20}, true},
      {"one byte more", {size_t{16} << 20, (size_t{16} << 20) + 1}, false},
      {"one form of 40 MiB", {size_t{40} << 20}, false},
  };
  for (const auto& c : cases) {
    auto forms = std::make_shared<std::vector<desktop::ClipForm>>();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string target = "image/x-part" + std::to_string(i);
      forms->push_back(
          {.target = target, .type = target, .format = 8, .bytes = patterned(c.sizes[i])});
    }
    ASSERT_EQ(*(*person)->Restore(desktop::ClipSaved{.Forms = forms}, -1), "restored") << c.name;
    auto saved = clip->Save();
    if (c.kept) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().Text();
      EXPECT_EQ(saved->Forms->size(), c.sizes.size()) << c.name;
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().Text(), "clipboard too large to keep") << c.name;
    }
  }

  // A read given up half-way leaves nothing behind for the next one.
  ASSERT_TRUE((*person)->Set("small"));
  auto saved = clip->Save();
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_FALSE(saved->Forms->empty());
  for (const auto& f : *saved->Forms) EXPECT_EQ(f.bytes, "small") << f.target;
}

}  // namespace
}  // namespace pelmora::xdesk
