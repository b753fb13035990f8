#pragma once

// Drives the real window page inside the built application, as a person at the window would,
// for the end-to-end tests and the screenshots: a small script put beside the page in a copy of
// the bundle takes steps (click, fill, press Enter, read a text) from messages the development
// service sends as `space_drive` (they reach the page as `space` events, like every `space_`
// kind), and answers through the bridge's `Open`, which the test build's stand-in `open`
// records. The page itself is the one built into the bundle, unchanged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/consts/trust.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {

// The script, run before the page's own: it only listens, so the page starts as it always does.
inline std::string pageDriverScript() {
  const std::string tell = "https://" + std::string(consts::WebHost()) + "/drive?";
  return R"JS((function () {
  const b = window.pelmoraBridge;
  const tell = (what, data) =>
    b.call("Open", ")JS" +
         tell + R"JS(" + new URLSearchParams({ what, data: JSON.stringify(data) })).catch(() => {});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, what) => {
    for (const end = Date.now() + 20000; ; await sleep(40)) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error("no " + what);
    }
  };
  const shown = (s) => {
    const e = document.querySelector(s);
    return e && e.getClientRects().length > 0 ? e : null;
  };
  const el = (s) => until(() => shown(s), s);
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const steps = {
    click: async (s) => (await el(s)).click(),
    fill: async (s, v) => {
      const e = await el(s);
      e.focus();
      e.value = v;
      e.dispatchEvent(new Event("input", { bubbles: true }));
    },
    // A key as a person presses it in the field: Enter sends a prompt.
    key: async (s, key, init) =>
      (await el(s)).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...(init || {}) })),
    wait: async (s) => void (await el(s)),
    waitText: (s, text) => until(() => shown(s) && shown(s).textContent.includes(text) && true, s + " with " + text),
    gone: (s) => until(() => !shown(s), "no " + s),
    text: async (s) => (await el(s)).textContent,
    attr: async (s, a) => (await el(s)).getAttribute(a),
    checked: async (s) => (await el(s)).checked,
    count: (s) => document.querySelectorAll(s).length,
    screen: () => document.body.dataset.screen,
    theme: () => document.documentElement.dataset.theme,
    // Settles the page, and the scrolling area at its top, before a picture.
    settle: async () => {
      await frames();
      await sleep(150);
      await frames();
    },
    top: () => void document.querySelector(".screen")?.scrollTo(0, 0),
  };
  b.on("space", async (text) => {
    const m = JSON.parse(text);
    if (m.t !== "space_drive") return;
    const out = [];
    let error = "";
    try {
      for (const [op, ...args] of m.steps) out.push((await steps[op](...args)) ?? null);
    } catch (e) {
      error = String((e && e.message) || e);
    }
    await tell("done", { id: m.id, out, error });
  });
  window.addEventListener("load", () => void tell("ready", { screen: document.body.dataset.screen }));
})();
)JS";
}

class pageDriver {
 public:
  // `dist` is the page's folder in a copy of the bundle; `tools` the stand-in folder the app's
  // `open` records into.
  pageDriver(testkit::DevService& svc, const testkit::StandIns& tools) : svc_(svc), tools_(tools) {}

  // Puts the script beside the page and names it before the page's own script.
  static bool Install(const std::string& dist) {
    auto index = testkit::ReadText(dist + "/index.html");
    if (!index) return false;
    const std::string at = "<script";
    const size_t pos = index->find(at);
    if (pos == std::string::npos) return false;
    index->insert(pos, "<script src=\"./drive.js\"></script>\n    ");
    testkit::WriteText(dist + "/drive.js", pageDriverScript());
    testkit::WriteText(dist + "/index.html", *index);
    return true;
  }

  // The messages of the script so far: what it told, with its data as JSON text.
  std::vector<std::pair<std::string, std::string>> Told() const {
    const std::string base = "https://" + std::string(consts::WebHost()) + "/drive?";
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : tools_.Calls("open")) {
      if (c.args.size() != 1 || !c.args[0].starts_with(base)) continue;
      std::string what, data;
      for (std::string_view rest = std::string_view(c.args[0]).substr(base.size());
           !rest.empty();) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos) {
          const std::string value = unescape(pair.substr(eq + 1));
          if (pair.substr(0, eq) == "what") what = value;
          if (pair.substr(0, eq) == "data") data = value;
        }
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      }
      out.emplace_back(what, data);
    }
    return out;
  }

  // Waits until the page has loaded `n` times (each opening of the window loads it).
  bool WaitLoaded(size_t n = 1, base::Duration limit = std::chrono::seconds(60)) const {
    return testkit::Eventually(
        [&] {
          size_t loads = 0;
          for (const auto& [what, data] : Told()) loads += what == "ready";
          return loads >= n;
        },
        limit);
  }

  struct result {
    std::vector<std::string> out;  // each step's value as JSON text
    std::string error;             // the first step that failed, and why
  };

  // Runs the steps (a JSON list of [op, args...]) in the page and waits for their values.
  result Do(std::string_view steps, base::Duration limit = std::chrono::seconds(60)) {
    const int id = ++next_;
    // `id` is text: the link reads every service message's `id` as text and drops the rest.
    const std::string msg = R"({"t":"space_drive","id":"d)" + std::to_string(id) + R"(","steps":)" +
                            std::string(steps) + "}";
    if (auto st = svc_.Send(msg); !st) return {{}, "not sent: " + st.error().Text()};
    std::optional<result> got;
    testkit::Eventually(
        [&] {
          for (const auto& [what, data] : Told()) {
            if (what != "done") continue;
            auto doc = base::json::Document::Parse(data);
            if (!doc) continue;
            auto v = doc->Root().Member("id");
            if (!v || v->StringOrEmpty() != "d" + std::to_string(id)) continue;
            result r;
            if (auto e = doc->Root().Member("error")) r.error = std::string(e->StringOrEmpty());
            if (auto o = doc->Root().Member("out")) {
              o->ForEachElement(
                  [&](size_t, const base::json::Value& x) { r.out.push_back(x.Text()); });
            }
            got = std::move(r);
            return true;
          }
          return false;
        },
        limit);
    if (!got) return {{}, "no answer from the page"};
    return *got;
  }

 private:
  static std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  testkit::DevService& svc_;
  const testkit::StandIns& tools_;
  int next_ = 0;
};

}  // namespace pelmora::cmd
