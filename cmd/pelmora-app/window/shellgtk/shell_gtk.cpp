// The window shell on GTK 3, WebKitGTK, Ayatana AppIndicator and libnotify. Built as a module of
// its own that `run` loads, so nothing else of the program loads these libraries.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/pelmora-app/window/shell.h"
#include "cmd/pelmora-app/window/shellgtk/bridge_js.h"
#include "internal/base/json.h"
#include "internal/base/task_group.h"
#include "internal/fsx/fsx.h"

namespace pelmora::cmd::gtkshell {
namespace {

constexpr const char* kScheme = "pelmora";

std::string jsString(std::string_view s) {
  std::string out;
  base::json::Writer(out).String(s);
  return out;
}

std::string mimeOf(std::string_view path) {
  const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".jpg", "image/jpeg"},        {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".ico", "image/x-icon"},      {".webp", "image/webp"}};
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

class gtkShell;

// The shell whose pages the custom scheme serves. WebKit registers a scheme once per process,
// while a process may make a shell again after the last one is gone (main thread only).
gtkShell* servingShell = nullptr;

// What a window's signal handlers and the shell's posted work share; the widget keeps it alive.
struct winState {
  gtkShell* sh = nullptr;
  GtkWidget* win = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  winEvents ev;
  bool fullscreen = false, minimised = false;
};

class gtkWindow : public shellWindow {
 public:
  gtkWindow(gtkShell& sh, std::shared_ptr<winState> st) : sh_(sh), st_(std::move(st)) {}
  ~gtkWindow() override;
  void Show() override {
    if (st_->win) gtk_widget_show_all(st_->win);
  }
  void Focus() override {
    if (st_->win) gtk_window_present(GTK_WINDOW(st_->win));
  }
  void Close() override {
    if (st_->win) gtk_window_close(GTK_WINDOW(st_->win));
  }
  bool Focused() override { return st_->win && gtk_window_is_active(GTK_WINDOW(st_->win)); }
  bool Maximised() override { return st_->win && gtk_window_is_maximized(GTK_WINDOW(st_->win)); }
  bool Fullscreen() override { return st_->fullscreen; }
  bool Minimised() override { return st_->minimised; }
  winSize Size() override {
    int w = 0, h = 0;
    if (st_->win) gtk_window_get_size(GTK_WINDOW(st_->win), &w, &h);
    return {w, h};
  }
  void SetSize(winSize s) override {
    if (st_->win) gtk_window_resize(GTK_WINDOW(st_->win), s.w, s.h);
  }
  void SetMinSize(winSize s) override {
    if (!st_->win) return;
    GdkGeometry g{};
    g.min_width = s.w;
    g.min_height = s.h;
    gtk_window_set_geometry_hints(GTK_WINDOW(st_->win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  std::optional<winSize> WorkArea() override {
    if (!st_->win) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(st_->win);
    GdkWindow* gw = gtk_widget_get_window(st_->win);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw)
                       : gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    return winSize{r.width, r.height};
  }
  void SetZoom(double z) override {
    if (st_->view) webkit_web_view_set_zoom_level(st_->view, z);
  }
  void Reload(bool force) override {
    if (!st_->view) return;
    if (force) {
      webkit_web_view_reload_bypass_cache(st_->view);
    } else {
      webkit_web_view_reload(st_->view);
    }
  }
  void ToggleFullscreen() override {
    if (!st_->win) return;
    if (st_->fullscreen) {
      gtk_window_unfullscreen(GTK_WINDOW(st_->win));
    } else {
      gtk_window_fullscreen(GTK_WINDOW(st_->win));
    }
  }
  void Emit(const std::string& name, const std::string& text) override;

 private:
  gtkShell& sh_;
  std::shared_ptr<winState> st_;
};

class gtkShell : public shell {
 public:
  explicit gtkShell(std::string assets) : assets_(std::move(assets)) { servingShell = this; }
  ~gtkShell() override {
    if (servingShell == this) servingShell = nullptr;
    tasks_.Wait();
    if (ind_) g_object_unref(ind_);
    for (auto& [id, n] : notes_) g_object_unref(n);
  }

  base::Status Run(shellEvents ev) override {
    ev_ = std::move(ev);
    g_idle_add(
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<gtkShell*>(p);
          if (self->ev_.started) self->ev_.started();
          return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    if (ev_.shutdown) ev_.shutdown();
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      left.swap(queue_);
    }
    left.clear();
    return {};
  }
  void Quit() override {
    if (!quit_) {
      quit_ = true;
      gtk_main_quit();
    }
  }
  void Post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (ended_) return;
    queue_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add(
        +[](gpointer p) -> gboolean {
          static_cast<gtkShell*>(p)->drain();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  bool OnMain() override { return std::this_thread::get_id() == main_; }

  std::unique_ptr<shellWindow> NewWindow(const winOptions& o, winEvents ev) override;
  bool Dark() override {
    gboolean prefer = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer,
                 "gtk-theme-name", &theme, nullptr);
    bool dark = prefer || (theme && g_str_has_suffix(theme, "-dark"));
    g_free(theme);
    return dark;
  }
  bool CopyText(const std::string& text) override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(c);
    return true;
  }
  void Tray(const std::string& tooltip, bool dot, const std::vector<trayItem>& items,
            std::function<void(const std::string&)> choose, std::function<void()>) override {
    choose_ = std::move(choose);
    items_.clear();
    if (ind_) g_object_unref(ind_);
    ind_ = app_indicator_new("pelmora", iconFor(dot), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(ind_, tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& i : items) {
      GtkWidget* w;
      if (i.id.empty()) {
        w = gtk_separator_menu_item_new();
      } else if (i.checkbox) {
        w = gtk_check_menu_item_new_with_label(i.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), i.checked);
      } else {
        w = gtk_menu_item_new_with_label(i.label.c_str());
      }
      gtk_widget_set_sensitive(w, i.enabled);
      if (!i.id.empty()) {
        items_[i.id] = w;
        g_object_set_data_full(G_OBJECT(w), "pelmora-id", g_strdup(i.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                           auto* self = static_cast<gtkShell*>(p);
                           if (self->setting_) return;
                           const char* id = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(mi), "pelmora-id"));
                           if (self->choose_ && id) self->choose_(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind_, GTK_MENU(menu));
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
  }
  void TrayLabel(const std::string& id, const std::string& label) override {
    if (auto it = items_.find(id); it != items_.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
    }
  }
  void TrayChecked(const std::string& id, bool checked) override {
    auto it = items_.find(id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
    // Setting the box is no choice of the person's.
    setting_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    setting_ = false;
  }
  void TrayDot(bool dot) override {
    if (ind_) app_indicator_set_icon_full(ind_, iconFor(dot), "Pelmora");
  }

  base::Status NotesStart() override {
    base::Status out;
    (void)onMain(*this, [&] {
      if (!notify_is_initted() && !notify_init("Pelmora")) {
        out = base::Fail("알림 서비스를 열 수 없음");
        return;
      }
      char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
      if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
        out = base::Fail("알림 서버가 없음");
      }
      g_free(name);
      g_free(vendor);
      g_free(version);
      g_free(spec);
    });
    return out;
  }
  base::Status NotesStop() override {
    (void)onMain(*this, [] {
      if (notify_is_initted()) notify_uninit();
    });
    return {};
  }
  base::Status Notify(const std::string& id, const std::string& title,
                      const std::string& body) override {
    base::Status out = base::Fail("창이 끝남");
    (void)onMain(*this, [&] {
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      g_object_set_data_full(G_OBJECT(n), "pelmora-id", g_strdup(id.c_str()), g_free);
      notify_notification_add_action(
          n, "default", "Open",
          +[](NotifyNotification* nn, char*, gpointer p) {
            auto* self = static_cast<gtkShell*>(p);
            const char* nid =
                static_cast<const char*>(g_object_get_data(G_OBJECT(nn), "pelmora-id"));
            if (self->ev_.noteClicked && nid) self->ev_.noteClicked(nid);
          },
          this, nullptr);
      GError* err = nullptr;
      if (!notify_notification_show(n, &err)) {
        out = base::Fail(err ? err->message : "notify failed");
        if (err) g_error_free(err);
        g_object_unref(n);
        return;
      }
      // Kept for its click; a newer notice of the same identifier takes its place.
      if (auto it = notes_.find(id); it != notes_.end()) g_object_unref(it->second);
      notes_[id] = n;
      out = {};
    });
    return out;
  }
  base::Result<bool> NotesAllowed() override { return true; }
  base::Status NotesAsk() override { return {}; }

  // --- for the windows ---
  base::TaskGroup tasks_;
  const std::string assets_;
  shellEvents ev_;

 private:
  static const char* iconFor(bool dot) { return dot ? "dialog-warning" : "applications-system"; }
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
          scheduled_ = false;
          return;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false, ended_ = false;
  bool quit_ = false;
  bool setting_ = false;
  AppIndicator* ind_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::function<void(const std::string&)> choose_;
  std::map<std::string, NotifyNotification*> notes_;
};

gtkWindow::~gtkWindow() {
  auto st = st_;
  sh_.Post([st] {
    if (st->win) gtk_widget_destroy(st->win);
  });
}

void gtkWindow::Emit(const std::string& name, const std::string& text) {
  std::weak_ptr<winState> weak = st_;
  std::string js = "window.pelmoraBridge&&window.pelmoraBridge._event(" + jsString(name) + "," +
                   jsString(text) + ")";
  sh_.Post([weak, js] {
    auto st = weak.lock();
    if (st && st->view) {
      webkit_web_view_evaluate_javascript(st->view, js.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

// Serves the page folder under pelmora://app/.
void serve(WebKitURISchemeRequest* req, gpointer) {
  gtkShell* sh = servingShell;
  if (sh == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "no shell");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  std::string body;
  bool found = false;
  if (!sh->assets_.empty() && path.find("..") == std::string::npos) {
    if (auto r = fsx::ReadRegularFile(sh->assets_ + path, 64 << 20)) {
      body = std::move(*r);
      found = true;
    }
  } else if (sh->assets_.empty() && path == "/index.html") {
    body = std::string(kPlaceholder);
    found = true;
  }
  if (!found) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* copy = g_memdup2(body.data(), body.size());
  GInputStream* in =
      g_memory_input_stream_new_from_data(copy, static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(body.size()), mimeOf(path).c_str());
  g_object_unref(in);
}

void answer(gtkShell& sh, std::weak_ptr<winState> weak, int64_t id, bool ok, std::string value) {
  std::string js = "window.pelmoraBridge._answer(" + std::to_string(id) + "," +
                   (ok ? "true," + value : "false," + jsString(value)) + ")";
  sh.Post([weak, js] {
    auto st = weak.lock();
    if (st && st->view) {
      webkit_web_view_evaluate_javascript(st->view, js.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
  auto* holder = static_cast<std::shared_ptr<winState>*>(p);
  auto st = *holder;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  gchar* raw = jsc_value_to_string(v);
  std::string text(raw ? raw : "");
  g_free(raw);
  auto doc = base::json::Document::Parse(text);
  if (!doc) return;
  auto root = doc->Root();
  auto id = root.Member("id");
  auto name = root.Member("name");
  auto args = root.Member("args");
  if (!id || !id->Int() || !name || !name->String()) return;
  const int64_t callID = *id->Int();
  const std::string op(*name->String());
  const std::string argText = args ? args->Text() : "[]";
  auto call = st->ev.call;
  gtkShell* sh = st->sh;
  std::weak_ptr<winState> weak = st;
  if (!call) return answer(*sh, weak, callID, false, "unavailable");
  sh->tasks_.Go([sh, weak, call, callID, op, argText] {
    auto res = call(op, argText);
    if (res) {
      answer(*sh, weak, callID, true, res->empty() ? "null" : *res);
    } else {
      answer(*sh, weak, callID, false, res.error().Text());
    }
  });
}

gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer p) {
  auto* st = static_cast<winState*>(p);
  if (!st->ev.key) return FALSE;
  const bool ctrl = (e->state & GDK_CONTROL_MASK) != 0;
  const bool shift = (e->state & GDK_SHIFT_MASK) != 0;
  const guint k = gdk_keyval_to_lower(e->keyval);
  std::optional<winKey> key;
  if (k == GDK_KEY_F11) {
    key = winKey::fullScreen;
  } else if (ctrl) {
    switch (k) {
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        key = winKey::zoomReset;
        break;
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        key = winKey::zoomIn;
        break;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        key = winKey::zoomOut;
        break;
      case GDK_KEY_r:
        key = shift ? winKey::forceReload : winKey::reload;
        break;
      case GDK_KEY_w:
        key = winKey::close;
        break;
      case GDK_KEY_q:
        key = winKey::quit;
        break;
      default:
        break;
    }
  }
  if (!key) return FALSE;
  auto fn = st->ev.key;
  fn(*key);
  return TRUE;
}

std::unique_ptr<shellWindow> gtkShell::NewWindow(const winOptions& o, winEvents ev) {
  auto st = std::make_shared<winState>();
  st->sh = this;
  st->ev = std::move(ev);

  // A web context per window, held by its view: WebKit's network process belongs to it and ends
  // with the window, as the web process does (the process-wide default context keeps one for
  // good). Its storage is on disk, so the page's theme outlives the window. One local page:
  // nothing worth caching for other pages.
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve, nullptr, nullptr);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(ucm, "pelmora");
  g_signal_connect_data(
      ucm, "script-message-received::pelmora", G_CALLBACK(onMessage),
      new std::shared_ptr<winState>(st),
      +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<winState>*>(p); },
      GConnectFlags(0));

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);
  st->view = WEBKIT_WEB_VIEW(view);
  // Without a GPU, compositing runs through a software GL: about 100 MiB of GL buffers for a
  // page of panels and text that paints on the CPU as fast.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(st->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, 1.0};
  webkit_web_view_set_background_color(st->view, &bg);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  st->win = win;
  // The window shows its own background until the page's first frame: in the page's colour,
  // so a dark window never opens grey.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window{background-color:rgb(" + std::to_string(o.background.r) + "," +
                           std::to_string(o.background.g) + "," + std::to_string(o.background.b) +
                           ");}";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), o.name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), o.size.w, o.size.h);
  GdkGeometry g{};
  g.min_width = o.min.w;
  g.min_height = o.min.h;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), view);

  // The widget holds the shared state until it is destroyed.
  g_object_set_data_full(
      G_OBJECT(win), "pelmora-state", new std::shared_ptr<winState>(st),
      +[](gpointer p) { delete static_cast<std::shared_ptr<winState>*>(p); });
  g_signal_connect(win, "key-press-event", G_CALLBACK(onKey), st.get());
  g_signal_connect(win, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     auto* s = static_cast<winState*>(p);
                     s->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     s->minimised = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   st.get());
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* s = static_cast<winState*>(p);
                     s->win = nullptr;
                     s->view = nullptr;
                     if (s->ev.closing) {
                       auto closing = s->ev.closing;
                       closing();
                     }
                     // The view's memory is free once the main loop is idle again: give the
                     // heap's free pages back, or the tray alone would keep what the window took.
                     g_idle_add(
                         +[](gpointer) -> gboolean {
                           ::malloc_trim(0);
                           return G_SOURCE_REMOVE;
                         },
                         nullptr);
                   }),
                   st.get());

  std::string url =
      std::string(kScheme) + "://app" + (o.url.starts_with('/') ? o.url : "/" + o.url);
  webkit_web_view_load_uri(st->view, url.c_str());
  return std::make_unique<gtkWindow>(*this, st);
}

// The page folder of the bundle: ui/dist when it has index.html, else ui/placeholder; empty
// for the built-in stand-by page.
std::string assetsFor(const std::string& exe) {
  std::string contents = exe;
  for (int i = 0; i < 2 && !contents.empty(); ++i)
    contents = contents.substr(0, contents.rfind('/'));
  const std::string ui = contents + "/Resources/ui";
  if (fsx::IsRegularFile(ui + "/dist/index.html").value_or(false)) return ui + "/dist";
  if (fsx::IsRegularFile(ui + "/placeholder/index.html").value_or(false))
    return ui + "/placeholder";
  return "";
}

}  // namespace
}  // namespace pelmora::cmd::gtkshell

// The module's one entry: a shell on this display, or null with the reason.
extern "C" __attribute__((visibility("default"))) pelmora::cmd::shell* pelmora_shell_new(
    const char* exe, std::string* err) {
  if (!gtk_init_check(nullptr, nullptr)) {
    *err = "화면에 붙을 수 없음";
    return nullptr;
  }
  return new pelmora::cmd::gtkshell::gtkShell(pelmora::cmd::gtkshell::assetsFor(exe));
}
