// The status image on the panel as the user sees it: for each state's image,
// its contrast against the panel behind it, measured on screenshots, on the
// panel this program is built for (LM_PANEL_THEME: xfce4-panel's default
// light panel, or the same panel under a dark theme while the program itself
// keeps the default light one, as on a desktop whose top bar is dark).
// The measure is the relative-luminance contrast ratio of the icon's colour
// and the panel's, at least 3:1 for a graphical object a user must find.
// With LM_PROGRAM_THEME the program runs under that GTK theme too (a desktop
// whose colour scheme is dark): the icon it writes for hosts that do not
// recolour it is then light (LM_ICON_COLOR, the colour the file is written in,
// "rrggbb").
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "assets/assets.h"
#include "desktop_session/desktop_session.h"
#include "desktop_session/test_environment.h"
#include "tray/tray.h"

namespace lm::tray {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;

DesktopSession* session = nullptr;

[[maybe_unused]] auto* const env = AddDesktopEnvironment(
    &session, {.tray = Tray::kStatusNotifier, .panelTheme = LM_PANEL_THEME});

// The panel runs along the top of the screen.
constexpr int kPanelHeight = 30;

struct RGB {
  int r = 0, g = 0, b = 0;
  bool operator<(const RGB& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
  bool operator==(const RGB&) const = default;
};

double Luminance(const RGB& c) {
  auto lin = [](int v) {
    double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double Contrast(const RGB& a, const RGB& b) {
  double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The panel strip of a screenshot, pixel by pixel.
std::vector<RGB> PanelStrip(const std::string& png, int* width) {
  std::vector<RGB> out;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pix) return out;
  *width = gdk_pixbuf_get_width(pix);
  int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_get_pixels(pix);
  for (int y = 0; y < kPanelHeight; y++) {
    for (int x = 0; x < *width; x++) {
      const guchar* p = px + y * stride + x * n;
      out.push_back({p[0], p[1], p[2]});
    }
  }
  g_object_unref(pix);
  return out;
}

// The icon on the panel: the panel's colour (the commonest in the strip), the
// icon's (the colour of most contrast with the panel among those that cover
// a tenth of the icon's pixels, the pixels unlike the panel's colour: its
// solid parts rather than the blends at its edges) and the contrast of the two.
struct Measure {
  RGB panel, icon;
  int iconPixels = 0;
  double contrast = 0;
};

std::optional<Measure> MeasureIcon(const std::string& png) {
  int width = 0;
  std::vector<RGB> strip = PanelStrip(png, &width);
  if (strip.empty()) return std::nullopt;
  std::map<RGB, int> all;
  for (const RGB& c : strip) all[c]++;
  Measure m;
  m.panel = std::max_element(all.begin(), all.end(), [](auto& a, auto& b) {
              return a.second < b.second;
            })->first;
  std::map<RGB, int> icon;
  for (const RGB& c : strip) {
    if (std::abs(c.r - m.panel.r) + std::abs(c.g - m.panel.g) + std::abs(c.b - m.panel.b) > 30) {
      icon[c]++;
      m.iconPixels++;
    }
  }
  for (auto& [c, count] : icon) {
    if (count * 10 < m.iconPixels) continue;
    double k = Contrast(c, m.panel);
    if (k > m.contrast) {
      m.contrast = k;
      m.icon = c;
    }
  }
  return m;
}

std::string Hex(const RGB& c) {
  return base::Sprintf("#%02x%02x%02x", c.r, c.g, c.b);
}

std::optional<StatusItem> WaitForItem(const std::string& id) {
  for (int i = 0; i < 200; i++) {
    auto items = RegisteredStatusItems();
    if (items.ok()) {
      for (const StatusItem& it : *items) {
        auto got = StatusItemProperty(it, "Id");
        if (got.ok() && *got == id) return it;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(TrayContrast, LM_CONTRAST_TEST) {
  const std::string panel = LM_VARIANT;
  // Before the user interface starts (the session starts with the default theme).
  if (!std::string(LM_PROGRAM_THEME).empty()) setenv("GTK_THEME", LM_PROGRAM_THEME, 1);
  auto bridge = NewAppIndicatorBridge({.id = "lm-contrast"});
  Facility f(bridge);
  f.Register(
      [&] {
        struct QuitAtEnd {
          Facility& f;
          ~QuitAtEnd() { f.Quit(); }
        } quitAtEnd{f};
        f.AddMenuItem("Exit", "");
        struct State {
          const char* name;
          assets::Image image;
        };
        // The dimmed image of a stopped network too (the whole mark at 60%
        // opacity); the connecting frames by their opaque half.
        const State states[] = {
            {"online", assets::IconOnline()},
            {"exit-node", assets::IconForward()},
            {"offline-warn", assets::IconOfflineWarn()},
            {"connecting-1", assets::IconOffline1()},
            {"offline", assets::IconOffline()},
        };
        std::optional<StatusItem> item;
        for (const State& s : states) {
          assets::Symbolic symbolic = assets::SymbolicOf(s.image);
          ASSERT_FALSE(symbolic.name.empty()) << s.name;
          f.SetSymbolicStatusIcon(symbolic.name, symbolic.svg, s.image);
          if (!item) item = WaitForItem("lm-contrast");
          ASSERT_TRUE(item) << "the indicator never registered";
          std::string base(symbolic.name.substr(0, symbolic.name.size() - strlen("-symbolic")));
          auto name = StatusItemProperty(*item, "IconName");
          ASSERT_TRUE(name.ok() && name->starts_with(base + "-") && name->ends_with("-symbolic"))
              << (name.ok() ? *name : name.error().Text());
          // The file, for hosts that do not recolour it: in the colour for
          // the program's own colour scheme.
          auto dir = StatusItemProperty(*item, "IconThemePath");
          ASSERT_TRUE(dir.ok());
          gchar* svg = nullptr;
          ASSERT_TRUE(g_file_get_contents((*dir + "/" + *name + ".svg").c_str(), &svg, nullptr,
                                          nullptr));
          EXPECT_NE(std::string(svg).find(std::string("color: #") + LM_ICON_COLOR + ";"),
                    std::string::npos)
              << svg;
          g_free(svg);
          // The host draws the new image a little later: measure until two
          // screenshots in a row agree on a drawn icon.
          const std::string shot = std::string(LM_SCREENSHOT_DIR) + "/tray-contrast-" + panel +
                                   "-" + s.name + ".png";
          std::optional<Measure> last, m;
          for (int i = 0; i < 100; i++) {
            ASSERT_FALSE(session->Screenshot(shot));
            m = MeasureIcon(shot);
            ASSERT_TRUE(m);
            if (last && m->iconPixels >= 40 && m->iconPixels == last->iconPixels &&
                m->icon == last->icon && i >= 3) {
              break;
            }
            last = m;
            std::this_thread::sleep_for(100ms);
          }
          std::cout << "contrast " << s.name << " on the " << panel << ": icon "
                    << Hex(m->icon) << " on " << Hex(m->panel) << ": " << m->contrast << ":1 ("
                    << m->iconPixels << " pixels; " << shot << ")\n";
          EXPECT_GE(m->iconPixels, 40) << s.name << ": no icon on the panel";
          EXPECT_GE(m->contrast, 3.0) << s.name << " on the " << panel;
        }
      },
      [] {});
  EXPECT_EQ(f.nativeLoop(), 0);
}

}  // namespace
}  // namespace lm::tray
