// The window page's tests run the page against a fake bridge; this test makes what that fake
// answers and sends. The application, with its window part on a fake shell, linked to the
// development service, computer control on the stand-in automation engine and a chat manager
// whose engine runs the test plays, is called here as the page calls it, and every answer and
// every event the page is sent is written into ui/tests/bridge-fixture.json. The test fails
// when that file differs from what the application sends now; with PELMORA_WRITE_PAGE_FIXTURE=1
// in the environment it writes the file instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/test_process.h"
#include "cmd/pelmora-app/window/bridge.h"
#include "cmd/pelmora-app/window/fake_shell_test.h"
#include "cmd/pelmora-app/window/window.h"
#include "internal/appchat/manager_fakes.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/consts/consts.h"
#include "internal/desktop/consent.h"
#include "internal/link/token.h"
#include "internal/terminal/history.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "internal/thumb/test_png.h"
#include "internal/thumb/thumb.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// The answers and events gathered, each under a name of the case it shows.
class fixtureBook {
 public:
  // Values are JSON text.
  void answer(const std::string& op, const std::string& name, std::string value) {
    add(answers_[op], name, std::move(value));
  }
  // Events are texts, kept as JSON strings.
  void event(const std::string& ev, const std::string& name, const std::string& text) {
    std::string v;
    json::Writer(v).String(text);
    add(events_[ev], name, std::move(v));
  }

  // One member per line down to the cases, so a change reads as a change of its lines.
  std::string text() const {
    std::string out = "{\n";
    writeGroup(out, "answers", answers_, true);
    writeGroup(out, "events", events_, false);
    out += "}\n";
    return out;
  }

 private:
  using cases = std::vector<std::pair<std::string, std::string>>;
  static void add(cases& c, const std::string& name, std::string value) {
    for (auto& [n, v] : c) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    c.emplace_back(name, std::move(value));
  }
  static std::string quoted(std::string_view s) {
    std::string out;
    json::Writer(out).String(s);
    return out;
  }
  static void writeGroup(std::string& out, std::string_view name,
                         const std::map<std::string, cases>& group, bool more) {
    out += "  " + quoted(name) + ": {\n";
    size_t i = 0;
    for (const auto& [key, list] : group) {
      out += "    " + quoted(key) + ": {\n";
      for (size_t j = 0; j < list.size(); ++j) {
        out += "      " + quoted(list[j].first) + ": " + list[j].second;
        out += j + 1 < list.size() ? ",\n" : "\n";
      }
      out += ++i < group.size() ? "    },\n" : "    }\n";
    }
    out += more ? "  },\n" : "  }\n";
  }

  std::map<std::string, cases> answers_, events_;
};

// Replaces every `"<key>":<digits>` number with `to`: times that differ from run to run.
std::string fixNumbers(std::string s, std::string_view key, std::string_view to) {
  const std::string mark = "\"" + std::string(key) + "\":";
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
    size_t from = at + mark.size(), end = from;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end > from) s.replace(from, end - from, to);
  }
  return s;
}

class PageFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_unique<testkit::DevService>(testkit::DevServiceOptions{
        .token = "tok", .user_email = "person@example.com", .quick_hold = true});
    ASSERT_TRUE(svc_->Start());
    svc_->SetDevices(
        {{.id = "browser-1", .name = "Chrome", .os = "darwin", .online = true, .brand = "chrome"},
         {.id = "browser-2", .name = "Work Edge", .os = "windows", .brand = "edge"}},
        {{.id = "computer-1", .name = "Mia's Mac", .os = "darwin", .online = true, .self = true},
         {.id = "computer-2", .name = "Studio", .os = "darwin", .locked = true}});
    d_ = newDepsAt(TestProcess(home_.path(), "en"), "");
    d_->goos = "darwin";
    d_->api = "https://api.pelmora.test";
    d_->desktopAvail = true;
    const std::string program = testkit::DesktopEngineProgram();
    d_->desktopLocate = [program] { return base::Result<std::string>(program); };
    d_->open = [](const std::string&) { return base::Status{}; };
    d_->notify = [](const std::string&) {};
    // The thumbnails in process: the program loads the same code from its screen module.
    d_->thumbnail = [](std::string_view kind, std::string_view png) {
      return kind == "card" ? thumb::cardJPEG(png) : thumb::viewJPEG(png);
    };
    const std::string dir = d_->dir();
    ASSERT_TRUE(link::SaveToken(dir, "tok"));
    ASSERT_TRUE(desktop::saveGrants(dir, {{"physical", "off"}, {"terminal", "on"}}));
    for (auto e : {terminal::HistoryEntry{.at = "2026-12-16T10:00:00+09:00",
                  .command = "ls -la",
                  .cwd = "/Users/mia",
                  .exit = 0,
                  .ms = 1520,
                  .source = "quick",
                  .action = "run"},
                   terminal::HistoryEntry{.at = "2026-12-16T10:02:00+09:00",
                   .command = "npm run dev",
                   .cwd = "/Users/mia/app",
                   .ms = 0,
                   .source = "mcp",
                   .action = "background"},
                   terminal::HistoryEntry{.at = "2026-12-16T10:03:00+09:00",
                   .command = "npm run dev",
                   .cwd = "/Users/mia/app",
                   .exit = 143,
                   .ms = 60000,
                   .action = "stop",
                   .by = "quit"}}) {
      ASSERT_TRUE(terminal::AppendHistory(dir, e));
    }
    // The screen the thumbnails are made of: one grey, so its JPEG is the same everywhere.
    thumb::testpng::PNGSpec png{.width = 1440, .height = 900};
    png.data.assign(thumb::testpng::pngRowBytes(png) * png.height, 0x5a);
    engine_.Answer({.tool = "desktop_screenshot",
                    .content = {{.type = "image",
                                 .data = base::base64::EncodeStd(thumb::testpng::writePNG(png)),
                                 .mime_type = "image/png"}}});

    a_ = newApp(base::Context::Background(), d_, "tok");
    a_->client->URL = svc_->WebSocketURL();
    // The chat manager as the chat side makes it, but for its engine runs, played here.
    chatSide* side = a_->chat.get();
    a_->chat->m = appchat::New(appchat::Options{
        .Dir = dir + "/chats",
        .Link = a_->client,
        .Runner = runner_,
        .Lang = [] { return std::string("en"); },
        .Log = [d = d_](std::string_view line) { d->log(line); },
        .Emit = [side](std::string_view name, std::string_view j) { side->emit(name, j); },
        .Ended = [side](const appchat::End& e) { side->ended(e); },
        .Clock = &clock_});
    a_->chat->measure = [](const base::Context&, std::string_view engine) {
      agent::Measured m;
      const std::string e(engine);
      if (e == "claude") {
        m.Rows = {{.ID = "claude_install", .OK = true, .Version = "2.1.3"},
                  {.ID = "claude_login", .OK = true}};
        m.Info = agent::claudeModels();
      } else {
        m.Rows = {{.ID = "codex_install", .OK = true, .Version = "0.9.1"},
                  {.ID = "codex_login", .OK = false, .Detail = "logged_out"},
                  {.ID = "codex_probe", .OK = std::nullopt, .Detail = "not_run"}};
      }
      return m;
    };

    windowParts parts = appWindowParts(a_);
    parts.exitNow = [](int) {};
    parts.exitWait = 5s;
    runner_done_ =
        std::async(std::launch::async, [this, parts] { return runWindowOn(a_, sh_, parts); });
    ASSERT_TRUE(testkit::Eventually([&] {
      std::lock_guard lk(a_->mu);
      return a_->online;
    }));
  }
  void TearDown() override {
    if (runner_done_.valid()) {
      sh_->Quit();
      (void)runner_done_.wait_for(30s);
    }
    a_->cancel();
    a_->waitTasks();
    svc_->Stop();
  }

  // The page's call through the window, on a thread of the test as on one of the shell's:
  // the answer as JSON text, or {"error": text}.
  std::string call(const std::string& name, const std::string& args = "[]") {
    winEvents* ev = nullptr;
    EXPECT_TRUE(sh_->OnMainWait([&] {
      auto w = sh_->Windows();
      if (!w.empty()) ev = &w.back()->ev;
    }));
    if (!ev) {
      ADD_FAILURE() << "no window for " << name;
      return "null";
    }
    auto r = ev->call(name, args);
    if (r) return *r;
    std::string out = R"({"error":)";
    json::Writer(out).String(r.error().Text());
    return out + "}";
  }
  // A call recorded as a case of its operation.
  std::string answer(const std::string& name, const std::string& kase,
                     const std::string& args = "[]") {
    std::string r = call(name, args);
    book_.answer(name, kase, fix(r));
    return r;
  }

  // The events sent to the page so far.
  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard lk(sh_->mu_);
    return sh_->emitted;
  }
  // Waits for an event from `from` on that `pred` takes; its text, recorded under `kase`.
  std::string event(const std::string& name, const std::string& kase, size_t from,
                    const std::function<bool(const std::string&)>& pred = {}) {
    std::string got;
    bool ok = testkit::Eventually(
        [&] {
          auto all = emitted();
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].first == name && (!pred || pred(all[i].second))) {
              got = all[i].second;
              return true;
            }
          }
          return false;
        },
        30s);
    EXPECT_TRUE(ok) << "no " << name << " event for " << kase;
    if (ok) book_.event(name, kase, fixText(got));
    return got;
  }
  // A message of the page through the quick relay, and the service's answer to it that `pred`
  // takes, recorded as a `quick` event.
  std::string quick(const std::string& msg, const std::string& kase,
                    const std::function<bool(const std::string&)>& pred) {
    const size_t from = emitted().size();
    std::string args;
    json::Writer w(args);
    w.BeginArray();
    w.String(msg);
    w.EndArray();
    EXPECT_EQ(answer("QuickSend", "default", args), "true") << msg;
    return event("quick", kase, from, pred);
  }
  static std::function<bool(const std::string&)> has(std::string part) {
    return [part](const std::string& t) { return t.find(part) != std::string::npos; };
  }

  // What differs from run to run, made the same: times, the service's port, this machine's
  // name and id, fresh ids and tickets, and the version of this build.
  std::string fixText(std::string s) {
    for (const auto& [from, to] : same_) {
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    }
    s = fixNumbers(std::move(s), "at", "1765846800000");
    s = fixNumbers(std::move(s), "expiresAt", "4102444800000");
    s = fixNumbers(std::move(s), "updated", "1765846500000");
    return s;
  }
  // An answer: JSON text, whose JSON text inside a string is made the same as well.
  std::string fix(const std::string& r) {
    auto doc = json::Document::Parse(r);
    if (!doc || !doc->Root().IsString()) return fixText(r);
    std::string out;
    json::Writer(out).String(fixText(std::string(*doc->Root().String())));
    return out;
  }
  void same(std::string from, std::string to) {
    same_.emplace_back(std::move(from), std::move(to));
  }

  testkit::TempDir home_;
  testkit::DesktopStandIns engine_{home_.Sub("standins")};
  std::unique_ptr<testkit::DevService> svc_;
  std::shared_ptr<deps> d_;
  std::shared_ptr<app> a_;
  base::FakeClock clock_;
  std::shared_ptr<appchat::testing::FakeRunner> runner_ =
      std::make_shared<appchat::testing::FakeRunner>();
  std::shared_ptr<fakeShell> sh_ = std::make_shared<fakeShell>();
  std::future<int> runner_done_;
  fixtureBook book_;
  std::vector<std::pair<std::string, std::string>> same_;
};

TEST_F(PageFixtureTest, TheCommittedFixtureIsWhatTheApplicationSends) {
  same("\"" + std::string(consts::kVersion) + "\"", "\"1.2.3\"");
  same(svc_->BaseURL(), "http://127.0.0.1:47800");
  same(home_.path(), "/Users/mia");
  auto hellos = svc_->WaitForFrames("hello", 1);
  ASSERT_EQ(hellos.size(), 1u);
  {
    auto doc = json::Document::Parse(hellos[0].data);
    ASSERT_TRUE(doc);
    for (auto [member, to] : {std::pair{"machine", "computer-1"}, {"name", "Mia's Mac"}}) {
      if (auto v = doc->Root().Member(member); v && !v->StringOrEmpty().empty()) {
        same("\"" + std::string(v->StringOrEmpty()) + "\"", "\"" + std::string(to) + "\"");
      }
    }
  }

  // A build without computer control, before the link is up and a device list came.
  {
    auto d = newDepsAt(TestProcess(home_.Sub("fresh"), "en"), "");
    d->goos = "darwin";
    d->api = d_->api;
    auto fresh = newApp(base::Context::Background(), d, "tok");
    auto r = Bridge(fresh, {}).Call("Hello", "[]");
    ASSERT_TRUE(r);
    book_.answer("Hello", "fresh", fix(*r));
    fresh->cancel();
    fresh->waitTasks();
  }

  // The window opens on a computer whose person has not answered yet: setup.
  {
    std::function<void(const std::string&)> show;
    {
      std::lock_guard lk(a_->mu);
      show = a_->showWindow;
    }
    ASSERT_TRUE(show);
    show("computer");
  }
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard lk(a_->mu);
    return a_->devices.has_value();
  }));
  answer("Hello", "setup");
  answer("TakeOpenChat", "none");
  answer("TerminalNoticeSeen", "unseen");
  answer("MarkTerminalNoticeSeen", "default");
  answer("TerminalNoticeSeen", "seen");
  answer("NotifyState", "on");
  answer("OpenNotifySettings", "default");
  answer("TerminalHistory", "default");
  answer("RefreshDevices", "default");

  // Allowed from the setup screen: the state follows, with the automation engine ready.
  size_t from = emitted().size();
  answer("Allow", "default");
  // Settled: allowed, the engine ready and both permissions read.
  auto ready = [](const std::string& t) {
    return t.find(R"("allowed":true,"perm":"granted","engine":"ready")") != std::string::npos &&
           t.find(R"("setup":false)") != std::string::npos;
  };
  event("state", "allowed", from, ready);
  answer("Hello", "ready");

  from = emitted().size();
  answer("SetGrant", "default", R"(["physical",true])");
  event("state", "grantOn", from, has(R"("physical":"on")"));
  answer("SetGrant", "unknown", R"(["camera",true])");
  answer("SetGrant", "bad", R"(["physical"])");
  from = emitted().size();
  answer("SetGrant", "default", R"(["physical",false])");
  event("state", "grantOff", from, has(R"("physical":"off")"));

  from = emitted().size();
  answer("SetDesktop", "default", "[false]");
  event("state", "off", from, has(R"("allowed":false)"));
  answer("Hello", "off");
  from = emitted().size();
  answer("SetDesktop", "default", "[true]");
  event("state", "on", from, ready);

  // Settings of the window.
  answer("ZoomNow", "default");
  from = emitted().size();
  answer("ZoomBy", "in", "[1]");
  event("zoom", "in", from);
  answer("ZoomBy", "reset", "[0]");
  answer("ZoomBy", "out", "[-1]");
  answer("ZoomBy", "bad", "[2]");
  answer("ZoomBy", "reset", "[0]");
  answer("SetTheme", "default", R"(["dark"])");
  answer("SetTheme", "bad", R"(["Dark"])");
  answer("SetTheme", "default", R"(["light"])");
  answer("SetSection", "default", R"(["settings"])");
  answer("SetSection", "bad", R"(["Settings"])");
  answer("Open", "default", R"(["https://pelmora.test/account"])");
  answer("Open", "bad", R"(["http://pelmora.test/"])");
  answer("OpenLink", "default", R"(["https://pelmora.test/docs"])");
  answer("OpenLink", "bad", R"(["https://a b"])");
  answer("CopyText", "default", R"(["claude mcp add"])");
  answer("CopyText", "empty", R"([""])");
  answer("ResetPermission", "default", R"(["ax"])");
  answer("RaiseWindow", "default");
  answer("Nope", "unknown");
  answer("SetSection", "badArguments", "[1]");

  // Quick automation on this computer: the engines, one run and its chat.
  answer("SetHead", "default", R"(["claude"])");
  answer("SetHead", "bad", R"(["Claude"])");
  answer("Engines", "default");
  from = emitted().size();
  answer("Recheck", "default");
  event("engines", "measured", from, has(R"("checked":true)"));
  answer("SetModel", "default", R"(["claude","opus"])");
  answer("SetModel", "bad", R"(["claude","no such model!"])");
  answer("Chats", "none");
  from = emitted().size();
  const std::string sent = answer("ChatSend", "new", R"(["","claude","","Tidy my desktop","",""])");
  auto sentDoc = json::Document::Parse(sent);
  ASSERT_TRUE(sentDoc && sentDoc->Root().IsString()) << sent;
  const std::string chat(*sentDoc->Root().String());
  same(chat, "chat-1");
  book_.answer("ChatSend", "new", fix(sent));
  // The prompt as the chat side took it, told before or after the answer: nothing orders them.
  event("chat", "steered", from, has(R"("type":"steered")"));
  event("chats", "running", from, has(R"("running":true)"));
  const agent::Spec spec = runner_->WaitForRun(1);
  runner_->Feed(spec.RunID, agent::Event{.Type = "text_delta", .Text = "Looking at "});
  event("chat", "text_delta", from, has("text_delta"));
  runner_->Feed(spec.RunID, agent::Event{.Type = "tool_start",
                                         .Name = "desktop_screenshot",
                                         .Summary = "the whole screen"});
  event("chat", "tool_start", from, has("tool_start"));
  runner_->Feed(spec.RunID, agent::Event{.Type = "tool_end", .OK = true});
  event("chat", "tool_end", from, has("tool_end"));
  answer("ChatSend", "busy", "[\"" + chat + R"(","claude","","More","",""])");
  answer("Chats", "running");
  // The end of a run is told by the list alone: `done` is no event of its own.
  runner_->End(spec.RunID, agent::Event{.Type = "done"});
  event("chats", "ended", from, has(R"("running":false)"));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return a_->chat->m->List().size() == 1 && !a_->chat->m->List()[0].Running; }));
  answer("ChatOpen", "default", "[\"" + chat + "\"]");
  answer("ChatOpen", "missing", R"(["nope"])");
  from = emitted().size();
  answer("ChatSend", "again", "[\"" + chat + R"(","claude","","And the downloads","",""])");
  const agent::Spec again = runner_->WaitForRun(2);
  runner_->End(again.RunID, agent::Event{.Type = "error", .Code = "cli_rate_limited"});
  event("chat", "error", from, has(R"("type":"error")"));
  ASSERT_TRUE(testkit::Eventually([&] { return !a_->chat->m->List()[0].Running; }));
  answer("ChatStop", "default", "[\"" + chat + "\"]");
  answer("ChatOpen", "ended", "[\"" + chat + "\"]");
  answer("Chats", "default");
  answer("ChatDelete", "default", "[\"" + chat + "\"]");
  answer("Fix", "bad", R"(["claude_nothing"])");

  // The service's AI through the quick relay.
  from = emitted().size();
  answer("QuickWatch", "default");
  event("quick", "quick_ready", from, has("quick_ready"));
  answer("SetHead", "default", R"(["pelmora"])");
  quick(R"({"t":"chat_sync","lang":"en"})", "chat_state.none", has("chat_state"));
  from = emitted().size();
  quick(R"({"t":"chat_send","chatId":"c1","engine":"pelmora","text":"Sort my inbox","lang":"en"})",
        "chat_event.status", has(R"("type":"status")"));
  event("quick", "chat_event.text_delta", from, has("text_delta"));
  from = emitted().size();
  ASSERT_TRUE(svc_->FinishQuick("c1"));
  event("quick", "chat_event.done", from, has(R"("type":"done")"));
  event("quick", "chat_state", from, has("chat_state"));
  from = emitted().size();
  quick(R"({"t":"chat_send","chatId":"c1","engine":"pelmora","text":"Again","lang":"en"})",
        "chat_event.status", has(R"("type":"status")"));
  from = emitted().size();
  ASSERT_TRUE(svc_->FinishQuick("c1", true, "ai_resting"));
  event("quick", "chat_event.error", from, has(R"("type":"error")"));
  quick(R"({"t":"chat_send","chatId":"c2","engine":"pelmora","text":"Stop me","lang":"en"})",
        "chat_event.status", has(R"("type":"status")"));
  quick(R"({"t":"chat_stop","chatId":"c2"})", "chat_event.stopped", has(R"("stopped":true)"));
  // The stopped run's own chat_state may still be on its way: each answer is told by its chat.
  quick(R"({"t":"chat_sync","chatId":"c1","lang":"en"})", "chat_state.chat",
        has(R"("t":"chat_state","chatId":"c1")"));
  quick(R"({"t":"chat_delete","chatId":"c2"})", "chat_state.deleted",
        has(R"("t":"chat_state","chats")"));
  quick(R"({"t":"quick_settings_get","reqId":"q1","memo":true})", "quick_settings",
        has("quick_settings"));
  quick(R"({"t":"quick_settings_set","reqId":"q2","settings":{"notify":{"done":false}}})",
        "quick_settings.set", has("quick_settings"));
  quick(R"({"t":"routine_save","reqId":"q3","lang":"en","routine":{"name":"Inbox","text":)"
        R"("Sort my inbox","target":{"kind":"browser","id":"browser-1"}}})",
        "routines.saved", has("routines"));
  quick(R"({"t":"routine_list","reqId":"q4","lang":"en"})", "routines", has("routines"));
  quick(R"({"t":"routine_save","reqId":"q5","lang":"en","routine":{"name":"","text":""}})",
        "routines.error", has("routines"));
  quick(R"({"t":"routine_delete","reqId":"q6","lang":"en","id":"routine-1"})", "routines.deleted",
        has("routines"));
  quick(R"({"t":"account_get","reqId":"q7"})", "account", has(R"("t":"account")"));
  quick(R"({"t":"account_prefs","sendPreview":true})", "account.prefs",
        has(R"("sendPreview":true)"));
  quick(R"({"t":"account_referral","reqId":"q8","input":"x"})", "account_referral.bad",
        has("account_referral"));
  quick(R"({"t":"account_referral","reqId":"q9","input":"friend-7"})", "account_referral",
        has("account_referral"));
  quick(R"({"t":"invite_open","reqId":"q10","lang":"en"})", "invite.none", has(R"("t":"invite")"));
  {
    const std::string got =
        quick(R"({"t":"invite_new","reqId":"q11","lang":"en"})", "invite", has(R"("t":"invite")"));
    const size_t at = got.find(R"("code":")") + 8;
    const std::string code = got.substr(at, got.find('"', at) - at);
    same(code, "INV-1-7KQ2XM");
    book_.event("quick", "invite", fixText(got));
    EXPECT_TRUE(svc_->UseInvite(code));
    quick(R"({"t":"invite_view","reqId":"q12","code":")" + code + R"("})", "invite.used",
          has(R"("status":"used")"));
    quick(R"({"t":"invite_revoke","reqId":"q13","code":"nope"})", "invite.error",
          has(R"("error")"));
  }
  {
    const std::string got =
        quick(R"({"t":"file_grant","reqId":"q14","name":"notes.pdf","type":"application/pdf",)"
              R"("size":2048})",
              "file_granted", has("file_granted"));
    const size_t at = got.find(R"("ticket":")") + 10;
    same(got.substr(at, got.find('"', at) - at), "ticket-1");
    book_.event("quick", "file_granted", fixText(got));
  }
  quick(R"({"t":"chat_convert","reqId":"q15","name":"a.heic","type":"image/heic","data":"AAAA"})",
        "chat_converted", has("chat_converted"));

  // Spaces: the watch, the service's cards and answers, and this computer's thumbnails.
  from = emitted().size();
  answer("SpaceWatch", "default", "[true]");
  event("space", "space_state", from, has("space_state"));
  auto space = [&](const std::string& msg, const std::string& kase, const std::string& part) {
    const size_t at = emitted().size();
    std::string args;
    json::Writer w(args);
    w.BeginArray();
    w.String(msg);
    w.EndArray();
    answer("SpaceSend", "default", args);
    event("space", kase, at, has(part));
  };
  space(R"({"t":"space_tabs","id":"browser-1"})", "space_tabs", "space_tabs");
  space(R"({"t":"space_snap","id":"browser-1"})", "space_thumb", "space_thumb");
  space(R"({"t":"space_tabs","id":"gone"})", "error", "not_found");
  answer("SpaceSend", "refused", R"(["{\"t\":\"space_watch\",\"on\":true}"])");
  answer("SpaceShot", "card", R"(["card"])");
  answer("SpaceShot", "bad", R"(["poster"])");

  // A run's notice clicked while the window is open: the section, and the chat to open.
  from = emitted().size();
  sh_->Click("qb-run|c1");
  event("section", "quick", from);
  event("open_chat", "default", from);
  answer("TakeOpenChat", "chat");
  answer("TakeOpenChat", "none");

  // Offline: the service goes away.
  from = emitted().size();
  svc_->Stop();
  event("state", "offline", from, has(R"("online":false)"));
  answer("RefreshDevices", "offline");
  answer("QuickSend", "offline", R"(["{\"t\":\"chat_sync\",\"lang\":\"en\"}"])");
  answer("QuickWatch", "offline");
  answer("CloseWindow", "default");

  const std::string text = book_.text();
  const char* path = PELMORA_PAGE_FIXTURE;
  if (std::getenv("PELMORA_WRITE_PAGE_FIXTURE") != nullptr) {
    testkit::WriteText(path, text);
    GTEST_SKIP() << "wrote " << path;
  }
  EXPECT_EQ(testkit::ReadText(path).value_or(""), text)
      << "the page's fixture is out of date: run this test with PELMORA_WRITE_PAGE_FIXTURE=1, "
         "then look at the difference and the page tests";
}

}  // namespace
}  // namespace pelmora::cmd
