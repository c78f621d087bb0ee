// The desktop's colour preference on a virtual desktop: a stand-in settings
// portal on the session bus (its own connection, thread and main context, as a
// real portal is another process) and GTK's own settings.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/color_scheme.h"
#include "desktop/desktop.h"
#include "desktop_session/desktop_session.h"

namespace lm::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_session::DesktopSession;

// Owned by SessionEnv, which creates it before any test runs and deletes it after all of them.
DesktopSession* session = nullptr;

struct SessionEnv : ::testing::Environment {
  // The virtual desktop is started before InitUI, and an error from either one fails the
  // environment's set-up.
  void SetUp() override {
    session = new DesktopSession({});
    base::Error err = session->Start();
    ASSERT_FALSE(err) << "the virtual desktop did not start: " << err.Text();
    err = InitUI();
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override {
    delete session;
    session = nullptr;
  }
};
// Registering during static initialisation makes gtest run SessionEnv around all tests. The
// pointer is kept only so that the call is made.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new SessionEnv);

// ReadOne and Read share one signature, so a single handler in Run serves both.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// A settings portal on the session bus. `older` answers only Read, with the
// value wrapped twice, as portals before ReadOne did.
class FakePortal {
 public:
  // Blocks until the portal thread has connected, registered its object and had its name request
  // answered, so a read made right after construction can reach it.
  FakePortal(guint32 value, bool older) : value_(value), older_(older) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // The quit has to run on the portal's own context, where the loop runs. The join then waits for
  // Run to close the connection and free it.
  ~FakePortal() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  // Changes a setting and announces it, as the portal does.
  void Set(const char* ns, const char* key, guint32 value) {
    // The strings are copied because the callback may run on the portal thread after Set has
    // returned. The destroy notify frees the copy.
    struct Change {
      FakePortal* self;
      std::string ns, key;
      guint32 value;
    };
    auto* change = new Change{this, ns, key, value};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Change*>(data);
          // Only the colour-scheme key changes what reads return, but every namespace and key is
          // still announced, which the watch tests rely on.
          if (c->ns == "org.freedesktop.appearance" && c->key == "color-scheme") {
            c->self->value_ = c->value;
          }
          // The signal carries the value wrapped once, whatever older is.
          g_dbus_connection_emit_signal(
              c->self->bus_, nullptr, "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.Settings", "SettingChanged",
              g_variant_new("(ssv)", c->ns.c_str(), c->key.c_str(), g_variant_new_uint32(c->value)),
              nullptr);
          g_dbus_connection_flush_sync(c->self->bus_, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        change, [](gpointer data) { delete static_cast<Change*>(data); });
  }

 private:
  // Runs on the portal thread. Pushing context_ as the thread default ties the new connection, and
  // the method calls it delivers, to this thread's loop.
  void Run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, apart from the test thread's shared bus, behaves like the separate
    // process a real portal is.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // For an older portal, ReadOne fails with UnknownMethod. Any other namespace or key gets the
    // portal's NotFound error. The older form puts the uint32 inside one more variant within the
    // reply's v.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakePortal*>(data);
          const gchar* ns = nullptr;
          const gchar* key = nullptr;
          g_variant_get(params, "(&s&s)", &ns, &key);
          if (std::string_view(method) == "ReadOne" && self->older_) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_UNKNOWN_METHOD, "no ReadOne");
            return;
          }
          if (std::string_view(ns) != "org.freedesktop.appearance" ||
              std::string_view(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "not found");
            return;
          }
          GVariant* v = g_variant_new_uint32(self->value_);
          if (self->older_) v = g_variant_new_variant(v);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", v));
        },
        nullptr, nullptr, {}};
    // Registered with this as user data, from which the handler reads value_ and older_.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The reply is only freed, and a failed request is not reported.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    {
      // ready_ is set under the lock so that the waiting constructor cannot miss the notify.
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    // Returns once the destructor quits the loop, and teardown then undoes the setup in reverse
    // order.
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Read by the method handler and changed by Set's callback, both on the portal thread.
  std::atomic<guint32> value_;
  const bool older_;
  std::thread thread_;
  // Set by Run. The constructor's wait for ready_ makes them visible before Set or the destructor
  // uses them.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

// Runs the main loop until `done` holds or 10 s pass.
template <class F>
bool SpinUntil(F done) {
  // Polls instead of blocking so that the deadline is checked about every millisecond. It returns
  // false on timeout, and the caller's ASSERT then fails.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Dispatches at most one pending source of the global default context, without waiting.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Changes GTK's default settings object, which the no-portal and no-preference cases fall back on.
void SetPreferDark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// No FakePortal exists here, so only GTK's prefer-dark setting and a GTK_THEME with a :dark
// variant decide. GTK_THEME is unset afterwards so later tests are not affected.
TEST(ColorScheme, WithoutPortalFollowsGtkSettings) {
  SetPreferDark(false);
  EXPECT_EQ(CurrentColorScheme(), ColorScheme::kNoPreference);
  SetPreferDark(true);
  EXPECT_EQ(CurrentColorScheme(), ColorScheme::kDark);
  SetPreferDark(false);

  setenv("GTK_THEME", "Adwaita:dark", 1);
  EXPECT_EQ(CurrentColorScheme(), ColorScheme::kDark);
  setenv("GTK_THEME", "Adwaita", 1);
  EXPECT_EQ(CurrentColorScheme(), ColorScheme::kNoPreference);
  unsetenv("GTK_THEME");
}

// Portal values 1 and 2 decide over GTK, while 0 and the meaningless 7 fall back to it. The older
// cases must reach the same answers through Read and a value wrapped twice.
TEST(ColorScheme, PortalValueDecides) {
  struct Case {
    guint32 value;
    bool older;
    bool gtk_dark;
    ColorScheme want;
  };
  for (const Case& c : std::vector<Case>{
           {1, false, false, ColorScheme::kDark},
           {2, false, false, ColorScheme::kLight},
           {2, false, true, ColorScheme::kLight},  // the desktop's choice over the theme
           {0, false, false, ColorScheme::kNoPreference},
           {0, false, true, ColorScheme::kDark},  // no preference: a dark theme still counts
           {1, true, false, ColorScheme::kDark},  // an older portal: Read, wrapped twice
           {2, true, true, ColorScheme::kLight},
           {7, false, false, ColorScheme::kNoPreference},  // a value of no meaning
       }) {
    SCOPED_TRACE(testing::Message() << "value " << c.value << " older " << c.older);
    SetPreferDark(c.gtk_dark);
    // A fresh portal for each case, destroyed at the end of the iteration, so each answer comes
    // from that case's own value.
    FakePortal portal(c.value, c.older);
    EXPECT_EQ(CurrentColorScheme(), c.want);
  }
  SetPreferDark(false);
}

TEST(ColorScheme, WatchFollowsChangesWhileOpen) {
  SetPreferDark(false);
  FakePortal portal(2, false);
  std::vector<ColorScheme> seen;
  // The value read at construction produces no call. Portal changes reach the callback only while
  // SpinUntil runs the main loop.
  ColorSchemeWatch watch([&](ColorScheme s) { seen.push_back(s); });
  EXPECT_EQ(watch.current(), ColorScheme::kLight);

  portal.Set("org.freedesktop.appearance", "color-scheme", 1);
  ASSERT_TRUE(SpinUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<ColorScheme>{ColorScheme::kDark});
  EXPECT_EQ(watch.current(), ColorScheme::kDark);

  // Another setting, and the same value again, call nobody; the next real
  // change arrives after them, in order.
  portal.Set("org.freedesktop.appearance", "accent-color", 1);
  portal.Set("org.gnome.desktop.interface", "color-scheme", 2);
  portal.Set("org.freedesktop.appearance", "color-scheme", 1);
  portal.Set("org.freedesktop.appearance", "color-scheme", 0);
  // Of the four changes, only the last one to 0 differs from the current dark value, so a single
  // kNoPreference entry is added.
  ASSERT_TRUE(SpinUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<ColorScheme>{ColorScheme::kDark, ColorScheme::kNoPreference}));

  // With no preference from the portal, GTK's setting shows through.
  SetPreferDark(true);
  // Checked without spinning: a GTK change reaches the callback while g_object_set runs. Each
  // toggle adds one entry, which brings the count to 4.
  EXPECT_EQ(seen.back(), ColorScheme::kDark);
  SetPreferDark(false);
  EXPECT_EQ(seen.back(), ColorScheme::kNoPreference);
  EXPECT_EQ(seen.size(), 4u);
}

// Destroying a watch stops its calls even while the portal and GTK settings keep changing, and a
// later watch still gets its own calls.
TEST(ColorScheme, WatchEndsItsCalls) {
  SetPreferDark(false);
  FakePortal portal(2, false);
  int calls = 0;
  {
    ColorSchemeWatch watch([&](ColorScheme) { calls++; });
    portal.Set("org.freedesktop.appearance", "color-scheme", 1);
    ASSERT_TRUE(SpinUntil([&] { return calls == 1; }));
  }
  // These changes come after the first watch has ended, so calls must stay at 1.
  portal.Set("org.freedesktop.appearance", "color-scheme", 2);
  SetPreferDark(true);
  SetPreferDark(false);
  // A second watch sees the change; the ended one is not called.
  int later = 0;
  ColorSchemeWatch second([&](ColorScheme) { later++; });
  portal.Set("org.freedesktop.appearance", "color-scheme", 1);
  ASSERT_TRUE(SpinUntil([&] { return later == 1; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lm::desktop
