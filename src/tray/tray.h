// The tray facility: one status item in the desktop's notification area with a
// drop-down menu. Any thread may add menu items, change them and hear their
// clicks.
//
// Two layers:
//   - the facility core (Facility, MenuItem): hands out item ids, keeps the
//     registry of items, turns clicks into signals on per-item queues;
//   - a bridge (Bridge) that owns the real status item and menu: the
//     appindicator bridge on the desktop (NewAppIndicatorBridge), the memory
//     bridge in tests (MemoryBridge).
//
// Ids: items and separators draw from one counter; the first id is 1 and ids
// are never reused. Items live as long as their facility and are never removed.
//
// Clicks: each item's ClickedCh is a hand-over queue. A click reaches the
// program only while a thread waits on that queue; otherwise it is dropped.
//
// The process has one default facility on the appindicator bridge; the free
// functions below (Run, Register, Quit, AddMenuItem, ...) act on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fmt.h"

namespace lm::tray {

class Facility;

// A printf-style log function: a format text and its arguments.
using LogFunc = std::function<void(std::string_view format, base::Args args)>;

// One menu entry. Made by Facility::AddMenuItem or AddSubMenuItem; owned by
// the facility. Its fields are not locked: one item must not be changed from
// two threads at once.
class MenuItem {
 public:
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  // One signal per click while somebody waits on it (no buffer).
  base::Chan<base::Unit> ClickedCh;

  // A new item at the end of this item's sub-menu, which is made on first use.
  MenuItem* AddSubMenuItem(std::string_view title, std::string_view tooltip);
  // The same, made as a check box with the given initial mark.
  MenuItem* AddSubMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked);

  void SetTitle(std::string_view title);
  void SetTooltip(std::string_view tooltip);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  bool Disabled() const { return disabled; }
  bool Checked() const { return checked; }
  // The facility keeps no hidden flag: these go straight to the bridge.
  void Hide();
  void Show();
  // An image in colour beside the title (PNG bytes).
  void SetIcon(std::span<const uint8_t> png);
  // A template image (drawn in the panel's colour); regularPNG is not used here.
  void SetTemplateIcon(std::span<const uint8_t> templatePNG, std::span<const uint8_t> regularPNG);

  uint32_t ID() const { return id; }
  std::string Title() const { return title; }
  MenuItem* Parent() const { return parent; }

  // "MenuItem[%d, %q]", or "MenuItem[%d, parent %d, %q]" for a sub-item.
  std::string String() const;

 private:
  friend class Facility;
  MenuItem(Facility* f, uint32_t id, std::string_view title, std::string_view tooltip,
           bool disabled, bool checked, bool isCheckable, MenuItem* parent);

  // Stores the item in the registry, then hands it to the bridge.
  void update();

  Facility* f_;
  uint32_t id;
  std::string title;
  std::string tooltip;
  bool disabled;
  bool checked;
  bool isCheckable;
  MenuItem* parent;
};

// The callbacks from a bridge into the core.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // The status item exists; the program may build its menu.
  virtual void systray_ready() = 0;
  // The application is ending (on the user interface thread).
  virtual void systray_on_exit() = 0;
  // The menu item with this id was clicked.
  virtual void systray_menu_item_selected(uint32_t menuId) = 0;
};

// The platform side: the status item and its menu. Every function that changes
// the user interface returns only once the change is made. Texts arrive as
// NUL-free UTF-8 or as the caller's bytes cut at the first NUL.
class Bridge {
 public:
  virtual ~Bridge() = default;

  // Called once by the facility before anything else.
  virtual void attach(BridgeHost* host) = 0;

  virtual void registerSystray() = 0;
  // Runs the user interface until quit; returns 0, or non-zero when the user
  // interface could not start.
  virtual int nativeLoop() = 0;
  virtual void setIcon(std::span<const uint8_t> png, bool isTemplate) = 0;
  virtual void setMenuItemIcon(std::span<const uint8_t> png, uint32_t menuId, bool isTemplate) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
  virtual void add_or_update_menu_item(uint32_t menuId, uint32_t parentMenuId,
                                       const std::string& title, const std::string& tooltip,
                                       bool disabled, bool checked, bool isCheckable) = 0;
  virtual void add_separator(uint32_t menuId) = 0;
  virtual void hide_menu_item(uint32_t menuId) = 0;
  virtual void show_menu_item(uint32_t menuId) = 0;
  virtual void quit() = 0;
};

// The facility core over one bridge.
class Facility : private BridgeHost {
 public:
  // Without a log function the facility's messages go to standard error.
  explicit Facility(std::shared_ptr<Bridge> bridge, LogFunc logf = {});
  ~Facility() override;
  Facility(const Facility&) = delete;
  Facility& operator=(const Facility&) = delete;

  // Clicks on the status item itself; nothing posts here on this platform,
  // where a click on the status item opens the menu.
  base::Chan<base::Unit> ClickedCh;

  // Register, then the native loop; returns when the application ends. Call it
  // on the process's main thread.
  int Run(std::function<void()> onReady, std::function<void()> onExit);
  // onReady runs on a thread of its own once the status item exists; onExit
  // runs on the user interface thread when the application ends.
  void Register(std::function<void()> onReady, std::function<void()> onExit);
  int nativeLoop();
  // Ends the application; only the first call does anything.
  void Quit();

  MenuItem* AddMenuItem(std::string_view title, std::string_view tooltip);
  void AddSeparator();
  void SetTooltip(std::string_view tooltip);
  void SetStatusIcon(std::span<const uint8_t> png, bool isTemplate);

  // The item with this id, or null.
  MenuItem* Find(uint32_t id) const;
  // Replaces the log function (before the facility is used).
  void SetLogf(LogFunc logf);
  Bridge& bridge() const { return *bridge_; }

 private:
  friend class MenuItem;

  void systray_ready() override;
  void systray_on_exit() override;
  void systray_menu_item_selected(uint32_t menuId) override;

  MenuItem* newMenuItem(std::string_view title, std::string_view tooltip, bool checked,
                        bool isCheckable, MenuItem* parent);
  void addOrUpdateMenuItem(const MenuItem& item);

  std::shared_ptr<Bridge> bridge_;
  LogFunc logf_;

  std::atomic<uint32_t> currentID{0};

  mutable std::shared_mutex menuItemsLock;
  std::map<uint32_t, MenuItem*> menuItems;

  std::mutex ownedMu_;
  std::vector<std::unique_ptr<MenuItem>> owned_;

  // The callback slots filled by Register, and the thread waiting to run onReady.
  std::mutex slotsMu_;
  std::function<void()> systrayReady;
  std::function<void()> systrayExit;
  struct ReadySignal;
  std::vector<std::shared_ptr<ReadySignal>> readySignals_;
  std::vector<std::thread> readyThreads_;

  std::once_flag quitOnce;
};

// ---- bridges ----

// The desktop bridge: libayatana-appindicator3 (a StatusNotifierItem, or an
// XEmbed tray icon where no StatusNotifierItem host runs) with a GtkMenu, on
// the GTK main loop of the process's main thread.
struct AppIndicatorOptions {
  // The indicator's id on the bus.
  std::string id = "larkmesh-gui";
  // The colour template images are drawn in, "#rrggbb"; empty: chosen from the
  // GTK theme (light on a dark theme, dark on a light one).
  std::string template_color = {};
  // Where "[unexpected]" conditions of the bridge are logged (empty: the
  // process-wide line logger).
  LogFunc logf = {};
};
std::shared_ptr<Bridge> NewAppIndicatorBridge(AppIndicatorOptions options = {});

// The test bridge: the same menu tree in memory.
class MemoryBridge : public Bridge {
 public:
  struct Item {
    uint32_t id = 0;
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool disabled = false;
    bool checked = false;
    bool isCheckable = false;
    bool hidden = false;
    std::vector<uint8_t> icon;  // PNG bytes, empty for none
    bool iconTemplate = false;
    bool hasSubmenu = false;
    std::vector<Item> submenu;

    bool operator==(const Item&) const = default;
  };

  // Clicks the item as the user would; the core hears it on this thread.
  // Returns false, delivering nothing, for a disabled or hidden item. An id the
  // menu does not hold is delivered as it is.
  bool Click(uint32_t menuId);

  // The whole top-level menu, in order.
  std::vector<Item> Menu() const;
  // The item with this id anywhere in the tree (depth first), if present.
  std::optional<Item> Get(uint32_t menuId) const;
  std::vector<uint8_t> StatusIcon() const;
  bool StatusIconTemplate() const;
  int StatusIconChanges() const;
  std::string Tooltip() const;
  std::string Title() const;
  bool Registered() const;
  bool LoopRunning() const;
  int QuitCalls() const;

  void attach(BridgeHost* host) override;
  void registerSystray() override;
  // Calls systray_ready, then waits until quit; then systray_on_exit.
  int nativeLoop() override;
  void setIcon(std::span<const uint8_t> png, bool isTemplate) override;
  void setMenuItemIcon(std::span<const uint8_t> png, uint32_t menuId, bool isTemplate) override;
  void setTitle(const std::string& title) override;
  void setTooltip(const std::string& tooltip) override;
  void add_or_update_menu_item(uint32_t menuId, uint32_t parentMenuId, const std::string& title,
                               const std::string& tooltip, bool disabled, bool checked,
                               bool isCheckable) override;
  void add_separator(uint32_t menuId) override;
  void hide_menu_item(uint32_t menuId) override;
  void show_menu_item(uint32_t menuId) override;
  void quit() override;

 private:
  static Item* find(std::vector<Item>& menu, uint32_t id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  BridgeHost* host_ = nullptr;
  std::vector<Item> menu_;
  std::vector<uint8_t> icon_;
  bool iconTemplate_ = false;
  int iconChanges_ = 0;
  std::string tooltip_, title_;
  bool registered_ = false;
  bool running_ = false;
  bool quit_ = false;
  int quitCalls_ = 0;
};

// ---- the process's default facility (appindicator bridge) ----

Facility& Default();
int Run(std::function<void()> onReady, std::function<void()> onExit);
void Register(std::function<void()> onReady, std::function<void()> onExit);
void Quit();
MenuItem* AddMenuItem(std::string_view title, std::string_view tooltip);
void AddSeparator();
void SetTooltip(std::string_view tooltip);
void SetStatusIcon(std::span<const uint8_t> png, bool isTemplate);
base::Chan<base::Unit>& ClickedCh();

}  // namespace lm::tray
