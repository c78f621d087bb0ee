// Reading and clicking the tray over the session bus, as a tray host does.
#include <gio/gio.h>

#include <mutex>

#include "base/fmt.h"
#include "desktop_session/desktop_session.h"

namespace lm::desktop_session {
namespace {

// One connection of our own to the session bus (DBUS_SESSION_BUS_ADDRESS),
// kept for all calls and made again when the address changes or it closed.
std::mutex connMu;
// The cached connection, guarded by connMu. This file holds one reference; each Connect caller
// gets another and must unref it.
GDBusConnection* conn = nullptr;
// The address conn was made for, so a session bus at a new address gets a new connection.
std::string connAddress;

// Returns the cached connection when it matches the current address and is still open. Otherwise
// it drops the cached one and connects anew. In both cases it hands out an extra reference.
base::Result<GDBusConnection*> Connect() {
  const char* addr = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr) return base::Error("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  std::lock_guard lock(connMu);
  if (conn && connAddress == addr && !g_dbus_connection_is_closed(conn)) {
    return G_DBUS_CONNECTION(g_object_ref(conn));
  }
  // Drops only this file's reference, so a caller still holding the old connection keeps it alive.
  if (conn) g_object_unref(conn);
  conn = nullptr;
  GError* gerr = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      addr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  if (!c) {
    base::Error err = base::Errorf("session bus: %s", gerr->message);
    g_error_free(gerr);
    return err;
  }
  // With exit-on-close off, a bus that goes away shows up as a closed connection, which the next
  // Connect replaces.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  conn = c;
  connAddress = addr;
  return G_DBUS_CONNECTION(g_object_ref(conn));
}

// Makes a blocking call with a 5 s timeout. A floating params is consumed, a null replyType skips
// the reply type check, and the caller owns the returned tuple.
base::Result<GVariant*> Call(const std::string& dest, const std::string& path,
                             const std::string& iface, const std::string& method, GVariant* params,
                             const char* replyType) {
  auto c = Connect();
  if (!c.ok()) {
    // On the early return params is still consumed, so a floating value is sunk and released here.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return c.error();
  }
  GError* gerr = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(*c, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                                  params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  // Releases Connect's extra reference; the cached connection stays open.
  g_object_unref(*c);
  if (!r) {
    // dest and path are joined with no separator, e.g. dest ":1.5" and path "/Menu" print as
    // ":1.5/Menu".
    base::Error err = base::Errorf("%s.%s on %s%s: %s", iface, method, dest, path, gerr->message);
    g_error_free(gerr);
    return err;
  }
  return r;
}

// Unwraps the (v) reply of Properties.Get; the caller owns the inner value.
base::Result<GVariant*> GetProperty(const std::string& dest, const std::string& path,
                                    const std::string& iface, const std::string& name) {
  auto r = Call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", iface.c_str(), name.c_str()), "(v)");
  if (!r.ok()) return r.error();
  GVariant* v = nullptr;
  // "v" yields a new reference to the inner value, so the outer tuple can be released straight
  // away.
  g_variant_get(*r, "(v)", &v);
  g_variant_unref(*r);
  return v;
}

// The label as a host shows it: "__" is an underscore, a single "_" marks the
// next letter as the mnemonic and is not shown.
std::string Unescape(const char* label) {
  // Examples: "_File" gives "File", "a__b" gives "a_b", and "__" gives "_".
  std::string out;
  for (const char* p = label; *p; p++) {
    if (p[0] == '_') {
      // A single underscore is skipped; a trailing one is too, since p[1] is then the terminator.
      if (p[1] != '_') continue;
      p++;
    }
    out.push_back(*p);
  }
  return out;
}

// Converts one (ia{sv}av) layout node, recursing once per menu level. Properties that are absent
// keep MenuNode's defaults.
MenuNode ParseNode(GVariant* node) {
  MenuNode m;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // "@" returns references to the property dict and child array, which are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &m.id, &props, &children);
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const char* key;
  GVariant* value;
  // The key is borrowed from the dict; value is a new reference, released at the bottom of each
  // pass.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string_view k(key);
    if (k == "label") {
      m.rawLabel = g_variant_get_string(value, nullptr);
      m.label = Unescape(m.rawLabel.c_str());
    }
    if (k == "type") m.type = g_variant_get_string(value, nullptr);
    if (k == "visible") m.visible = g_variant_get_boolean(value);
    if (k == "enabled") m.enabled = g_variant_get_boolean(value);
    if (k == "toggle-type") m.toggleType = g_variant_get_string(value, nullptr);
    if (k == "toggle-state") m.toggleState = g_variant_get_int32(value);
    // Set by either key, even when its data is empty.
    if (k == "icon-data" || k == "icon-name") m.hasIcon = true;
    if (k == "icon-data") {
      gsize n = 0;
      // Element size 1 because icon-data is a byte array. The bytes are copied because they belong
      // to value, which is released below.
      const void* bytes = g_variant_get_fixed_array(value, &n, 1);
      const auto* b = static_cast<const uint8_t*>(bytes);
      m.iconData.assign(b, b + n);
    }
    if (k == "icon-name") m.iconName = g_variant_get_string(value, nullptr);
    if (k == "children-display") m.childrenDisplay = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  g_variant_iter_init(&it, children);
  GVariant* child;
  while (g_variant_iter_next(&it, "v", &child)) {
    m.children.push_back(ParseNode(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return m;
}

}  // namespace

// Depth-first with the node checked before its children, so the first match in that order wins. It
// compares the unescaped label.
const MenuNode* MenuNode::Find(std::string_view l) const {
  if (label == l) return this;
  for (const MenuNode& c : children) {
    if (const MenuNode* f = c.Find(l)) return f;
  }
  return nullptr;
}

// Indents two spaces per level and recurses into children one level deeper. A label exported as
// "_Quit" shows as Quit with an "exported as" note because the two differ.
std::string MenuNode::Outline(int depth) const {
  std::string out(static_cast<size_t>(depth) * 2, ' ');
  out += type == "separator" ? "----" : base::Quote(label);
  if (rawLabel != label) out += " (exported as " + base::Quote(rawLabel) + ")";
  if (!visible) out += " hidden";
  if (!enabled) out += " disabled";
  // E.g. toggle-type "checkmark" with state 1 adds " checkmark=1".
  if (!toggleType.empty()) out += base::Sprintf(" %s=%d", toggleType, toggleState);
  if (!iconName.empty()) out += " icon-name=" + iconName;
  if (!iconData.empty()) out += base::Sprintf(" icon-data (%d bytes)", iconData.size());
  out += "\n";
  for (const MenuNode& c : children) out += c.Outline(depth + 1);
  return out;
}

base::Result<std::vector<StatusItem>> RegisteredStatusItems() {
  auto v = GetProperty("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (!v.ok()) return v.error();
  std::vector<StatusItem> items;
  GVariantIter it;
  g_variant_iter_init(&it, *v);
  const char* entry;
  while (g_variant_iter_next(&it, "&s", &entry)) {
    // "<bus name><object path>" (GNOME's host: "<bus name>@<object path>"), or
    // a bare bus name for the default path.
    std::string e(entry);
    // Examples: ":1.42" gives {":1.42", "/StatusNotifierItem"}; ":1.42/Item" and ":1.42@/Item"
    // both give {":1.42", "/Item"}.
    size_t slash = e.find('/');
    if (slash == std::string::npos) {
      items.push_back({e, "/StatusNotifierItem"});
    } else {
      // The slash > 0 test keeps an entry starting with '/' from reading before the string.
      size_t nameEnd = slash > 0 && e[slash - 1] == '@' ? slash - 1 : slash;
      items.push_back({e.substr(0, nameEnd), e.substr(slash)});
    }
  }
  g_variant_unref(*v);
  return items;
}

// Strings and object paths come back as-is; any other type comes back in GVariant text form, e.g.
// an int32 5 as "5" and a boolean as "true".
base::Result<std::string> StatusItemProperty(const StatusItem& item, const std::string& name) {
  auto v = GetProperty(item.service, item.path, "org.kde.StatusNotifierItem", name);
  if (!v.ok()) return v.error();
  std::string out;
  if (g_variant_is_of_type(*v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(*v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(*v, nullptr);
  } else {
    gchar* text = g_variant_print(*v, FALSE);
    out = text;
    g_free(text);
  }
  g_variant_unref(*v);
  return out;
}

// The item's Menu property names the menu's object path. GetLayout(0, -1, []) asks for the tree
// from root id 0, all levels deep, with every property.
base::Result<MenuNode> MenuLayout(const StatusItem& item) {
  auto menu = StatusItemProperty(item, "Menu");
  if (!menu.ok()) return menu.error();
  const gchar* none[] = {nullptr};
  auto r = Call(item.service, *menu, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!r.ok()) return r.error();
  guint32 revision;
  GVariant* root = nullptr;
  // The layout revision is read but not kept.
  g_variant_get(*r, "(u@(ia{sv}av))", &revision, &root);
  MenuNode m = ParseNode(root);
  g_variant_unref(root);
  g_variant_unref(*r);
  return m;
}

base::Error ClickMenuEntry(const StatusItem& item, int32_t id) {
  auto menu = StatusItemProperty(item, "Menu");
  if (!menu.ok()) return menu.error();
  // A "clicked" event on entry id with empty string data and timestamp 0.
  auto r = Call(item.service, *menu, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), "()");
  if (!r.ok()) return r.error();
  g_variant_unref(*r);
  return base::Error();
}

base::Error MenuAboutToShow(const StatusItem& item, int32_t id) {
  auto menu = StatusItemProperty(item, "Menu");
  if (!menu.ok()) return menu.error();
  // The (b) reply says whether the layout changed; it is dropped, so a caller that needs current
  // entries calls MenuLayout again.
  auto r = Call(item.service, *menu, "com.canonical.dbusmenu", "AboutToShow",
                g_variant_new("(i)", id), "(b)");
  if (!r.ok()) return r.error();
  g_variant_unref(*r);
  return base::Error();
}

// The bus daemon resolves both unique and well-known names; a name with no owner comes back as an
// error.
base::Result<int> BusNameOwnerPID(const std::string& name) {
  auto r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
  if (!r.ok()) return r.error();
  guint32 pid = 0;
  g_variant_get(*r, "(u)", &pid);
  g_variant_unref(*r);
  return static_cast<int>(pid);
}

}  // namespace lm::desktop_session
