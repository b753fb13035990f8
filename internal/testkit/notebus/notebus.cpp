#include "internal/testkit/notebus/notebus.h"

#include <gio/gio.h>

#include <future>

#include "internal/base/thread.h"
#include "internal/fsx/fsx.h"

namespace pelmora::testkit {
namespace {

// Only what a session bus needs to let the test's clients talk: no service folders, so no
// program of the machine is ever activated on it.
std::string busConfig(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";

}  // namespace

base::Result<std::unique_ptr<SessionBus>> SessionBus::Start(const std::string& dir) {
  const std::string socket = fsx::Join(dir, "bus");
  const std::string conf = fsx::Join(dir, "bus.conf");
  if (auto st = fsx::WriteFile(conf, busConfig(socket), 0600); !st) return base::Fail(st.error());
  // The daemon prints its address once it listens and has read its configuration, and not
  // before; the socket's file appears earlier, at bind, when a client is still refused.
  proc::Spec spec{.path = "/usr/bin/dbus-daemon",
                  .args = {"--config-file=" + conf, "--nofork", "--nopidfile", "--print-address"},
                  .err = proc::Output::kNull};
  auto child = proc::Child::Start(spec);
  if (!child) return base::Fail(child.error());
  std::unique_ptr<SessionBus> bus(new SessionBus);
  bus->daemon_ = std::move(*child);
  std::string printed;
  (void)bus->daemon_->ReadLines(base::Context::Background(), 4096, [&](std::string_view line) {
    printed = line;
    bus->daemon_->StopReading();
  });
  if (printed.empty()) return base::Fail("dbus-daemon did not start");
  bus->address_ = "unix:path=" + socket;
  return bus;
}

SessionBus::~SessionBus() {
  if (daemon_) {
    daemon_->Signal(SIGTERM);
    (void)daemon_->Wait();
  }
}

struct NoteServer::impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Note> notes;  // under mu
  uint32_t next = 0;        // main-loop thread only

  void closed(uint32_t id, uint32_t reason) {
    g_dbus_connection_emit_signal(conn, nullptr, kPath, kIface, "NotificationClosed",
                                  g_variant_new("(uu)", id, reason), nullptr);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<impl*>(p);
    const std::string m = method;
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      const gchar** actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Note n;
      n.id = replaces != 0 ? replaces : ++self->next;
      n.app = app;
      n.summary = summary;
      n.body = body;
      for (const gchar** a = actions; a && *a; ++a) n.actions.emplace_back(*a);
      g_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lk(self->mu);
        self->notes.push_back(n);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
    } else if (m == "CloseNotification") {
      guint32 id;
      g_variant_get(params, "(u)", &id);
      self->closed(id, 3);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "actions");
      g_variant_builder_add(&b, "s", "body");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "pelmora-test-notes", "pelmora", "1.0", "1.2"));
    }
  }
};

base::Result<std::unique_ptr<NoteServer>> NoteServer::Start(const std::string& address) {
  std::unique_ptr<NoteServer> s(new NoteServer);
  s->p_ = std::make_unique<impl>();
  impl* p = s->p_.get();
  p->ctx = g_main_context_new();
  p->loop = g_main_loop_new(p->ctx, FALSE);
  std::promise<std::string> ready;  // empty: serving
  auto readyF = ready.get_future();
  p->thread = base::StartThread([p, address, &ready] {
    g_main_context_push_thread_default(p->ctx);
    GError* err = nullptr;
    auto fail = [&](std::string what) {
      if (err) {
        what += ": " + std::string(err->message);
        g_error_free(err);
      }
      ready.set_value(what);
      g_main_context_pop_thread_default(p->ctx);
    };
    p->conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!p->conn) return fail("connect");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{impl::call, nullptr, nullptr, {}};
    const guint reg = g_dbus_connection_register_object(p->conn, kPath, node->interfaces[0],
                                                        &vtable, p, nullptr, &err);
    g_dbus_node_info_unref(node);
    if (reg == 0) return fail("register");
    GVariant* r = g_dbus_connection_call_sync(
        p->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kIface, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!r) return fail("own the name");
    guint32 owner = 0;
    g_variant_get(r, "(u)", &owner);
    g_variant_unref(r);
    if (owner != 1) return fail("the name is taken");
    ready.set_value("");
    g_main_loop_run(p->loop);
    g_dbus_connection_unregister_object(p->conn, reg);
    g_main_context_pop_thread_default(p->ctx);
  });
  if (std::string e = readyF.get(); !e.empty()) return base::Fail("note server: " + e);
  return s;
}

NoteServer::~NoteServer() {
  if (!p_) return;
  g_main_loop_quit(p_->loop);
  // A thread that failed to start serving has ended already.
  if (p_->thread.joinable()) p_->thread.join();
  if (p_->conn) {
    g_dbus_connection_close_sync(p_->conn, nullptr, nullptr);
    g_object_unref(p_->conn);
  }
  g_main_loop_unref(p_->loop);
  g_main_context_unref(p_->ctx);
}

std::vector<Note> NoteServer::Notes() const {
  std::lock_guard lk(p_->mu);
  return p_->notes;
}

bool NoteServer::Click(uint32_t id) {
  bool known = false;
  {
    std::lock_guard lk(p_->mu);
    for (const auto& n : p_->notes) known = known || n.id == id;
  }
  if (!known) return false;
  if (!g_dbus_connection_emit_signal(p_->conn, nullptr, kPath, kIface, "ActionInvoked",
                                     g_variant_new("(us)", id, "default"), nullptr)) {
    return false;
  }
  p_->closed(id, 2);
  return true;
}

}  // namespace pelmora::testkit
