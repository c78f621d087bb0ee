// The host's state as the window's page last learned it from notifications,
// kept by the window process so that a page loaded again (a reload, or after
// its web process ended) starts from it, as the first page started from the
// host's snapshot.
//
// Not thread-safe: the owner serializes folds and snapshots.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm::cmd::larkmesh_gui {

class heldState {
 public:
  // Takes the state members of a notification (the JSON text of an
  // AppEventNotify): "Version", "Prefs", "NetMap", "SocketConnected",
  // "AutoStartup", each replacing the value before it; a null, a missing
  // member and everything else (events such as "ErrMessage" or
  // "BrowseToURL") leave the held state as it was. Text that is not a JSON
  // object changes nothing.
  void fold(std::string_view notification);
  // The members held so far as one JSON object, in the order above; empty
  // when none are.
  std::string snapshot() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // name, raw JSON
};

}  // namespace lm::cmd::larkmesh_gui
