// The test bridge: the menu tree in memory, with the same rules as the desktop
// bridge (create or update by id, sub-menus on first use, depth-first search).
#include <algorithm>
#include <cstring>

#include "tray/tray.h"

namespace lm::tray {
namespace {

// Only bytes that decode to an image give one; a PNG signature stands for that here.
std::vector<uint8_t> AsImage(std::span<const uint8_t> png) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() <= sizeof kSignature ||
      std::memcmp(png.data(), kSignature, sizeof kSignature) != 0) {
    return {};
  }
  return std::vector<uint8_t>(png.begin(), png.end());
}

}  // namespace

MemoryBridge::Item* MemoryBridge::find(std::vector<Item>& menu, uint32_t id) {
  if (id == 0) return nullptr;
  for (Item& it : menu) {
    if (!it.separator && it.id == id) return &it;
  }
  for (Item& it : menu) {
    if (!it.hasSubmenu) continue;
    if (Item* found = find(it.submenu, id)) return found;
  }
  return nullptr;
}

bool MemoryBridge::Click(uint32_t menuId) {
  BridgeHost* host;
  {
    std::lock_guard lock(mu_);
    if (const Item* it = find(menu_, menuId); it && (it->disabled || it->hidden)) return false;
    host = host_;
  }
  host->systray_menu_item_selected(menuId);
  return true;
}

std::vector<MemoryBridge::Item> MemoryBridge::Menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

std::optional<MemoryBridge::Item> MemoryBridge::Get(uint32_t menuId) const {
  std::lock_guard lock(mu_);
  auto& menu = const_cast<std::vector<Item>&>(menu_);
  if (Item* it = find(menu, menuId)) return *it;
  return std::nullopt;
}

std::vector<uint8_t> MemoryBridge::StatusIcon() const {
  std::lock_guard lock(mu_);
  return icon_;
}
bool MemoryBridge::StatusIconTemplate() const {
  std::lock_guard lock(mu_);
  return iconTemplate_;
}
int MemoryBridge::StatusIconChanges() const {
  std::lock_guard lock(mu_);
  return iconChanges_;
}
std::string MemoryBridge::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}
std::string MemoryBridge::Title() const {
  std::lock_guard lock(mu_);
  return title_;
}
bool MemoryBridge::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}
bool MemoryBridge::LoopRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}
int MemoryBridge::QuitCalls() const {
  std::lock_guard lock(mu_);
  return quitCalls_;
}

void MemoryBridge::attach(BridgeHost* host) {
  std::lock_guard lock(mu_);
  host_ = host;
}

void MemoryBridge::registerSystray() {
  std::lock_guard lock(mu_);
  registered_ = true;
}

int MemoryBridge::nativeLoop() {
  BridgeHost* host;
  {
    std::lock_guard lock(mu_);
    running_ = true;
    host = host_;
  }
  host->systray_ready();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
  }
  host->systray_on_exit();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  return 0;
}

void MemoryBridge::setIcon(std::span<const uint8_t> png, bool isTemplate) {
  std::lock_guard lock(mu_);
  icon_ = AsImage(png);
  iconTemplate_ = isTemplate;
  iconChanges_++;
}

void MemoryBridge::setMenuItemIcon(std::span<const uint8_t> png, uint32_t menuId, bool isTemplate) {
  std::lock_guard lock(mu_);
  if (Item* it = find(menu_, menuId)) {
    it->icon = AsImage(png);
    it->iconTemplate = isTemplate;
  }
}

void MemoryBridge::setTitle(const std::string& title) {
  std::lock_guard lock(mu_);
  title_ = title;
}

void MemoryBridge::setTooltip(const std::string& tooltip) {
  std::lock_guard lock(mu_);
  tooltip_ = tooltip;
}

void MemoryBridge::add_or_update_menu_item(uint32_t menuId, uint32_t parentMenuId,
                                           const std::string& title, const std::string& tooltip,
                                           bool disabled, bool checked, bool isCheckable) {
  std::lock_guard lock(mu_);
  std::vector<Item>* target = &menu_;
  if (parentMenuId > 0) {
    Item* parent = find(menu_, parentMenuId);
    if (!parent) return;
    parent->hasSubmenu = true;
    target = &parent->submenu;
  }
  Item* it = find(*target, menuId);
  if (!it) {
    target->push_back(Item{});
    it = &target->back();
    it->id = menuId;
  }
  it->title = title;
  it->tooltip = tooltip;
  it->disabled = disabled;
  it->checked = checked;
  it->isCheckable = isCheckable;
}

void MemoryBridge::add_separator(uint32_t menuId) {
  std::lock_guard lock(mu_);
  Item sep;
  sep.id = menuId;
  sep.separator = true;
  menu_.push_back(sep);
}

void MemoryBridge::hide_menu_item(uint32_t menuId) {
  std::lock_guard lock(mu_);
  if (Item* it = find(menu_, menuId)) it->hidden = true;
}

void MemoryBridge::show_menu_item(uint32_t menuId) {
  std::lock_guard lock(mu_);
  if (Item* it = find(menu_, menuId)) it->hidden = false;
}

void MemoryBridge::quit() {
  std::unique_lock lock(mu_);
  quitCalls_++;
  quit_ = true;
  cv_.notify_all();
  // Like the desktop bridge, return once the exit handler has run.
  cv_.wait(lock, [&] { return !running_; });
}

}  // namespace lm::tray
