// The desktop's colour preference: the settings portal, else GTK's settings.
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "desktop/color_scheme.h"

namespace lm::desktop {

// The GLib callbacks get a raw pointer to this State, so it lives on the heap at a fixed address,
// and the destructor removes every subscription and handler before the State is freed.
struct ColorSchemeWatch::State {
  std::function<void(ColorScheme)> changed;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  GtkSettings* settings = nullptr;
  std::vector<gulong> handlers;
  int portal = -1;  // the portal's last value; -1 while it has not answered
  // What Recompute compares each new result against; `changed` is called only when the result
  // differs from it.
  ColorScheme last = ColorScheme::kNoPreference;
};

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";
// Bounds each portal call. ReadOne answering "unknown method" returns at once, so one reading
// waits about this long at most.
constexpr int kPortalTimeoutMs = 1000;

// The number inside a setting's value; older portals wrap it in a second
// variant. -1 when it is not a number.
int SettingNumber(GVariant* value) {
  // Taking a reference first lets the loop unref each layer the same way. Any depth of nesting is
  // unwrapped, e.g. v(v(u 1)) gives 1.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  int n = -1;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    // The clamp keeps the cast from wrapping to a negative number: 4294967295 becomes 1000, which
    // Combine treats like no preference. Other types, such as strings or booleans, give -1.
    n = static_cast<int>(std::min<guint32>(g_variant_get_uint32(v), 1000));
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
    n = g_variant_get_int32(v);
  }
  g_variant_unref(v);
  return n;
}

// Each call returns a reference that the caller must release, as CurrentColorScheme and the
// destructor do.
GDBusConnection* SessionBus() {
  // The process-wide shared connection; nullptr without a session bus.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The portal's color-scheme value, or -1 when no portal answers. The portal is
// not started on demand: on desktops that have one it runs from the session's
// start.
int ReadPortal(GDBusConnection* bus) {
  if (bus == nullptr) return -1;
  // ReadOne is asked first; only an unknown-method error falls back to Read. Any other error, such
  // as a timeout or no portal running (it is never auto-started), gives -1 at once.
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, kSettingsInterface, method,
        g_variant_new("(ss)", kAppearance, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      // Portals before ReadOne answer only Read.
      bool older = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_error_free(error);
      if (older) continue;
      return -1;
    }
    GVariant* value = nullptr;
    // The "(v)" format hands back a new reference to the inner value, released two lines down.
    g_variant_get(reply, "(v)", &value);
    int n = SettingNumber(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return n;
  }
  // Reached only when both ReadOne and Read are unknown methods.
  return -1;
}

bool ThemeNameIsDark(std::string_view name) {
  // Lower-casing makes "Adwaita-Dark" count as dark too.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view s = lower;
  // "Adwaita-dark" and "Adwaita:dark" are dark; "Darkly" is not, since only the suffix counts.
  return s.ends_with("-dark") || s.ends_with(":dark");
}

bool GtkPrefersDark(GtkSettings* settings) {
  gboolean prefer = FALSE;
  gchar* theme = nullptr;
  if (settings != nullptr) {
    // Without GtkSettings, prefer stays FALSE and theme stays null, so only GTK_THEME can make it
    // dark.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &theme,
                 nullptr);
  }
  // GTK_THEME overrides the theme setting.
  const char* forced = std::getenv("GTK_THEME");
  bool dark = prefer != FALSE;
  // An empty GTK_THEME counts as unset. A set one replaces only the theme-name check; the
  // prefer-dark flag still counts.
  if (forced != nullptr && *forced != '\0') {
    dark = dark || ThemeNameIsDark(forced);
  } else if (theme != nullptr) {
    dark = dark || ThemeNameIsDark(theme);
  }
  g_free(theme);
  return dark;
}

ColorScheme Combine(int portal, GtkSettings* settings) {
  // Only 1 and 2 decide. Anything else (0, -1, the clamped 1000) falls to GTK, which can give dark
  // or no preference but never light.
  if (portal == 1) return ColorScheme::kDark;
  if (portal == 2) return ColorScheme::kLight;
  return GtkPrefersDark(settings) ? ColorScheme::kDark : ColorScheme::kNoPreference;
}

void Recompute(ColorSchemeWatch::State* s) {
  ColorScheme now = Combine(s->portal, s->settings);
  if (now == s->last) return;
  // last is updated before the callback, so a callback reading current() sees the new value.
  s->last = now;
  if (s->changed) s->changed(now);
}

void OnSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto* s = static_cast<ColorSchemeWatch::State*>(data);
  // A signal with other arguments is ignored rather than unpacked.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The &s strings are borrowed from parameters, while v yields a new reference, released at the
  // end.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::string_view(ns) == kAppearance && std::string_view(key) == kColorSchemeKey) {
    // Stored even when it is -1 (not a number), so GTK's settings then decide.
    s->portal = SettingNumber(value);
    Recompute(s);
  }
  g_variant_unref(value);
}

// Either of the two GTK notifications recomputes the whole preference, portal value included.
void OnGtkSetting(GObject*, GParamSpec*, gpointer data) {
  Recompute(static_cast<ColorSchemeWatch::State*>(data));
}

}  // namespace

std::string ToString(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::kDark:
      return "dark";
    case ColorScheme::kLight:
      return "light";
    case ColorScheme::kNoPreference:
      break;
  }
  return "no-preference";
}

ColorScheme CurrentColorScheme() {
  GDBusConnection* bus = SessionBus();
  int portal = ReadPortal(bus);
  if (bus != nullptr) g_object_unref(bus);
  // gtk_settings_get_default gives null before GTK has started; then only the portal and GTK_THEME
  // count.
  return Combine(portal, gtk_settings_get_default());
}

ColorSchemeWatch::ColorSchemeWatch(std::function<void(ColorScheme)> changed)
    : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->changed = std::move(changed);
  s->bus = SessionBus();
  if (s->bus != nullptr) {
    // The signal is filtered on its first argument, the appearance namespace; the key is checked
    // in OnSettingChanged.
    s->subscription = g_dbus_connection_signal_subscribe(
        s->bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, OnSettingChanged, s, nullptr);
  }
  s->settings = gtk_settings_get_default();
  if (s->settings != nullptr) {
    // The watch holds its own reference, released in the destructor.
    g_object_ref(s->settings);
    for (const char* signal :
         {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
      s->handlers.push_back(g_signal_connect(s->settings, signal, G_CALLBACK(OnGtkSetting), s));
    }
  }
  // Read after subscribing, so a change made in between is still seen. The first value sets last
  // without calling `changed`.
  s->portal = ReadPortal(s->bus);
  s->last = Combine(s->portal, s->settings);
}

ColorSchemeWatch::~ColorSchemeWatch() {
  State* s = state_.get();
  if (s->settings != nullptr) {
    // Disconnecting before the State is freed keeps any later notification from reaching freed
    // memory.
    for (gulong h : s->handlers) g_signal_handler_disconnect(s->settings, h);
    g_object_unref(s->settings);
  }
  if (s->bus != nullptr) {
    if (s->subscription != 0) g_dbus_connection_signal_unsubscribe(s->bus, s->subscription);
    g_object_unref(s->bus);
  }
}

// Returns the cached value; it does not ask the portal again.
ColorScheme ColorSchemeWatch::current() const { return state_->last; }

}  // namespace lm::desktop
