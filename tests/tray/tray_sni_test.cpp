// The appindicator bridge on a virtual desktop with a StatusNotifierItem host
// (xfce4-panel): registration with the watcher, the menu as the host reads it,
// clicks sent as the host sends them, the status image on screen.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "assets/assets.h"
#include "base/context.h"
#include "desktop/desktop.h"
#include "desktop_session/desktop_session.h"
#include "desktop_session/test_environment.h"
#include "tray/tray.h"

namespace lm::tray {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;

DesktopSession* session = nullptr;

[[maybe_unused]] auto* const env =
    AddDesktopEnvironment(&session, {.tray = Tray::kStatusNotifier});

constexpr const char* kPanelBackground = "#f6f5f4";

// The value, or (reported as a failure) an empty one.
template <class T>
T Must(base::Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().Text();
    return T{};
  }
  return std::move(*r);
}

std::string ShotPath(const std::string& name) {
  return std::string(LM_SCREENSHOT_DIR) + "/" + name + ".png";
}

// Our status item, once the watcher lists it.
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

// Waits until the item shows the icon of this name.
bool WaitForIconName(const StatusItem& item, const std::string& want) {
  std::string last;
  for (int i = 0; i < 100; i++) {
    auto got = StatusItemProperty(item, "IconName");
    if (got.ok() && (last = *got) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the icon is " << last << ", not " << want;
  return false;
}

// Waits until the exported menu satisfies pred (the exporter follows the GTK
// menu asynchronously).
MenuNode WaitForLayout(const StatusItem& item, const std::function<bool(const MenuNode&)>& pred) {
  MenuNode last;
  for (int i = 0; i < 100; i++) {
    auto m = MenuLayout(item);
    if (m.ok()) {
      last = *m;
      if (pred(last)) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the exported menu never matched; last seen:\n" << last.Outline();
  return last;
}

std::vector<std::string> Labels(const MenuNode& m) {
  std::vector<std::string> out;
  for (const MenuNode& c : m.children) out.push_back(c.type == "separator" ? "---" : c.label);
  return out;
}

// Every visible pixel of the icon file is drawn in one colour.
void ExpectOneColour(const std::string& path, const std::string& want) {
  GError* gerr = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(path.c_str(), &gerr);
  ASSERT_TRUE(pix) << path << ": " << (gerr ? gerr->message : "");
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pix));
  unsigned c = std::stoul(want.substr(1), nullptr, 16);
  int opaque = 0, other = 0;
  const guchar* px = gdk_pixbuf_get_pixels(pix);
  int stride = gdk_pixbuf_get_rowstride(pix);
  for (int y = 0; y < gdk_pixbuf_get_height(pix); y++) {
    for (int x = 0; x < gdk_pixbuf_get_width(pix); x++) {
      const guchar* p = px + y * stride + x * 4;
      if (p[3] == 0) continue;
      opaque++;
      if (p[0] != ((c >> 16) & 0xff) || p[1] != ((c >> 8) & 0xff) || p[2] != (c & 0xff)) other++;
    }
  }
  g_object_unref(pix);
  EXPECT_GT(opaque, 100);
  EXPECT_EQ(other, 0);
}

GdkPixbuf* DecodePNG(std::span<const uint8_t> png) {
  GInputStream* in =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pix;
}

// The exported image `got` (PNG bytes) shows `png` scaled to 16 x 16 pixels.
void ExpectImage(const std::vector<uint8_t>& got, std::span<const uint8_t> png) {
  ASSERT_FALSE(got.empty()) << "the entry shows no image";
  GdkPixbuf* shown = DecodePNG(got);
  GdkPixbuf* full = DecodePNG(png);
  ASSERT_TRUE(shown && full);
  GdkPixbuf* want = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_HYPER);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), 16);
  GBytes* a = gdk_pixbuf_read_pixel_bytes(shown);
  GBytes* b = gdk_pixbuf_read_pixel_bytes(want);
  EXPECT_TRUE(g_bytes_equal(a, b)) << "the entry shows another image";
  g_bytes_unref(a);
  g_bytes_unref(b);
  g_object_unref(shown);
  g_object_unref(full);
  g_object_unref(want);
}

// Clicks the entry over D-Bus until the item's listener has taken a click.
bool ClickUntilHeard(const StatusItem& item, int32_t entry, MenuItem* m) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15s);
  std::atomic<bool> heard{false};
  std::thread listener([&, ctx = ctx] { heard = m->ClickedCh.Recv(ctx).ok(); });
  while (!heard && !ctx.Err()) {
    base::Error err = ClickMenuEntry(item, entry);
    EXPECT_FALSE(err) << err.Text();
    std::this_thread::sleep_for(100ms);
  }
  listener.join();
  cancel();
  return heard;
}

TEST(TrayAppIndicator, MenuIconAndClicksThroughTheHost) {
  std::vector<std::string> logged;
  std::mutex logMu;
  auto bridge = NewAppIndicatorBridge({.id = "lm-test-tray"});
  Facility f(bridge, [&](std::string_view format, base::Args args) {
    std::lock_guard lock(logMu);
    logged.push_back(base::Sprintfv(format, args));
  });
  std::atomic<int> exits{0};
  std::string iconDir;

  f.Register(
      [&] {
        struct QuitAtEnd {
          Facility& f;
          ~QuitAtEnd() { f.Quit(); }
        } quitAtEnd{f};

        MenuItem* devices = f.AddMenuItem("Network Devices", "");
        MenuItem* alpha = devices->AddSubMenuItem("alpha_host", "alpha_host");
        alpha->SetIcon(assets::IconActive());
        MenuItem* beta = devices->AddSubMenuItem("beta", "beta");
        beta->SetIcon(assets::IconShareOffline());
        MenuItem* deep = beta->AddSubMenuItem("deep", "");
        MenuItem* exitNode = f.AddMenuItem("Exit Node", "");
        MenuItem* run = exitNode->AddSubMenuItemCheckbox("Run exit node", "", false);
        MenuItem* none = exitNode->AddSubMenuItemRadio("None", "", false);
        none->Check();
        MenuItem* gateway = exitNode->AddSubMenuItemRadio("gateway", "", false);
        MenuItem* plain = exitNode->AddSubMenuItem("plain", "");
        plain->Check();  // a plain item shows no mark
        MenuItem* heading = exitNode->AddSubMenuItem("Select exit nodes", "");
        heading->Disable();
        MenuItem* login = f.AddMenuItem("Log in...", "");
        login->Hide();
        f.AddSeparator();
        MenuItem* exitItem = f.AddMenuItem("Exit", "");
        f.SetStatusIcon(assets::IconOnline(), true);
        f.SetTooltip("Larkmesh");

        std::optional<StatusItem> item = WaitForItem("lm-test-tray");
        ASSERT_TRUE(item) << "the indicator never registered with the StatusNotifierWatcher";

        // The menu as the host reads it.
        MenuNode menu = WaitForLayout(*item, [](const MenuNode& m) {
          return m.children.size() == 6 && m.Find("deep") && m.Find("Exit");
        });
        EXPECT_EQ(Labels(menu), (std::vector<std::string>{"Open GUI", "Network Devices",
                                                          "Exit Node", "Log in...", "---", "Exit"}))
            << menu.Outline();
        const MenuNode* n = menu.Find("alpha_host");
        ASSERT_TRUE(n) << menu.Outline();
        EXPECT_EQ(n->rawLabel, "alpha__host");
        // Entry images reach the host as PNG bytes: the program's image at
        // the menu's image size.
        ExpectImage(n->iconData, assets::IconActive());
        ExpectImage(menu.Find("beta")->iconData, assets::IconShareOffline());
        EXPECT_NE(n->iconData, menu.Find("beta")->iconData);
        EXPECT_EQ(Labels(*menu.Find("beta")), std::vector<std::string>{"deep"});
        // Check items and radio items show their marks, on and off, as such.
        EXPECT_EQ(menu.Find("None")->toggleState, 1);
        EXPECT_EQ(menu.Find("None")->toggleType, "radio");
        EXPECT_EQ(menu.Find("gateway")->toggleState, 0);
        EXPECT_EQ(menu.Find("gateway")->toggleType, "radio");
        EXPECT_EQ(menu.Find("Run exit node")->toggleType, "checkmark");
        EXPECT_EQ(menu.Find("Run exit node")->toggleState, 0);
        EXPECT_TRUE(menu.Find("plain")->toggleType.empty());
        EXPECT_FALSE(menu.Find("Select exit nodes")->enabled);
        EXPECT_FALSE(menu.Find("Log in...")->visible);
        EXPECT_TRUE(menu.Find("Exit")->visible);
        EXPECT_EQ(menu.Find("Exit Node")->childrenDisplay, "submenu");

        // The bridge alone: an item updated as another kind keeps the kind it
        // was made with, and requests for ids the menu does not hold change
        // nothing. A change made after them shows once the exporter has
        // caught up; the rest of the menu is as it was.
        const std::string shown = menu.Outline();
        bridge->add_or_update_menu_item(plain->ID(), exitNode->ID(), "plain", "", false, true,
                                        ItemKind::kCheck);
        bridge->add_or_update_menu_item(run->ID(), exitNode->ID(), "Run exit node", "", false,
                                        false, ItemKind::kRadio);
        constexpr uint32_t kUnknown = 9999;
        bridge->hide_menu_item(kUnknown);
        bridge->show_menu_item(kUnknown);
        bridge->setMenuItemIcon(assets::IconActive(), kUnknown, false);
        bridge->remove_menu_item(kUnknown);
        bridge->add_or_update_menu_item(kUnknown - 1, kUnknown, "orphan", "", false, false,
                                        ItemKind::kPlain);
        exitItem->SetTitle("Exit now");
        menu = WaitForLayout(*item, [](const MenuNode& m) { return m.Find("Exit now"); });
        std::string want = shown;
        want.replace(want.find("\"Exit\"\n"), 7, "\"Exit now\"\n");
        EXPECT_EQ(menu.Outline(), want);
        EXPECT_TRUE(menu.Find("plain")->toggleType.empty());
        EXPECT_EQ(menu.Find("Run exit node")->toggleType, "checkmark");
        exitItem->SetTitle("Exit");
        menu = WaitForLayout(*item, [](const MenuNode& m) { return m.Find("Exit"); });

        // The status image: a file in one colour that suits the light panel.
        auto dir = StatusItemProperty(*item, "IconThemePath");
        auto name = StatusItemProperty(*item, "IconName");
        ASSERT_TRUE(dir.ok() && name.ok());
        ExpectOneColour(*dir + "/" + *name + ".png", "#2e3436");
        iconDir = *dir;
        EXPECT_EQ(Must(StatusItemProperty(*item, "Title")), "Larkmesh");

        // It shows on the panel.
        Pixels icon;
        for (int i = 0; i < 100 && icon.count < 40; i++) {
          ASSERT_FALSE(session->Screenshot(ShotPath("tray-sni-panel")));
          auto p = PixelsUnlike(ShotPath("tray-sni-panel"), 0, 0, 1280, 30, kPanelBackground, 60);
          ASSERT_TRUE(p.ok()) << p.error().Text();
          icon = *p;
          if (icon.count < 40) std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(icon.count, 40) << "no icon on the panel";
        EXPECT_LE(icon.right - icon.left, 31);

        // The host's own rendering of the menu, to look at.
        auto click = Exec({"xdotool", "mousemove", std::to_string(icon.centerX()),
                           std::to_string(icon.centerY()), "click", "1"});
        EXPECT_TRUE(click.ok() && click->status == 0);
        std::this_thread::sleep_for(700ms);
        EXPECT_FALSE(session->Screenshot(ShotPath("tray-sni-menu")));
        // Hovering the second row opens the device list with its images.
        (void)Exec({"xdotool", "mousemove", "80", std::to_string(icon.bottom + 48)});
        std::this_thread::sleep_for(700ms);
        EXPECT_FALSE(session->Screenshot(ShotPath("tray-sni-submenu")));
        (void)Exec({"xdotool", "key", "Escape", "Escape"});

        // Changes in place: marks move, a hidden item returns, order stays.
        none->Uncheck();
        gateway->Check();
        run->Check();
        login->Show();
        heading->SetTitle("Choose an exit_node");
        deep->Hide();
        menu = WaitForLayout(*item, [](const MenuNode& m) {
          const MenuNode* r = m.Find("Run exit node");
          const MenuNode* d = m.Find("deep");
          return r && r->toggleState == 1 && m.Find("Log in...")->visible && d && !d->visible &&
                 m.Find("Choose an exit_node") && m.Find("gateway")->toggleState == 1;
        });
        EXPECT_EQ(Labels(*menu.Find("Exit Node")),
                  (std::vector<std::string>{"Run exit node", "None", "gateway", "plain",
                                            "Choose an exit_node"}));
        EXPECT_EQ(menu.Find("Choose an exit_node")->rawLabel, "Choose an exit__node");
        EXPECT_EQ(menu.Find("None")->toggleType, "radio");
        EXPECT_EQ(menu.Find("None")->toggleState, 0);
        EXPECT_EQ(Labels(menu)[3], "Log in...");

        // A new status image gets a new file name; an earlier one its old name.
        f.SetStatusIcon(assets::IconOffline(), true);
        std::string offlineName = Must(StatusItemProperty(*item, "IconName"));
        EXPECT_NE(offlineName, *name);
        f.SetStatusIcon(assets::IconOnline(), true);
        EXPECT_EQ(Must(StatusItemProperty(*item, "IconName")), *name);

        // A symbolic image goes by its own name, in the colour for the
        // desktop's scheme (for hosts that do not recolour it), and follows
        // the scheme when it changes.
        assets::Symbolic online = assets::SymbolicOf(assets::IconOnline());
        f.SetSymbolicStatusIcon(online.name, online.svg, assets::IconOnline());
        EXPECT_EQ(Must(StatusItemProperty(*item, "IconName")), "larkmesh-online-2e3436-symbolic");
        EXPECT_EQ(access((*dir + "/larkmesh-online-2e3436-symbolic.svg").c_str(), R_OK), 0);
        auto preferDark = [](gboolean on) {
          desktop::RunOnUI([on] {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", on,
                         nullptr);
          });
        };
        preferDark(TRUE);
        EXPECT_TRUE(WaitForIconName(*item, "larkmesh-online-f2f2f2-symbolic"));
        preferDark(FALSE);
        EXPECT_TRUE(WaitForIconName(*item, "larkmesh-online-2e3436-symbolic"));
        f.SetStatusIcon(assets::IconOnline(), true);

        // Clicks: reach the waiting listener; a checked item keeps its mark
        // (the program decides about marks).
        const MenuNode* exitEntry = menu.Find("Exit");
        EXPECT_TRUE(ClickUntilHeard(*item, exitEntry->id, exitItem));
        EXPECT_TRUE(ClickUntilHeard(*item, menu.Find("Run exit node")->id, run));
        EXPECT_TRUE(run->Checked());
        menu = Must(MenuLayout(*item));
        EXPECT_EQ(menu.Find("Run exit node")->toggleState, 1);
        EXPECT_TRUE(ClickUntilHeard(*item, menu.Find("alpha_host")->id, alpha));

        // Opening a sub-menu is no click on its parent: the host asks for
        // beta's sub-menu before each click on alpha_host, and beta's
        // listener, waiting all along, hears nothing.
        {
          auto [bctx, bcancel] = base::WithCancel(base::Background());
          std::atomic<bool> betaHeard{false};
          std::thread betaListener(
              [&, bctx = bctx] { betaHeard = beta->ClickedCh.Recv(bctx).ok(); });
          for (int round = 0; round < 3; round++) {
            base::Error err = MenuAboutToShow(*item, menu.Find("beta")->id);
            EXPECT_FALSE(err) << err.Text();
            EXPECT_TRUE(ClickUntilHeard(*item, menu.Find("alpha_host")->id, alpha));
          }
          bcancel();
          betaListener.join();
          EXPECT_FALSE(betaHeard) << "showing beta's sub-menu reached beta as a click";
        }
      },
      [&] { exits++; });

  // Before the loop runs, a call on the main thread is carried out at once.
  MenuItem* first = f.AddMenuItem("Open GUI", "");
  EXPECT_EQ(first->ID(), 1u);
  EXPECT_EQ(f.nativeLoop(), 0);
  EXPECT_EQ(exits, 1);
  // The image files went with the application.
  ASSERT_FALSE(iconDir.empty());
  EXPECT_NE(access(iconDir.c_str(), F_OK), 0) << iconDir << " is still there";
  std::lock_guard lock(logMu);
  EXPECT_TRUE(logged.empty()) << logged[0];
}

}  // namespace
}  // namespace lm::tray
