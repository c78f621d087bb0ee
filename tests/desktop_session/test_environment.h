// One virtual desktop for a whole GoogleTest program: started before the
// first test, stopped after the last.
//
//   DesktopSession* session = nullptr;
//   [[maybe_unused]] auto* const env =
//       AddDesktopEnvironment(&session, {.tray = Tray::kStatusNotifier});
#pragma once

#include <gtest/gtest.h>

#include "desktop_session/desktop_session.h"

namespace lm::desktop_session {

class DesktopEnvironment : public ::testing::Environment {
 public:
  DesktopEnvironment(DesktopSession** slot, Options options) : slot_(slot), options_(options) {}
  void SetUp() override {
    *slot_ = new DesktopSession(options_);
    base::Error err = (*slot_)->Start();
    ASSERT_FALSE(err) << "the virtual desktop did not start: " << err.Text();
  }
  void TearDown() override {
    delete *slot_;
    *slot_ = nullptr;
  }

 private:
  DesktopSession** slot_;
  Options options_;
};

inline ::testing::Environment* AddDesktopEnvironment(DesktopSession** slot, Options options) {
  return ::testing::AddGlobalTestEnvironment(new DesktopEnvironment(slot, options));
}

}  // namespace lm::desktop_session
