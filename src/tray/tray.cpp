// The facility core: ids, the registry, click delivery and the lifecycle.
#include "tray/tray.h"

#include <cstdio>
#include <cstring>

namespace lm::tray {
namespace {

// Texts go to the bridge as NUL-terminated copies: a text with a NUL byte ends
// there.
std::string CText(std::string_view s) {
  // For example "ab\0cd" becomes "ab"; with no NUL, find gives npos and the whole text is kept.
  return std::string(s.substr(0, s.find('\0')));
}

}  // namespace

// ---- MenuItem ----

MenuItem::MenuItem(Facility* f, uint32_t id, std::string_view title, std::string_view tooltip,
                   bool disabled, bool checked, ItemKind kind, MenuItem* parent,
                   std::optional<ClickQueue> clicks)
    : ClickedCh(clicks ? f->silentClicks_ : base::Chan<base::Unit>(0)),
      f_(f),
      id(id),
      title(title),
      tooltip(tooltip),
      disabled(disabled),
      checked(checked),
      isCheckable(kind != ItemKind::kPlain),
      kind(kind),
      parent(parent),
      clicks_(std::move(clicks)) {}

MenuItem* MenuItem::AddSubMenuItem(std::string_view title, std::string_view tooltip) {
  // Sub-items made this way start enabled and have no click queue, so their clicks use ClickedCh.
  return f_->newMenuItem(title, tooltip, false, ItemKind::kPlain, this, std::nullopt);
}

MenuItem* MenuItem::AddSubMenuItemCheckbox(std::string_view title, std::string_view tooltip,
                                           bool checked) {
  return f_->newMenuItem(title, tooltip, checked, ItemKind::kCheck, this, std::nullopt);
}

MenuItem* MenuItem::AddSubMenuItemRadio(std::string_view title, std::string_view tooltip,
                                        bool checked) {
  return f_->newMenuItem(title, tooltip, checked, ItemKind::kRadio, this, std::nullopt);
}

MenuItem* MenuItem::AddSubMenuItem(std::string_view title, std::string_view tooltip,
                                   ItemKind kind, bool checked, const ClickQueue& clicks) {
  // Items given a queue share the facility's silentClicks_ as ClickedCh; their clicks go to the
  // queue.
  return f_->newMenuItem(title, tooltip, checked, kind, this, clicks);
}

void MenuItem::Remove() {
  f_->removeMenuItem(this);
}

void MenuItem::SetTitle(std::string_view t) {
  // Each setter stores the field and then resends the whole item through addOrUpdateMenuItem.
  title = std::string(t);
  update();
}

void MenuItem::SetTooltip(std::string_view t) {
  tooltip = std::string(t);
  update();
}

void MenuItem::Enable() {
  disabled = false;
  update();
}

void MenuItem::Disable() {
  disabled = true;
  update();
}

void MenuItem::Check() {
  checked = true;
  update();
}

void MenuItem::Uncheck() {
  checked = false;
  update();
}

void MenuItem::Hide() {
  // Inside a batch of this facility on this thread the change is queued; otherwise it goes to the
  // bridge at once. Hidden state is not kept on the MenuItem.
  if (f_->batch()) return f_->change(MenuChange::Of(MenuChange::Op::kHide, id));
  f_->bridge_->hide_menu_item(id);
}

void MenuItem::Show() {
  if (f_->batch()) return f_->change(MenuChange::Of(MenuChange::Op::kShow, id));
  f_->bridge_->show_menu_item(id);
}

void MenuItem::SetIcon(std::span<const uint8_t> png) {
  if (f_->batch()) {
    // The icon is left null here; change() fills it with a shared copy of the bytes.
    return f_->change(MenuChange::Icon(id, nullptr, false),
                      png);
  }
  f_->bridge_->setMenuItemIcon(png, id, false);
}

void MenuItem::SetTemplateIcon(std::span<const uint8_t> templatePNG,
                               std::span<const uint8_t> /*regularPNG*/) {
  if (f_->batch()) {
    return f_->change(MenuChange::Icon(id, nullptr, true),
                      templatePNG);
  }
  // Only the template image is handed over, marked as a template; the regular image is not used.
  f_->bridge_->setMenuItemIcon(templatePNG, id, true);
}

std::string MenuItem::String() const {
  if (!parent) return base::Sprintf("MenuItem[%d, %q]", id, title);
  return base::Sprintf("MenuItem[%d, parent %d, %q]", id, parent->id, title);
}

void MenuItem::update() {
  f_->addOrUpdateMenuItem(*this);
}

// ---- batches ----

struct MenuBatch::State {
  // A batch gathers changes only for this facility.
  Facility* f = nullptr;
  std::vector<MenuChange> changes;
  // The images of this batch, so that items showing one image share its bytes.
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> images;
};

namespace {
// Per thread, so changes made on other threads go straight to the bridge.
thread_local MenuBatch::State* tlsBatch = nullptr;
}  // namespace

MenuBatch::MenuBatch(Facility& f) : f_(f) {
  // A nested batch for the same facility keeps state_ null, so its destructor does nothing and the
  // outer batch sends everything.
  if (tlsBatch && tlsBatch->f == &f) return;  // nested: the outer batch hands over
  prev_ = tlsBatch;
  state_ = std::make_unique<State>();
  state_->f = &f;
  tlsBatch = state_.get();
}

MenuBatch::~MenuBatch() {
  if (!state_) return;
  // The previous batch is restored before applying, so a batch for another facility resumes
  // collecting.
  tlsBatch = prev_;
  // All collected changes reach the bridge in one apply call.
  if (!state_->changes.empty()) f_.bridge_->apply(state_->changes);
}

// ---- Facility ----

// The one-shot signal that lets the waiting thread run onReady.
struct Facility::ReadySignal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool cancelled = false;
};

Facility::Facility(std::shared_ptr<Bridge> bridge, LogFunc logf)
    : ClickedCh(0), bridge_(std::move(bridge)), logf_(std::move(logf)) {
  bridge_->attach(this);
}

Facility::~Facility() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(slotsMu_);
    // Waiters whose signal never fired are cancelled so they exit without running onReady; the
    // join then also waits for any onReady already running.
    for (auto& sig : readySignals_) {
      std::lock_guard l(sig->mu);
      sig->cancelled = true;
      sig->cv.notify_all();
    }
    threads.swap(readyThreads_);
  }
  for (auto& t : threads) t.join();
}

void Facility::SetLogf(LogFunc logf) {
  logf_ = std::move(logf);
}

int Facility::Run(std::function<void()> onReady, std::function<void()> onExit) {
  Register(std::move(onReady), std::move(onExit));
  return nativeLoop();
}

void Facility::Register(std::function<void()> onReady, std::function<void()> onExit) {
  // Without onReady, the ready slot is a no-op.
  std::function<void()> ready = [] {};
  if (onReady) {
    auto sig = std::make_shared<ReadySignal>();
    // onReady runs on its own thread, which waits for systray_ready to fire the signal, so onReady
    // never runs on the bridge's loop thread.
    std::thread waiter([sig, onReady = std::move(onReady)] {
      {
        std::unique_lock lock(sig->mu);
        sig->cv.wait(lock, [&] { return sig->fired || sig->cancelled; });
        // Cancelled before firing: onReady is never run.
        if (!sig->fired) return;
      }
      onReady();
    });
    ready = [sig] {
      {
        std::lock_guard lock(sig->mu);
        sig->fired = true;
      }
      sig->cv.notify_all();
    };
    std::lock_guard lock(slotsMu_);
    // Each Register call adds a waiter; they are kept until the destructor joins them.
    readySignals_.push_back(sig);
    readyThreads_.push_back(std::move(waiter));
  }
  {
    std::lock_guard lock(slotsMu_);
    systrayReady = std::move(ready);
    // A missing onExit becomes a no-op, so systray_on_exit can always call the slot.
    systrayExit = onExit ? std::move(onExit) : [] {};
  }
  bridge_->registerSystray();
}

int Facility::nativeLoop() {
  return bridge_->nativeLoop();
}

void Facility::Quit() {
  // Only the first Quit reaches the bridge; later calls return at once.
  std::call_once(quitOnce, [this] { bridge_->quit(); });
}

MenuItem* Facility::AddMenuItem(std::string_view title, std::string_view tooltip) {
  return newMenuItem(title, tooltip, false, ItemKind::kPlain, nullptr, std::nullopt);
}

void Facility::AddSeparator() {
  // Separators draw from the same counter as items, so ids never collide; adding 1 makes the first
  // id 1, leaving 0 for "no parent".
  uint32_t id = currentID.fetch_add(1) + 1;
  if (batch()) return change(MenuChange::Of(MenuChange::Op::kSeparator, id));
  bridge_->add_separator(id);
}

void Facility::SetTooltip(std::string_view tooltip) {
  // Pending batch changes go out first, so the bridge sees menu and tray changes in the order they
  // were made.
  flushBatch();
  bridge_->setTooltip(CText(tooltip));
}

void Facility::SetStatusIcon(std::span<const uint8_t> png, bool isTemplate) {
  flushBatch();
  bridge_->setIcon(png, isTemplate);
}

void Facility::SetSymbolicStatusIcon(std::string_view name, std::span<const uint8_t> svg,
                                     std::span<const uint8_t> png) {
  flushBatch();
  bridge_->setSymbolicIcon(std::string(name), svg, png);
}

MenuItem* Facility::Find(uint32_t id) const {
  std::shared_lock lock(menuItemsLock);
  auto it = menuItems.find(id);
  // The pointer stays valid only until the item is removed, which destroys it.
  return it == menuItems.end() ? nullptr : it->second.get();
}

size_t Facility::ItemCount() const {
  std::shared_lock lock(menuItemsLock);
  return menuItems.size();
}

MenuItem* Facility::newMenuItem(std::string_view title, std::string_view tooltip, bool checked,
                                ItemKind kind, MenuItem* parent,
                                std::optional<ClickQueue> clicks) {
  uint32_t id = currentID.fetch_add(1) + 1;
  std::unique_ptr<MenuItem> item(
      new MenuItem(this, id, title, tooltip, false, checked, kind, parent, std::move(clicks)));
  MenuItem* raw = item.get();
  {
    std::unique_lock lock(menuItemsLock);
    menuItems.emplace(id, std::move(item));
    // children_ counts direct sub-items and is changed only under menuItemsLock.
    if (parent) parent->children_++;
  }
  // The bridge is told outside the lock; this first update adds the item.
  raw->update();
  return raw;
}

void Facility::addOrUpdateMenuItem(const MenuItem& item) {
  uint32_t parentID = item.parent ? item.parent->id : 0;
  if (batch()) {
    return change(MenuChange::AddOrUpdate(item.id, parentID, CText(item.title), CText(item.tooltip), item.disabled, item.checked, item.kind));
  }
  bridge_->add_or_update_menu_item(item.id, parentID, CText(item.title), CText(item.tooltip),
                                   item.disabled, item.checked, item.kind);
}

void Facility::removeMenuItem(MenuItem* item) {
  const uint32_t id = item->id;
  std::vector<std::unique_ptr<MenuItem>> gone;
  {
    std::unique_lock lock(menuItemsLock);
    auto it = menuItems.find(id);
    if (it == menuItems.end()) return;
    // Every item is checked by walking its parent chain: removing A from A>B>C drops both B and C,
    // since A is in each chain.
    if (item->children_ > 0) {
      // Its sub-items, at any depth, go with it.
      for (auto sub = menuItems.begin(); sub != menuItems.end();) {
        bool below = false;
        for (MenuItem* p = sub->second->parent; p && !below; p = p->parent) below = p == item;
        if (below) {
          gone.push_back(std::move(sub->second));
          sub = menuItems.erase(sub);
        } else {
          ++sub;
        }
      }
      it = menuItems.find(id);
    }
    if (item->parent) item->parent->children_--;
    // The removed items are destroyed only when gone goes out of scope, after the lock is
    // released; the id was copied first for the bridge call.
    gone.push_back(std::move(it->second));
    menuItems.erase(it);
  }
  // A single remove is sent for the top item; the bridge drops its sub-menu itself.
  if (batch()) return change(MenuChange::Of(MenuChange::Op::kRemove, id));
  bridge_->remove_menu_item(id);
}

MenuBatch::State* Facility::batch() const {
  return tlsBatch && tlsBatch->f == this ? tlsBatch : nullptr;
}

void Facility::flushBatch() {
  MenuBatch::State* b = batch();
  // No batch, or nothing queued: nothing is sent.
  if (!b || b->changes.empty()) return;
  std::vector<MenuChange> changes;
  // Swapping empties the batch, so its destructor does not send these changes again.
  changes.swap(b->changes);
  bridge_->apply(changes);
}

void Facility::change(MenuChange c) {
  // Callers check batch() first; this assumes a batch exists.
  batch()->changes.push_back(std::move(c));
}

void Facility::change(MenuChange c, std::span<const uint8_t> png) {
  MenuBatch::State* b = batch();
  // Same bytes share one image: two items given the same PNG in a batch hold one vector.
  for (const auto& image : b->images) {
    if (image->size() == png.size() && std::memcmp(image->data(), png.data(), png.size()) == 0) {
      c.icon = image;
      break;
    }
  }
  if (!c.icon) {
    c.icon = std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end());
    b->images.push_back(c.icon);
  }
  b->changes.push_back(std::move(c));
}

void Facility::systray_ready() {
  std::function<void()> ready;
  {
    std::lock_guard lock(slotsMu_);
    // The slot is copied under slotsMu_ and called after unlocking, so the handler may call
    // Register without deadlock.
    ready = systrayReady;
  }
  if (ready) ready();
}

void Facility::systray_on_exit() {
  std::function<void()> exit;
  {
    std::lock_guard lock(slotsMu_);
    exit = systrayExit;
  }
  if (exit) exit();
}

bool Facility::systray_menu_item_selected(uint32_t menuId) {
  std::optional<ClickQueue> queue;
  std::optional<base::Chan<base::Unit>> waiting;
  {
    std::shared_lock lock(menuItemsLock);
    if (auto it = menuItems.find(menuId); it != menuItems.end()) {
      if (it->second->clicks_) {
        queue = it->second->clicks_;
      } else {
        waiting = it->second->ClickedCh;
      }
    }
  }
  // A queued item reports through its queue's TrySend result and never reaches ClickedCh.
  if (queue) return !queue->TrySend(menuId);
  // Delivered only to a thread waiting right now; otherwise the click is lost.
  if (waiting) return !waiting->TrySend(base::Unit{});
  const base::Arg args[] = {base::Arg(menuId)};
  // An unknown id is logged through logf_ when set, otherwise to stderr, and the click returns
  // false.
  if (logf_) {
    logf_("No menu item with ID %v", args);
  } else {
    std::fprintf(stderr, "tray: %s\n", base::Sprintfv("No menu item with ID %v", args).c_str());
  }
  return false;
}

// ---- the process's default facility ----

Facility& Default() {
  // Built on first use; never deleted, so its destructor never runs.
  static Facility* f = new Facility(NewAppIndicatorBridge());  // lives as long as the process
  return *f;
}

int Run(std::function<void()> onReady, std::function<void()> onExit) {
  return Default().Run(std::move(onReady), std::move(onExit));
}
void Register(std::function<void()> onReady, std::function<void()> onExit) {
  Default().Register(std::move(onReady), std::move(onExit));
}
void Quit() {
  Default().Quit();
}
MenuItem* AddMenuItem(std::string_view title, std::string_view tooltip) {
  return Default().AddMenuItem(title, tooltip);
}
void AddSeparator() {
  Default().AddSeparator();
}
void SetTooltip(std::string_view tooltip) {
  Default().SetTooltip(tooltip);
}
void SetStatusIcon(std::span<const uint8_t> png, bool isTemplate) {
  Default().SetStatusIcon(png, isTemplate);
}
base::Chan<base::Unit>& ClickedCh() {
  return Default().ClickedCh;
}

}  // namespace lm::tray
