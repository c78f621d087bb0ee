/*
 * Serves a settings interface on the session bus from a thread of its own. The constructor starts
 * Run, which creates a private GLib main context, opens a separate bus connection, registers the
 * object and requests the well-known name. Run then sets ready_ and runs the loop. Method calls
 * are answered on that thread from value_ and older_. Set and the destructor queue their work onto
 * that context with g_main_context_invoke, so the connection is used only on the portal's thread.
 */
#include "desktop_session/settings_portal.h"

#include <string>
#include <string_view>

namespace lm::desktop_session {

namespace {

// Read and ReadOne share one signature, so the single vtable callback tells them apart by method
// name only.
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

}  // namespace

SettingsPortal::SettingsPortal(guint32 colorScheme, bool older)
    : value_(colorScheme), older_(older) {
  // Run is what sets context_, loop_ and bus_. Waiting here keeps Set and the destructor from
  // touching them before they exist, and holds the caller until the name request has been answered
  // or has timed out.
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_; });
}

SettingsPortal::~SettingsPortal() {
  // The loop can only be quit from its own context. Quitting it lets Run close and release the
  // connection, loop and context, and join then waits for that to finish.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void SettingsPortal::Set(const char* ns, const char* key, guint32 value) {
  struct Change {
    SettingsPortal* self;
    std::string ns, key;
    guint32 value;
  };
  // The strings are copied into a heap record because the caller's pointers may be gone by the
  // time the loop runs the callback. The destroy notify frees the record after the callback has
  // run.
  auto* change = new Change{this, ns, key, value};
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Change*>(data);
        // Only this one key changes what later reads return; any other key is still announced, but
        // reads of it stay "not found".
        if (c->ns == "org.freedesktop.appearance" && c->key == "color-scheme") {
          c->self->value_ = c->value;
        }
        // The signal carries the value as a uint32 wrapped once in a variant, whether or not
        // older_ is set.
        g_dbus_connection_emit_signal(
            c->self->bus_, nullptr, "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", "SettingChanged",
            g_variant_new("(ssv)", c->ns.c_str(), c->key.c_str(), g_variant_new_uint32(c->value)),
            nullptr);
        // Pushes the signal out at once instead of whenever the connection next writes.
        g_dbus_connection_flush_sync(c->self->bus_, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      change, [](gpointer data) { delete static_cast<Change*>(data); });
}

void SettingsPortal::Run() {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  // A fresh connection rather than GLib's shared one, so the portal is its own peer on the bus.
  // The flags make it authenticate and register with the bus before returning.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Static, so it is shared by every instance; each registration passes its own this as user data.
  // Only method_call is set.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SettingsPortal*>(data);
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        g_variant_get(params, "(&s&s)", &ns, &key);
        // With older_, ReadOne fails as an unknown method, so a client has to fall back to Read.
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
        // Example: with value 1, ReadOne replies (v) holding uint32 1. With older_, Read replies
        // (v) holding a variant that holds uint32 1.
        GVariant* v = g_variant_new_uint32(self->value_);
        if (self->older_) v = g_variant_new_variant(v);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", v));
      },
      nullptr,
      nullptr,
      {}};
  g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                    &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // Flags 0 neither replaces an existing owner nor refuses to queue behind one. The reply code is
  // not inspected, and a failed call leaves reply null.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
  g_main_loop_run(loop_);
  // Runs only after the destructor quits the loop. The context is popped last because it was
  // pushed first.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace lm::desktop_session
