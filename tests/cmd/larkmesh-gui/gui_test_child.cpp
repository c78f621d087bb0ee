// Stands in for the window process in the host service tests. It is started
// as "<path> /gui" and acts by the mode in LM_TEST_GUI_MODE, writing what it
// receives to standard error, one line per reply:
//   snapshot   Start, WatchNotifications, then exits
//   restart    Start twice, then WatchNotifications twice, then exits
//   idle       Start, then waits for its input to end without fetching
//   focus      Start, then WatchGUIControlEvent once, then exits; first
//              writes "env-token <XDG_ACTIVATION_TOKEN>" ("(unset)" when unset)
//   edit       Start, EditPrefs (WantRunning=false), Logout(false), then exits
//   late       exits at once, leaving a process of its own that sends a
//              Start request once the window process has been reaped (a
//              request read after the window has ended), then says
//              "late start sent"
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "childrpc/childrpc.h"

namespace {

void Say(const std::string& what, const lm::base::Result<std::string>& r) {
  std::fprintf(stderr, "%s %s\n", what.c_str(),
               r.ok() ? r->c_str() : ("error: " + r.error().Text()).c_str());
  std::fflush(stderr);
}

}  // namespace

int main() {
  const char* m = std::getenv("LM_TEST_GUI_MODE");
  std::string mode = m ? m : "";
  if (mode == "late") {
    const pid_t window = ::getpid();
    if (::fork() != 0) return 0;
    // Until the host has reaped the window process (a zombie still takes
    // signals), for at most a minute.
    for (int i = 0; i < 60000 && (::kill(window, 0) == 0 || errno != ESRCH); i++) ::usleep(1000);
    const char req[] = "{\"method\":\"appsvc.Start\",\"params\":[{}],\"id\":1}\n";
    if (::write(1, req, sizeof req - 1) != ssize_t(sizeof req - 1)) return 1;
    std::fprintf(stderr, "late start sent\n");
    return 0;
  }
  auto c = lm::childrpc::NewConsumerCodec();
  if (mode == "snapshot") {
    Say("start", c->CallRaw("appsvc.Start", "{}"));
    Say("notify", c->CallRaw("appsvc.WatchNotifications", "{}"));
  } else if (mode == "restart") {
    Say("start", c->CallRaw("appsvc.Start", "{}"));
    Say("start", c->CallRaw("appsvc.Start", "{}"));
    Say("notify", c->CallRaw("appsvc.WatchNotifications", "{}"));
    Say("notify", c->CallRaw("appsvc.WatchNotifications", "{}"));
  } else if (mode == "idle") {
    Say("start", c->CallRaw("appsvc.Start", "{}"));
    char b;
    while (::read(0, &b, 1) > 0) {
    }
  } else if (mode == "focus") {
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    Say("env-token", std::string(token ? token : "(unset)"));
    Say("start", c->CallRaw("appsvc.Start", "{}"));
    Say("control", c->CallRaw("appsvc.WatchGUIControlEvent", "{}"));
  } else if (mode == "edit") {
    Say("start", c->CallRaw("appsvc.Start", "{}"));
    Say("edit", c->CallRaw("appsvc.EditPrefs", R"({"WantRunning":false,"WantRunningSet":true})"));
    Say("autostart", c->CallRaw("appsvc.UpdateAutostartup", "true"));
  } else {
    return 2;
  }
  c->Close();
  return 0;
}
