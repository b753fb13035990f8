#pragma once

#include <string_view>

namespace pelmora::cmd::gtkshell {

// Put into every page before its own scripts: window.pelmoraBridge, the page's way to the
// application (see docs/window-bridge.md).
inline constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.pelmoraBridge) return;
  const post = window.webkit.messageHandlers.pelmora;
  const waiting = new Map();
  const handlers = new Map();
  let next = 1;
  const bridge = {
    call(name, ...args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
        post.postMessage(JSON.stringify({ id, name: String(name), args }));
      });
    },
    on(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
  };
  Object.defineProperty(bridge, "_answer", {
    value(id, ok, value) {
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      if (ok) w.resolve(value); else w.reject(new Error(value));
    },
  });
  Object.defineProperty(bridge, "_event", {
    value(event, text) {
      for (const h of Array.from(handlers.get(event) || [])) {
        try { h(text); } catch (e) { console.error(e); }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, "pelmoraBridge", { value: bridge });
})();
)JS";

// The stand-by page, for a build without the window page.
inline constexpr std::string_view kPlaceholder = R"HTML(<!doctype html>
<html lang="ko"><head><meta charset="utf-8"><title>Pelmora</title></head>
<body><p>이 판에는 창 화면이 들어 있지 않습니다. 개발 판이라면 먼저 창 화면을 만들어야 합니다.</p></body>
</html>
)HTML";

}  // namespace pelmora::cmd::gtkshell
