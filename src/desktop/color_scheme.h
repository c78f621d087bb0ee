// The desktop's colour preference (light or dark), for whatever the program
// draws itself: the web page's palette and, where a tray host cannot recolour
// symbolic icons, the icon variant.
//
// Where it comes from, first that answers:
//   1. the settings portal (org.freedesktop.portal.Settings on the session bus,
//      namespace "org.freedesktop.appearance", key "color-scheme": 1 dark,
//      2 light, 0 no preference), which GNOME, KDE and most Wayland desktops
//      serve;
//   2. GTK's own settings: gtk-application-prefer-dark-theme, or a theme with a
//      dark variant ("Adwaita-dark", or GTK_THEME="Adwaita:dark").
// A portal that says "no preference" still lets a dark GTK theme count.
//
// Threading: the user interface thread only (after InitUI). The portal is
// asked with a bounded wait (it is never started on demand), so a desktop
// without one costs nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lm::desktop {

enum class ColorScheme { kNoPreference, kDark, kLight };

std::string ToString(ColorScheme scheme);  // "no-preference", "dark", "light"

// The preference now.
ColorScheme CurrentColorScheme();

// Calls `changed` on the user interface thread with the new preference each
// time it changes (the portal's SettingChanged signal, GTK's settings
// notifications); a notification that leaves the preference as it was makes
// no call. Destroying the watch stops the calls. It costs no timer: it only
// listens.
class ColorSchemeWatch {
 public:
  explicit ColorSchemeWatch(std::function<void(ColorScheme)> changed);
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

  // The preference as last seen by the watch.
  ColorScheme current() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lm::desktop
