#include "internal/testkit/notebus/notebus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::testkit {
namespace {

// A client of the bus as an application is one: its own connection, driven by hand.
struct client {
  explicit client(const std::string& address) {
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~client() {
    if (conn) g_object_unref(conn);
  }
  // The answer's text form, or "error". Waits for the answer however long a busy machine takes
  // (the bus answers at once for a name nobody owns), never for a timer of its own.
  std::string call(const char* method, GVariant* params) {
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
        nullptr, nullptr);
    if (!r) return "error";
    gchar* text = g_variant_print(r, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(r);
    return out;
  }
  GDBusConnection* conn = nullptr;
};

GVariant* notify(const char* summary, const char* body) {
  const gchar* actions[] = {"default", "Open", nullptr};
  return g_variant_new("(susss^as@a{sv}i)", "Pelmora", 0u, "", summary, body, actions,
                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
}

TEST(NoteServerTest, RecordsNoticesAndClicksOne) {
  TempDir dir;
  auto bus = SessionBus::Start(dir.path());
  ASSERT_TRUE(bus) << bus.error().Text();
  client c((*bus)->Address());
  ASSERT_NE(c.conn, nullptr);
  // No server yet, and none is started on demand.
  EXPECT_EQ(c.call("GetServerInformation", nullptr), "error");

  auto server = NoteServer::Start((*bus)->Address());
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(c.call("GetServerInformation", nullptr),
            "('pelmora-test-notes', 'pelmora', '1.0', '1.2')");
  EXPECT_EQ(c.call("Notify", notify("Pelmora", "hello")), "(1,)");
  EXPECT_EQ(c.call("Notify", notify("Pelmora", "again")), "(2,)");
  auto notes = (*server)->Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].app, "Pelmora");
  EXPECT_EQ(notes[0].summary, "Pelmora");
  EXPECT_EQ(notes[0].body, "hello");
  EXPECT_EQ(notes[0].actions, (std::vector<std::string>{"default", "Open"}));

  std::vector<std::string> got;
  const guint sub = g_dbus_connection_signal_subscribe(
      c.conn, nullptr, "org.freedesktop.Notifications", nullptr, "/org/freedesktop/Notifications",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
          GVariant* params, gpointer p) {
        gchar* text = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(p)->push_back(std::string(name) + text);
        g_free(text);
      },
      &got, nullptr);
  // The match rule goes to the bus without waiting; a round trip to the bus makes sure it is in
  // place before the server emits anything.
  GVariant* id = g_dbus_connection_call_sync(
      c.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  EXPECT_FALSE((*server)->Click(9));
  ASSERT_TRUE((*server)->Click(2));
  ASSERT_TRUE(Eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return got.size() == 2;
  }));
  EXPECT_EQ(got,
            (std::vector<std::string>{"ActionInvoked(2, 'default')", "NotificationClosed(2, 2)"}));
  g_dbus_connection_signal_unsubscribe(c.conn, sub);
}

}  // namespace
}  // namespace pelmora::testkit
