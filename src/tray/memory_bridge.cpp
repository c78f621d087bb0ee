// The test bridge: the menu tree in memory, under the rules of the desktop
// bridge (items found by id, sub-menus made on first use, kinds fixed when an
// item is made, marks only on check and radio items, no click from an item
// with a sub-menu).
#include <algorithm>
#include <cstring>

#include "tray/tray.h"

namespace lm::tray {
namespace {

// Only bytes that decode to an image give one; a PNG signature stands for that here.
bool IsImage(std::span<const uint8_t> png) {
  // The image check passes only when the bytes are longer than the signature, so a span holding
  // just the signature, or an empty one, counts as no image.
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return png.size() > sizeof kSignature &&
         std::memcmp(png.data(), kSignature, sizeof kSignature) == 0;
}

}  // namespace

MemoryBridge::Node* MemoryBridge::findLocked(uint32_t id) {
  // Id 0 never names an item: callers use it for "no parent".
  if (id == 0) return nullptr;
  auto it = nodes_.find(id);
  // Separators sit in nodes_ but are skipped here, so hide, show, icon, remove and lookups by id
  // do nothing for a separator's id.
  if (it == nodes_.end() || it->second.separator) return nullptr;
  return &it->second;
}

MemoryBridge::Item MemoryBridge::itemLocked(const Node& n) const {
  Item it;
  it.id = n.id;
  it.separator = n.separator;
  it.title = n.title;
  it.tooltip = n.tooltip;
  it.disabled = n.disabled;
  // A mark reads as unchecked on a plain item even if it was stored: a kPlain node made with
  // checked true reports checked false and isCheckable false.
  it.checked = n.checked && n.kind != ItemKind::kPlain;
  it.isCheckable = n.kind != ItemKind::kPlain;
  it.isRadio = n.kind == ItemKind::kRadio;
  it.hidden = n.hidden;
  if (n.icon) it.icon = *n.icon;
  it.iconTemplate = n.iconTemplate;
  it.hasSubmenu = n.hasSubmenu;
  // Recurses, so the returned Item carries the whole sub-menu below this node.
  for (uint32_t c : n.children) it.submenu.push_back(itemLocked(nodes_.at(c)));
  return it;
}

MemoryBridge::Clicked MemoryBridge::Click(uint32_t menuId) {
  BridgeHost* host;
  {
    std::lock_guard lock(mu_);
    // Refusal needs a known node; an id the menu does not hold still goes to the host, which
    // decides.
    if (const Node* n = findLocked(menuId);
        n && (n->disabled || n->hidden || n->hasSubmenu)) {
      return Clicked::kRefused;
    }
    // The host pointer is read under mu_, but the host is called after the lock is released, so
    // the handler runs without mu_ held.
    host = host_;
  }
  return host->systray_menu_item_selected(menuId) ? Clicked::kTaken : Clicked::kLost;
}

std::vector<MemoryBridge::Item> MemoryBridge::Menu() const {
  std::lock_guard lock(mu_);
  std::vector<Item> out;
  out.reserve(top_.size());
  for (uint32_t id : top_) out.push_back(itemLocked(nodes_.at(id)));
  return out;
}

std::optional<MemoryBridge::Item> MemoryBridge::Get(uint32_t menuId) const {
  std::lock_guard lock(mu_);
  // findLocked is non-const only to hand out a mutable pointer; here the node is just read.
  if (const Node* n = const_cast<MemoryBridge*>(this)->findLocked(menuId)) return itemLocked(*n);
  return std::nullopt;
}

size_t MemoryBridge::Count() const {
  std::lock_guard lock(mu_);
  // Counts separators and sub-items at every depth, not only top-level items.
  return nodes_.size();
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
int MemoryBridge::HandOvers() const {
  std::lock_guard lock(mu_);
  return handOvers_;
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
    // running_ is set before systray_ready, so a quit() issued from the ready path waits for the
    // exit handler.
    running_ = true;
    host = host_;
  }
  host->systray_ready();
  {
    std::unique_lock lock(mu_);
    // Blocks until quit() sets quit_; only then does the exit handler run.
    cv_.wait(lock, [&] { return quit_; });
  }
  host->systray_on_exit();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // Wakes quit(), which waits for running_ to turn false.
  cv_.notify_all();
  return 0;
}

void MemoryBridge::setIcon(std::span<const uint8_t> png, bool isTemplate) {
  std::lock_guard lock(mu_);
  // handOvers_ counts every call that reaches the bridge, while iconChanges_ counts only
  // status-icon sets.
  handOvers_++;
  // Bytes that are not an image clear the icon rather than keeping the old one.
  icon_ = IsImage(png) ? std::vector<uint8_t>(png.begin(), png.end()) : std::vector<uint8_t>();
  iconTemplate_ = isTemplate;
  iconChanges_++;
}

void MemoryBridge::setMenuItemIcon(std::span<const uint8_t> png, uint32_t menuId, bool isTemplate) {
  MenuChange c = MenuChange::Icon(menuId, std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end()), isTemplate);
  // Going through apply makes an item icon count as one handover, the same as a batch.
  apply({&c, 1});
}

void MemoryBridge::setTitle(const std::string& title) {
  std::lock_guard lock(mu_);
  handOvers_++;
  title_ = title;
}

void MemoryBridge::setTooltip(const std::string& tooltip) {
  std::lock_guard lock(mu_);
  handOvers_++;
  tooltip_ = tooltip;
}

void MemoryBridge::add_or_update_menu_item(uint32_t menuId, uint32_t parentMenuId,
                                           const std::string& title, const std::string& tooltip,
                                           bool disabled, bool checked, ItemKind kind) {
  MenuChange c = MenuChange::AddOrUpdate(menuId, parentMenuId, title, tooltip, disabled, checked, kind);
  apply({&c, 1});
}

void MemoryBridge::add_separator(uint32_t menuId) {
  MenuChange c = MenuChange::Of(MenuChange::Op::kSeparator, menuId);
  apply({&c, 1});
}

void MemoryBridge::hide_menu_item(uint32_t menuId) {
  MenuChange c = MenuChange::Of(MenuChange::Op::kHide, menuId);
  apply({&c, 1});
}

void MemoryBridge::show_menu_item(uint32_t menuId) {
  MenuChange c = MenuChange::Of(MenuChange::Op::kShow, menuId);
  apply({&c, 1});
}

void MemoryBridge::remove_menu_item(uint32_t menuId) {
  MenuChange c = MenuChange::Of(MenuChange::Op::kRemove, menuId);
  apply({&c, 1});
}

void MemoryBridge::apply(std::span<const MenuChange> changes) {
  std::lock_guard lock(mu_);
  // One handover per call whatever its size: a batch of five changes adds 1.
  handOvers_++;
  for (const MenuChange& c : changes) applyLocked(c);
}

void MemoryBridge::applyLocked(const MenuChange& c) {
  using Op = MenuChange::Op;
  switch (c.op) {
    case Op::kAddOrUpdate: {
      Node* parent = nullptr;
      // A parent of 0 places the item at top level.
      if (c.parent > 0) {
        parent = findLocked(c.parent);
        if (!parent) return;  // a sub-item whose parent the menu does not hold
      }
      Node* n = findLocked(c.id);
      if (!n) {
        // The id belongs to a separator; the change is dropped instead of turning it into an item.
        if (nodes_.count(c.id)) return;  // a separator's id
        n = &nodes_[c.id];
        n->id = c.id;
        // Kind is fixed here only: a later update with another kind keeps the first one.
        n->kind = c.kind;
        if (parent) {
          n->parent = parent->id;
          parent->hasSubmenu = true;
          parent->children.push_back(c.id);
        } else {
          top_.push_back(c.id);
        }
      }
      // An update rewrites texts and flags but never moves the item to another parent.
      n->title = c.title;
      n->tooltip = c.tooltip;
      n->disabled = c.disabled;
      n->checked = c.checked;
      return;
    }
    case Op::kSeparator: {
      // A second separator with a used id is ignored; separators always join the top level.
      if (nodes_.count(c.id)) return;
      Node& n = nodes_[c.id];
      n.id = c.id;
      n.separator = true;
      top_.push_back(c.id);
      return;
    }
    case Op::kHide:
    case Op::kShow:
      if (Node* n = findLocked(c.id)) n->hidden = c.op == Op::kHide;
      return;
    case Op::kIcon:
      if (Node* n = findLocked(c.id)) {
        // A null or non-image icon clears the item's icon.
        n->icon = c.icon && IsImage(*c.icon) ? c.icon : nullptr;
        n->iconTemplate = c.iconTemplate;
      }
      return;
    case Op::kRemove:
      if (Node* n = findLocked(c.id)) {
        // The id is unlinked from its sibling list first, because Menu() and itemLocked look up
        // every listed id with at().
        std::vector<uint32_t>& siblings = n->parent ? nodes_.at(n->parent).children : top_;
        siblings.erase(std::find(siblings.begin(), siblings.end(), c.id));
        removeLocked(c.id);
      }
      return;
  }
}

// Forgets the node and its sub-menu, at any depth.
void MemoryBridge::removeLocked(uint32_t id) {
  auto it = nodes_.find(id);
  // Children are moved out before erase destroys the node, then removed recursively.
  std::vector<uint32_t> children = std::move(it->second.children);
  nodes_.erase(it);
  for (uint32_t c : children) removeLocked(c);
}

void MemoryBridge::quit() {
  std::unique_lock lock(mu_);
  // quitCalls_ counts every call to quit().
  quitCalls_++;
  quit_ = true;
  // Wakes nativeLoop; if no loop is running, running_ is already false and the wait below returns
  // at once.
  cv_.notify_all();
  // Like the desktop bridge, return once the exit handler has run.
  cv_.wait(lock, [&] { return !running_; });
}

}  // namespace lm::tray
