// End-to-end helpers that report through GoogleTest, for the test programs
// (e2e_util, which the campaign program shares, links no test framework).
// Threading: as e2e_util.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cmd/larkmesh-gui/e2e_util.h"

namespace lm::cmd::larkmesh_gui {

// Waits (up to limit) until the exported menu satisfies pred; the last layout
// seen. A menu that never does is a failure of the calling test, which goes
// on; the failure names `what` and outlines the last layout.
inline desktop_session::MenuNode WaitForMenu(
    const desktop_session::StatusItem& item,
    const std::function<bool(const desktop_session::MenuNode&)>& pred, const std::string& what,
    std::chrono::milliseconds limit) {
  desktop_session::MenuNode last;
  bool ok = Eventually(
      [&] {
        auto m = desktop_session::MenuLayout(item);
        if (!m.ok()) return false;
        last = *m;
        return pred(last);
      },
      limit);
  if (!ok) ADD_FAILURE() << "the menu never showed " << what << "; last seen:\n" << last.Outline();
  return last;
}

}  // namespace lm::cmd::larkmesh_gui
