// The desktop's colour preference on a virtual desktop: a stand-in settings
// portal on the session bus (settings_portal.h) and GTK's own settings.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "desktop/color_scheme.h"
#include "desktop/desktop.h"
#include "desktop_session/desktop_session.h"
#include "desktop_session/settings_portal.h"

namespace lm::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_session::DesktopSession;

DesktopSession* session = nullptr;

struct SessionEnv : ::testing::Environment {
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
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new SessionEnv);

using Portal = desktop_session::SettingsPortal;

// Runs the main loop until `done` holds or 10 s pass.
template <class F>
bool SpinUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void SetPreferDark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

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
    Portal portal(c.value, c.older);
    EXPECT_EQ(CurrentColorScheme(), c.want);
  }
  SetPreferDark(false);
}

TEST(ColorScheme, WatchFollowsChangesWhileOpen) {
  SetPreferDark(false);
  Portal portal(2, false);
  std::vector<ColorScheme> seen;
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
  ASSERT_TRUE(SpinUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<ColorScheme>{ColorScheme::kDark, ColorScheme::kNoPreference}));

  // With no preference from the portal, GTK's setting shows through.
  SetPreferDark(true);
  EXPECT_EQ(seen.back(), ColorScheme::kDark);
  SetPreferDark(false);
  EXPECT_EQ(seen.back(), ColorScheme::kNoPreference);
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ColorScheme, WatchEndsItsCalls) {
  SetPreferDark(false);
  Portal portal(2, false);
  int calls = 0;
  {
    ColorSchemeWatch watch([&](ColorScheme) { calls++; });
    portal.Set("org.freedesktop.appearance", "color-scheme", 1);
    ASSERT_TRUE(SpinUntil([&] { return calls == 1; }));
  }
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

bool PreferDark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

// The preference shown to the web engine is not read back as the desktop's:
// after showing dark, the desktop's switch to "no preference" (GNOME's
// default, light) still reaches the watch.
TEST(ColorScheme, ShownPreferenceIsNotTakenForTheDesktops) {
  SetPreferDark(false);
  Portal portal(1);
  std::vector<ColorScheme> seen;
  ColorSchemeWatch watch([&](ColorScheme s) { seen.push_back(s); });
  {
    ColorSchemeShown shown;
    shown.Show(watch.current());
    EXPECT_TRUE(PreferDark());
    EXPECT_EQ(CurrentColorScheme(), ColorScheme::kDark);

    portal.Set("org.freedesktop.appearance", "color-scheme", 0);
    ASSERT_TRUE(SpinUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<ColorScheme>{ColorScheme::kNoPreference});
    EXPECT_EQ(CurrentColorScheme(), ColorScheme::kNoPreference);
    shown.Show(seen.back());
    EXPECT_FALSE(PreferDark());

    // Showing changes nothing the watch reports.
    shown.Show(ColorScheme::kDark);
    EXPECT_TRUE(PreferDark());
    EXPECT_EQ(CurrentColorScheme(), ColorScheme::kNoPreference);
    portal.Set("org.freedesktop.appearance", "color-scheme", 2);
    ASSERT_TRUE(SpinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), ColorScheme::kLight);
    shown.Show(seen.back());
    EXPECT_FALSE(PreferDark());
    shown.Show(ColorScheme::kDark);
  }
  // The desktop's own value is back, and read again.
  EXPECT_FALSE(PreferDark());
  SetPreferDark(true);
  portal.Set("org.freedesktop.appearance", "color-scheme", 0);
  ASSERT_TRUE(SpinUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen.back(), ColorScheme::kDark);
  {
    // A desktop that prefers dark by its own setting keeps it while shown
    // light, and gets it back afterwards.
    ColorSchemeShown shown;
    shown.Show(ColorScheme::kLight);
    EXPECT_FALSE(PreferDark());
    EXPECT_EQ(CurrentColorScheme(), ColorScheme::kDark);
  }
  EXPECT_TRUE(PreferDark());
  SetPreferDark(false);
}

}  // namespace
}  // namespace lm::desktop
