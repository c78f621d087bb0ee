/*
 * Keeps the latest raw JSON of each state member listed in kHeldMembers and rebuilds them into one
 * object. fold parses a notification and stores or replaces each listed member's raw text.
 * snapshot writes the stored members back out in the order of kHeldMembers.
 */
#include "cmd/larkmesh-gui/held_state.h"

#include <algorithm>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::cmd::larkmesh_gui {

namespace {
constexpr std::string_view kHeldMembers[] = {"Version", "Prefs", "NetMap", "SocketConnected",
                                             "AutoStartup"};
}  // namespace

void heldState::fold(std::string_view notification) {
  base::JsonParser parser;
  (void)parser.Decode(notification, [&](base::JsonDecoder& d, base::JsonValue root) {
    if (!root.IsObject()) return;
    for (auto m : d.Members(root)) {
      // A null value is skipped, so it never erases a held value.
      if (m.value.IsNull()) continue;
      for (std::string_view name : kHeldMembers) {
        if (m.key != name) continue;
        std::string raw = d.GetRaw(m.value);
        auto it = std::find_if(members_.begin(), members_.end(),
                               [&](const auto& p) { return p.first == name; });
        if (it == members_.end()) {
          members_.emplace_back(std::string(name), std::move(raw));
        } else {
          it->second = std::move(raw);
        }
      }
    }
  });
}

std::string heldState::snapshot() const {
  if (members_.empty()) return "";
  std::string out = "{";
  for (std::string_view name : kHeldMembers) {
    for (const auto& [n, raw] : members_) {
      if (n != name) continue;
      // A comma goes before every member but the first: out is only "{" until one is written.
      if (out.size() > 1) out += ',';
      out += base::Sprintf("%q:", n);
      out += raw;
    }
  }
  return out + "}";
}

}  // namespace lm::cmd::larkmesh_gui
