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
// are never reused. Items live as long as their facility unless removed.
//
// Kinds: an item is made plain, as a check item or as a radio item, and keeps
// its kind. A check or radio item shows its mark, on or off, as the desktop
// draws such items; a plain item never shows a mark.
//
// Clicks: each item's ClickedCh is a hand-over queue. A click reaches the
// program only while a thread waits on that queue; otherwise it is dropped.
// An item made with a ClickQueue sends its id there instead, without waiting:
// many items share one queue and one reader; the ClickedCh of such items is
// one channel of the facility's, on which nothing is ever sent. An item with a sub-menu only
// opens it and never reports a click. The user interface thread never waits
// for a click to be taken.
//
// Batches: while a MenuBatch lives on a thread, the menu changes that thread
// makes are collected and handed to the bridge in one go when the batch ends;
// the batch's end waits until they are made, as a single change does.
//
// The process has one default facility on the appindicator bridge; the free
// functions below (Run, Register, Quit, AddMenuItem, ...) act on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fmt.h"

namespace lm::tray {

class Facility;

// A printf-style log function: a format text and its arguments.
using LogFunc = std::function<void(std::string_view format, base::Args args)>;

// How an item shows itself: plain, a check item (an option that is on or
// off) or a radio item (one choice among several; the program sets the marks).
enum class ItemKind : uint8_t { kPlain, kCheck, kRadio };

// A queue shared by many items; each click sends the clicked item's id.
using ClickQueue = base::Chan<uint32_t>;

// One menu entry. Made by Facility::AddMenuItem or AddSubMenuItem; owned by
// the facility. Its fields are not locked: one item must not be changed from
// two threads at once.
class MenuItem {
 public:
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  // One signal per click while somebody waits on it (no buffer). Silent for
  // an item whose clicks go to a ClickQueue.
  base::Chan<base::Unit> ClickedCh;

  // A new item at the end of this item's sub-menu, which is made on first use.
  MenuItem* AddSubMenuItem(std::string_view title, std::string_view tooltip);
  // The same, made as a check box with the given initial mark.
  MenuItem* AddSubMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked);
  // The same, made as a radio item with the given initial mark.
  MenuItem* AddSubMenuItemRadio(std::string_view title, std::string_view tooltip, bool checked);
  // A sub-item of the given kind whose clicks go to `clicks` as its id
  // (a click that finds the queue full is lost); ClickedCh stays silent.
  MenuItem* AddSubMenuItem(std::string_view title, std::string_view tooltip, ItemKind kind,
                           bool checked, const ClickQueue& clicks);

  // Takes the item, and any sub-items it has, out of the menu and the
  // registry and frees it: the pointer (and those of its sub-items) must not
  // be used afterwards. A click on it that is still on its way is logged as
  // for an unknown id.
  void Remove();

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
  ItemKind Kind() const { return kind; }

  // "MenuItem[%d, %q]", or "MenuItem[%d, parent %d, %q]" for a sub-item.
  std::string String() const;

 private:
  friend class Facility;
  MenuItem(Facility* f, uint32_t id, std::string_view title, std::string_view tooltip,
           bool disabled, bool checked, ItemKind kind, MenuItem* parent,
           std::optional<ClickQueue> clicks);

  // Hands the item's fields to the bridge (the registry holds it from its
  // making on).
  void update();

  Facility* f_;
  uint32_t id;
  std::string title;
  std::string tooltip;
  bool disabled;
  bool checked;
  bool isCheckable;  // made as a check or radio item
  ItemKind kind;
  MenuItem* parent;
  int children_ = 0;  // sub-items made and not removed (changed under the registry lock)
  const std::optional<ClickQueue> clicks_;
};

// One change of the menu, as a batch carries it to the bridge.
struct MenuChange {
  enum class Op : uint8_t { kAddOrUpdate, kSeparator, kHide, kShow, kIcon, kRemove };
  Op op = Op::kAddOrUpdate;
  uint32_t id = 0;
  uint32_t parent = 0;  // kAddOrUpdate: the parent item's id, 0 for the top level
  std::string title;    // kAddOrUpdate: NUL-free
  std::string tooltip;  // kAddOrUpdate: NUL-free
  bool disabled = false;
  bool checked = false;
  ItemKind kind = ItemKind::kPlain;  // kAddOrUpdate: used when the item is made
  // kIcon: PNG bytes (shared by the changes of a batch that set the same image).
  std::shared_ptr<const std::vector<uint8_t>> icon;
  bool iconTemplate = false;

  // A separator, hide, show or remove.
  static MenuChange Of(Op op, uint32_t id) {
    MenuChange c;
    c.op = op;
    c.id = id;
    return c;
  }
  static MenuChange AddOrUpdate(uint32_t id, uint32_t parent, std::string title,
                                std::string tooltip, bool disabled, bool checked, ItemKind kind) {
    MenuChange c = Of(Op::kAddOrUpdate, id);
    c.parent = parent;
    c.title = std::move(title);
    c.tooltip = std::move(tooltip);
    c.disabled = disabled;
    c.checked = checked;
    c.kind = kind;
    return c;
  }
  static MenuChange Icon(uint32_t id, std::shared_ptr<const std::vector<uint8_t>> icon,
                         bool isTemplate) {
    MenuChange c = Of(Op::kIcon, id);
    c.icon = std::move(icon);
    c.iconTemplate = isTemplate;
    return c;
  }
};

// Collects the menu changes this thread makes on the facility while it lives
// and hands them to the bridge as one batch when it ends, waiting until they
// are made. Batches nest (the outermost one hands them over). A change of the
// status item (image, tooltip, title) made meanwhile first hands over what was
// collected, so that changes are made in the order they were asked for.
class MenuBatch {
 public:
  explicit MenuBatch(Facility& f);
  ~MenuBatch();
  MenuBatch(const MenuBatch&) = delete;
  MenuBatch& operator=(const MenuBatch&) = delete;

  struct State;

 private:
  Facility& f_;
  State* prev_ = nullptr;
  std::unique_ptr<State> state_;  // null for a nested batch
};

// The callbacks from a bridge into the core.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // The status item exists; the program may build its menu.
  virtual void systray_ready() = 0;
  // The application is ending (on the user interface thread).
  virtual void systray_on_exit() = 0;
  // The menu item with this id was clicked. Never waits; true when the
  // click was taken (by a waiting listener or into the item's click queue).
  virtual bool systray_menu_item_selected(uint32_t menuId) = 0;
};

// The platform side: the status item and its menu. Every function that changes
// the user interface returns only once the change is made. Texts arrive as
// NUL-free UTF-8 or as the caller's bytes cut at the first NUL. Items are
// found by id in constant time; an item is made where its first
// add_or_update_menu_item puts it, with the kind given then, and stays there.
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
  // The status image as a symbolic icon: a monochrome SVG under an icon name
  // ending in "-symbolic" (see assets::Symbolic), which tray hosts paint in
  // the panel's own text colour; png is the same image as a template image.
  // A bridge that shows no symbolic icons shows png as setIcon does.
  virtual void setSymbolicIcon(const std::string& name, std::span<const uint8_t> svg,
                               std::span<const uint8_t> png) {
    (void)name;
    (void)svg;
    setIcon(png, true);
  }
  virtual void setMenuItemIcon(std::span<const uint8_t> png, uint32_t menuId, bool isTemplate) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
  virtual void add_or_update_menu_item(uint32_t menuId, uint32_t parentMenuId,
                                       const std::string& title, const std::string& tooltip,
                                       bool disabled, bool checked, ItemKind kind) = 0;
  virtual void add_separator(uint32_t menuId) = 0;
  virtual void hide_menu_item(uint32_t menuId) = 0;
  virtual void show_menu_item(uint32_t menuId) = 0;
  // Takes the item and its sub-menu out of the menu; an unknown id is ignored.
  virtual void remove_menu_item(uint32_t menuId) = 0;
  // Makes the changes in order, in one hand-over to the user interface.
  virtual void apply(std::span<const MenuChange> changes) = 0;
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
  // The status image as a symbolic icon, with png its template image (see
  // Bridge::setSymbolicIcon).
  void SetSymbolicStatusIcon(std::string_view name, std::span<const uint8_t> svg,
                             std::span<const uint8_t> png);

  // The item with this id, or null.
  MenuItem* Find(uint32_t id) const;
  // The number of items in the registry.
  size_t ItemCount() const;
  // Replaces the log function (before the facility is used).
  void SetLogf(LogFunc logf);
  Bridge& bridge() const { return *bridge_; }

 private:
  friend class MenuItem;
  friend class MenuBatch;

  void systray_ready() override;
  void systray_on_exit() override;
  bool systray_menu_item_selected(uint32_t menuId) override;

  MenuItem* newMenuItem(std::string_view title, std::string_view tooltip, bool checked,
                        ItemKind kind, MenuItem* parent, std::optional<ClickQueue> clicks);
  void addOrUpdateMenuItem(const MenuItem& item);
  void removeMenuItem(MenuItem* item);
  // The batch this thread collects changes of this facility in, or null.
  MenuBatch::State* batch() const;
  // Hands what this thread's batch holds to the bridge now.
  void flushBatch();
  void change(MenuChange c);
  // The same for an image change: png is copied once per batch.
  void change(MenuChange c, std::span<const uint8_t> png);

  std::shared_ptr<Bridge> bridge_;
  LogFunc logf_;
  // The ClickedCh of every item whose clicks go to a ClickQueue: nothing is
  // sent on it, and one channel spares each such item a channel of its own.
  const base::Chan<base::Unit> silentClicks_{0};

  std::atomic<uint32_t> currentID{0};

  // The registry, which owns the items.
  mutable std::shared_mutex menuItemsLock;
  std::unordered_map<uint32_t, std::unique_ptr<MenuItem>> menuItems;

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
  // The colour template images, and symbolic icons where the host does not
  // paint them itself, are drawn in, "#rrggbb"; empty: chosen from the
  // desktop's colour scheme (light on a dark one, dark otherwise).
  std::string template_color = {};
  // Where "[unexpected]" conditions of the bridge are logged (empty: the
  // process-wide line logger).
  LogFunc logf = {};
};
std::shared_ptr<Bridge> NewAppIndicatorBridge(AppIndicatorOptions options = {});

// The test bridge: the same menu tree in memory, under the rules of the
// desktop bridge: items found by id in constant time, kinds fixed when made,
// marks shown only by check and radio items, no click from an item that
// holds a sub-menu.
class MemoryBridge : public Bridge {
 public:
  struct Item {
    uint32_t id = 0;
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool disabled = false;
    bool checked = false;      // the mark shown: always false for a plain item
    bool isCheckable = false;  // a check or radio item
    bool isRadio = false;
    bool hidden = false;
    std::vector<uint8_t> icon;  // PNG bytes, empty for none
    bool iconTemplate = false;
    bool hasSubmenu = false;
    std::vector<Item> submenu;

    bool operator==(const Item&) const = default;
  };

  // What became of a click.
  enum class Clicked {
    kRefused,  // a disabled or hidden item, or one with a sub-menu: nothing delivered
    kLost,     // delivered, but nobody took it
    kTaken,    // delivered and taken by a listener or a click queue
  };
  // Clicks the item as the user would; the core hears it on this thread. An
  // id the menu does not hold is delivered as it is.
  Clicked Click(uint32_t menuId);

  // The whole top-level menu, in order.
  std::vector<Item> Menu() const;
  // The item with this id anywhere in the tree, if present.
  std::optional<Item> Get(uint32_t menuId) const;
  // The number of entries in the tree, separators included.
  size_t Count() const;
  std::vector<uint8_t> StatusIcon() const;
  bool StatusIconTemplate() const;
  int StatusIconChanges() const;
  std::string Tooltip() const;
  std::string Title() const;
  bool Registered() const;
  bool LoopRunning() const;
  int QuitCalls() const;
  // Hand-overs to the "user interface": single changes and batches alike.
  int HandOvers() const;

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
                               ItemKind kind) override;
  void add_separator(uint32_t menuId) override;
  void hide_menu_item(uint32_t menuId) override;
  void show_menu_item(uint32_t menuId) override;
  void remove_menu_item(uint32_t menuId) override;
  void apply(std::span<const MenuChange> changes) override;
  void quit() override;

 private:
  struct Node {
    uint32_t id = 0;
    uint32_t parent = 0;  // 0: the top level
    bool separator = false;
    std::string title, tooltip;
    bool disabled = false, checked = false, hidden = false;
    ItemKind kind = ItemKind::kPlain;
    std::shared_ptr<const std::vector<uint8_t>> icon;
    bool iconTemplate = false;
    bool hasSubmenu = false;
    std::vector<uint32_t> children;  // in menu order
  };

  void applyLocked(const MenuChange& c);
  void removeLocked(uint32_t id);
  Node* findLocked(uint32_t id);
  Item itemLocked(const Node& n) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  BridgeHost* host_ = nullptr;
  std::unordered_map<uint32_t, Node> nodes_;  // items and separators
  std::vector<uint32_t> top_;                 // the top level, in order
  std::vector<uint8_t> icon_;
  bool iconTemplate_ = false;
  int iconChanges_ = 0;
  int handOvers_ = 0;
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
