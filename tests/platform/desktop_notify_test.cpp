// Notifications against a private session bus: none without a bus or a service, and a real
// Notify call to a stand-in of the notification service that this test owns on the bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/desktop_notify.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen::platform {
namespace {

// The test starts this program as its private bus and is skipped where the path does not exist.
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// GDBus checks incoming calls against these signatures before on_call runs, so the types and order
// here must match what on_call unpacks and returns. Notify takes eight arguments and returns one
// unsigned number.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct Received {
  std::string app, summary, body;
};

// Owns org.freedesktop.Notifications on the bus at `address` and records every Notify call.
class NotificationServiceStandIn {
 public:
  // Waits until serve has reported, so ok_ is final and loop_ and context_ are set when the
  // constructor returns. The wait also keeps the local promise alive while the thread still needs
  // it.
  explicit NotificationServiceStandIn(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    ok_ = started.get();
  }
  ~NotificationServiceStandIn() {
    if (context_) {
      // Posts the quit to the service's own context instead of calling it directly. It then runs
      // inside the loop even if that has not started yet, whereas a direct quit that early would
      // be lost and the join would hang.
      g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    }
    // With no context_ there is no running loop to end: serve returns by itself and the join is
    // enough.
    thread_.join();
  }
  bool ok() const { return ok_; }
  // Whether the service says that it reads markup in the body, as most desktops' services do.
  void set_body_markup(bool on) { body_markup_ = on; }
  // Hands out a copy made under the lock, so the test can inspect it while later calls are
  // recorded.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered. This must come first for on_call to run in the loop below.
    g_main_context_push_thread_default(context);
    // Opens a connection of its own instead of the process's shared one, which the code under test
    // may be using. The message bus flag makes it register with the bus, without which it could
    // not own a name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationServiceStandIn::on_call, nullptr, nullptr, {}};
    bool owned = false;
    // The object is registered before the name is requested, so a client that sees the name finds
    // the object already there.
    if (connection && node &&
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr) > 0) {
      GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        owned = reply == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        g_variant_unref(r);
      }
    }
    loop_ = g_main_loop_new(context, FALSE);
    // Stays null when the name was not obtained, which tells the destructor that no loop runs.
    // Both pointers are written before set_value, which makes them visible to the constructing
    // thread.
    context_ = owned ? context : nullptr;
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (connection) g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServiceStandIn*>(data);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // "&s" borrows the text from params without copying. The pointers are not freed here, and
      // the strings of Received take their own copies.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        // Recorded before the reply is sent, so a caller that has waited for its reply finds its
        // notification in received(). The lock is released before replying.
        std::lock_guard lock(self->mutex_);
        self->received_.push_back({app, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    } else if (m == "GetCapabilities") {
      // The list ends at its first null. With markup off it is read as "body" alone, with markup
      // on as "body" and "body-markup".
      const gchar* caps[] = {"body", self->body_markup_ ? "body-markup" : nullptr, nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "corvalen", "1", "1.2"));
    } else {
      // A null value replies with an empty tuple, which fits CloseNotification, the one method
      // declared without a result.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  // Atomic because the test thread sets it while the service's thread reads it.
  std::atomic<bool> body_markup_ = false;
  std::mutex mutex_;
  std::vector<Received> received_;
};

// One test, because the session bus connection is kept by the process once it is made.
TEST(DesktopNotify, NothingWithoutAServiceAndARealNotifyCallWithOne) {
  if (!std::filesystem::exists(kDbusDaemon)) GTEST_SKIP() << "dbus-daemon is not installed";
  {
    // Points to a socket that does not exist, so connecting fails. The scope ends before the real
    // bus is started.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvalen-bus");
    EXPECT_FALSE(show_desktop_notification("标题", "正文"));
  }

  // The daemon stays in the foreground, so the child is the bus itself, and it prints its address
  // on standard output, where the wait below picks it up.
  test::ChildProcess bus(kDbusDaemon, {"--session", "--nofork", "--print-address=1"});
  auto address = bus.wait_for_output("unix:", std::chrono::seconds(10));
  ASSERT_TRUE(address) << bus.stderr_text();
  test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", *address);
  EXPECT_FALSE(show_desktop_notification("标题", "正文")) << "a bus without the service shows nothing";

  NotificationServiceStandIn service(*address);
  ASSERT_TRUE(service.ok());
  EXPECT_TRUE(show_desktop_notification("新的匹配工单", "张三 与 李四"));
  auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app, "Corvalen");
  EXPECT_EQ(got[0].summary, "新的匹配工单");
  EXPECT_EQ(got[0].body, "张三 与 李四");

  // The page's text is text: a service that reads markup gets it escaped, one that does not gets
  // it as it is.
  const std::string text = "客户 A & B <VIP> 'x'";
  // Sent once before and once after the switch, so the same text arrives as got[1] unescaped and
  // as got[2] escaped. The capability therefore has to be noticed after an earlier notification
  // has already been sent.
  EXPECT_TRUE(show_desktop_notification("提醒", text));
  service.set_body_markup(true);
  EXPECT_TRUE(show_desktop_notification("提醒", text));
  got = service.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].body, text);
  EXPECT_EQ(got[2].body, "客户 A &amp; B &lt;VIP&gt; &apos;x&apos;");
  bus.signal(SIGTERM);
}

}  // namespace
}  // namespace corvalen::platform
