// The appindicator bridge where only an XEmbed tray runs (trayer): the icon
// still shows and opens its menu; a StatusNotifierItem host that starts later
// gets the item too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

[[maybe_unused]] auto* const env =
    AddDesktopEnvironment(&session, {.tray = Tray::kXEmbed});

std::string ShotPath(const std::string& name) {
  return std::string(LM_SCREENSHOT_DIR) + "/" + name + ".png";
}

// The pixels unlike the background in a rectangle of a screenshot; none when
// the screenshot cannot be read (reported as a failure).
Pixels Unlike(const std::string& shot, int x, int y, int w, int h, const std::string& bg) {
  auto p = PixelsUnlike(ShotPath(shot), x, y, w, h, bg, 60);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().Text();
    return Pixels{};
  }
  return *p;
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where trayer's visible window (its "panel") is.
Geometry TrayerGeometry() {
  Geometry g;
  auto id = Exec({"xdotool", "search", "--onlyvisible", "--class", "^trayer$"});
  if (!id.ok() || id->out.empty()) return g;
  auto r = Exec({"xdotool", "getwindowgeometry", "--shell", id->out.substr(0, id->out.find('\n'))});
  if (!r.ok()) return g;
  std::sscanf(r->out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.w,
              &g.h);
  return g;
}

TEST(TrayAppIndicator, XEmbedFallbackAndLateHost) {
  auto bridge = NewAppIndicatorBridge({.id = "lm-test-xembed"});
  Facility f(bridge);
  int rc = f.Run(
      [&] {
        struct QuitAtEnd {
          Facility& f;
          ~QuitAtEnd() { f.Quit(); }
        } quitAtEnd{f};

        MenuItem* open = f.AddMenuItem("Open GUI", "");
        f.AddSeparator();
        MenuItem* exit = f.AddMenuItem("Exit", "");
        open->SetIcon(assets::IconActive());
        assets::Symbolic online = assets::SymbolicOf(assets::IconOnline());
        f.SetSymbolicStatusIcon(online.name, online.svg, assets::IconOnline());

        // No StatusNotifierWatcher runs.
        EXPECT_FALSE(RegisteredStatusItems().ok());

        // The icon appears in trayer (light tint; the icon is drawn dark).
        Pixels icon;
        Geometry g;
        for (int i = 0; i < 100 && icon.count < 40; i++) {
          g = TrayerGeometry();
          ASSERT_FALSE(session->Screenshot(ShotPath("tray-xembed")));
          icon = Unlike("tray-xembed", g.x, g.y, g.w, g.h, "#dddddd");
          if (icon.count < 40) std::this_thread::sleep_for(100ms);
        }
        ASSERT_GE(icon.count, 40) << "no icon in the XEmbed tray at " << g.x << "," << g.y << " "
                                  << g.w << "x" << g.h;

        // A click on it opens the menu above the tray.
        auto click = Exec({"xdotool", "mousemove", std::to_string(icon.centerX()),
                           std::to_string(icon.centerY()), "click", "1"});
        ASSERT_TRUE(click.ok() && click->status == 0);
        Pixels menu;
        for (int i = 0; i < 50 && menu.count < 1000; i++) {
          std::this_thread::sleep_for(100ms);
          ASSERT_FALSE(session->Screenshot(ShotPath("tray-xembed-menu")));
          menu = Unlike("tray-xembed-menu", 0, 0, 1280, g.y, "#000000");
        }
        EXPECT_GE(menu.count, 1000) << "no menu opened from the XEmbed icon";

        // The menu draws the entry's image (a green dot), and an image set
        // while the menu is open shows at once.
        auto green = [&](const char* shot) {
          EXPECT_FALSE(session->Screenshot(ShotPath(shot)));
          auto p = PixelsLike(ShotPath(shot), 0, 0, 1280, g.y, "#2bb24c", 30);
          EXPECT_TRUE(p.ok()) << p.error().Text();
          return p.ok() ? p->count : 0;
        };
        int one = green("tray-xembed-menu-image");
        EXPECT_GE(one, 20) << "no entry image in the menu";
        exit->SetIcon(assets::IconActive());
        int two = 0;
        for (int i = 0; i < 50 && two < one * 3 / 2; i++) {
          std::this_thread::sleep_for(100ms);
          two = green("tray-xembed-menu-image2");
        }
        EXPECT_GE(two, one * 3 / 2) << "an image set while the menu was open did not show";
        (void)Exec({"xdotool", "key", "Escape"});

        // A StatusNotifierItem host that starts now gets the item as well.
        ASSERT_FALSE(session->StartStatusNotifierHost());
        std::optional<StatusItem> item;
        for (int i = 0; i < 200 && !item; i++) {
          auto items = RegisteredStatusItems();
          if (items.ok()) {
            for (const StatusItem& it : *items) {
              auto id = StatusItemProperty(it, "Id");
              if (id.ok() && *id == "lm-test-xembed") item = it;
            }
          }
          if (!item) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(item) << "the indicator did not register with a watcher that came late";
        auto layout = MenuLayout(*item);
        ASSERT_TRUE(layout.ok()) << layout.error().Text();
        ASSERT_EQ(layout->children.size(), 3u) << layout->Outline();
        EXPECT_EQ(layout->children[0].label, "Open GUI");
        EXPECT_EQ(layout->children[1].type, "separator");
        EXPECT_EQ(layout->children[2].label, "Exit");
        EXPECT_FALSE(layout->children[0].iconData.empty());
        EXPECT_FALSE(layout->children[2].iconData.empty());
        Pixels panel;
        for (int i = 0; i < 100 && panel.count < 40; i++) {
          ASSERT_FALSE(session->Screenshot(ShotPath("tray-late-host")));
          panel = Unlike("tray-late-host", 0, 0, 1280, 30, "#f6f5f4");
          if (panel.count < 40) std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(panel.count, 40) << "no icon on the panel that started late";
      },
      nullptr);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace lm::tray
