// The facility core: ids, the registry, click delivery and the lifecycle.
#include "tray/tray.h"

#include <cstdio>

namespace lm::tray {
namespace {

// Texts go to the bridge as NUL-terminated copies: a text with a NUL byte ends
// there.
std::string CText(std::string_view s) {
  return std::string(s.substr(0, s.find('\0')));
}

}  // namespace

// ---- MenuItem ----

MenuItem::MenuItem(Facility* f, uint32_t id, std::string_view title, std::string_view tooltip,
                   bool disabled, bool checked, bool isCheckable, MenuItem* parent)
    : ClickedCh(0),
      f_(f),
      id(id),
      title(title),
      tooltip(tooltip),
      disabled(disabled),
      checked(checked),
      isCheckable(isCheckable),
      parent(parent) {}

MenuItem* MenuItem::AddSubMenuItem(std::string_view title, std::string_view tooltip) {
  return f_->newMenuItem(title, tooltip, false, false, this);
}

MenuItem* MenuItem::AddSubMenuItemCheckbox(std::string_view title, std::string_view tooltip,
                                           bool checked) {
  return f_->newMenuItem(title, tooltip, checked, true, this);
}

void MenuItem::SetTitle(std::string_view t) {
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
  f_->bridge_->hide_menu_item(id);
}

void MenuItem::Show() {
  f_->bridge_->show_menu_item(id);
}

void MenuItem::SetIcon(std::span<const uint8_t> png) {
  f_->bridge_->setMenuItemIcon(png, id, false);
}

void MenuItem::SetTemplateIcon(std::span<const uint8_t> templatePNG,
                               std::span<const uint8_t> /*regularPNG*/) {
  f_->bridge_->setMenuItemIcon(templatePNG, id, true);
}

std::string MenuItem::String() const {
  if (!parent) return base::Sprintf("MenuItem[%d, %q]", id, title);
  return base::Sprintf("MenuItem[%d, parent %d, %q]", id, parent->id, title);
}

void MenuItem::update() {
  {
    std::unique_lock lock(f_->menuItemsLock);
    f_->menuItems[id] = this;
  }
  f_->addOrUpdateMenuItem(*this);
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
  std::function<void()> ready = [] {};
  if (onReady) {
    auto sig = std::make_shared<ReadySignal>();
    std::thread waiter([sig, onReady = std::move(onReady)] {
      {
        std::unique_lock lock(sig->mu);
        sig->cv.wait(lock, [&] { return sig->fired || sig->cancelled; });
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
    readySignals_.push_back(sig);
    readyThreads_.push_back(std::move(waiter));
  }
  {
    std::lock_guard lock(slotsMu_);
    systrayReady = std::move(ready);
    systrayExit = onExit ? std::move(onExit) : [] {};
  }
  bridge_->registerSystray();
}

int Facility::nativeLoop() {
  return bridge_->nativeLoop();
}

void Facility::Quit() {
  std::call_once(quitOnce, [this] { bridge_->quit(); });
}

MenuItem* Facility::AddMenuItem(std::string_view title, std::string_view tooltip) {
  return newMenuItem(title, tooltip, false, false, nullptr);
}

void Facility::AddSeparator() {
  uint32_t id = currentID.fetch_add(1) + 1;
  bridge_->add_separator(id);
}

void Facility::SetTooltip(std::string_view tooltip) {
  bridge_->setTooltip(CText(tooltip));
}

void Facility::SetStatusIcon(std::span<const uint8_t> png, bool isTemplate) {
  bridge_->setIcon(png, isTemplate);
}

MenuItem* Facility::Find(uint32_t id) const {
  std::shared_lock lock(menuItemsLock);
  auto it = menuItems.find(id);
  return it == menuItems.end() ? nullptr : it->second;
}

MenuItem* Facility::newMenuItem(std::string_view title, std::string_view tooltip, bool checked,
                                bool isCheckable, MenuItem* parent) {
  uint32_t id = currentID.fetch_add(1) + 1;
  std::unique_ptr<MenuItem> item(
      new MenuItem(this, id, title, tooltip, false, checked, isCheckable, parent));
  MenuItem* raw = item.get();
  {
    std::lock_guard lock(ownedMu_);
    owned_.push_back(std::move(item));
  }
  raw->update();
  return raw;
}

void Facility::addOrUpdateMenuItem(const MenuItem& item) {
  uint32_t parentID = item.parent ? item.parent->id : 0;
  bridge_->add_or_update_menu_item(item.id, parentID, CText(item.title), CText(item.tooltip),
                                   item.disabled, item.checked, item.isCheckable);
}

void Facility::systray_ready() {
  std::function<void()> ready;
  {
    std::lock_guard lock(slotsMu_);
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

void Facility::systray_menu_item_selected(uint32_t menuId) {
  MenuItem* item = Find(menuId);
  if (!item) {
    const base::Arg args[] = {base::Arg(menuId)};
    if (logf_) {
      logf_("No menu item with ID %v", args);
    } else {
      std::fprintf(stderr, "tray: %s\n", base::Sprintfv("No menu item with ID %v", args).c_str());
    }
    return;
  }
  // Delivered only to a thread waiting right now; otherwise the click is lost.
  (void)item->ClickedCh.TrySend(base::Unit{});
}

// ---- the process's default facility ----

Facility& Default() {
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
