// Shared by the loops of e2e_campaign (campaign.cpp, campaign_log.cpp): the
// programs to run, a process's descriptors, threads and resident memory, and
// the goal lines every loop ends with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop_session/desktop_session.h"

namespace lm::cmd::larkmesh_gui {

struct Run {
  std::string gui = LM_GUI_PATH;
  std::string devd = LM_DEVD_PATH;
  std::string logd = LM_LOGD_PATH;
  int rounds = 0;  // 0: the loop's default
  std::string root;   // installed: the other system's root
  std::string shots;  // installed: where the screenshots go
  std::vector<std::string> env;  // soak: further variables for larkmesh-gui ("NAME=value")
};

struct Figures {
  int fds = 0;
  int threads = 0;
  uint64_t rssKiB = 0;
  uint64_t anonKiB = 0;  // of rssKiB, the anonymous memory (heap, arenas, stacks)
};

// What /proc says of pid now (zeros when it has ended).
Figures ReadFigures(pid_t pid);
void PrintFigures(const char* when, const Figures& f);

// "goal <name>: <measured> (target <op> <target>) met|MISSED"; op is "<=" or ">=".
// Returns whether it was met.
bool Goal(const std::string& name, double measured, const char* op, double target);
// "goal <name>: n/a (target <op> <target>) MISSED (not measured: <why>)": a
// goal whose figure could not be taken. Returns false.
bool NotMeasured(const std::string& name, const char* op, double target, const std::string& why);

// Opens the window with the menu's "Open GUI" and waits for a window other
// than `old` (a pid, or 0); the new window's pid, or 0. A click that opened
// nothing within 5 s is repeated (counted in `repeats`) for up to a minute.
int OpenWindow(const desktop_session::StatusItem& item, int old, int& repeats);

// The log loops (campaign_log.cpp).
//   LogKills: SIGKILLs during busy logging against larkmesh-logd, every line
//             accounted for.
//   FullDisk: the configuration directory's file system filled and freed while
//             the program logs and saves its preferences.
int LogKills(const Run& run);
int FullDisk(const Run& run);

// The soak (campaign_soak.cpp): run.rounds minutes against a churning,
// chattering network with the window opened and closed, the figures of both
// processes sampled every 30 s.
int Soak(const Run& run);

}  // namespace lm::cmd::larkmesh_gui
