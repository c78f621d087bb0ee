// The program's diagnostic log end to end: the real larkmesh-gui with the
// real larkmesh-devd on a virtual desktop, uploading over HTTPS to the
// development log server (larkmesh-logd, run in this process) whose
// authority is the program's only root (SSL_CERT_FILE).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "buildcfg.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/log_server.h"
#include "cmd/larkmesh-logd/logd.h"
#include "desktop_session/test_environment.h"
#include "logpolicy/logpolicy.h"
#include "net/nettest.h"
#include "testutil/result.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::chrono_literals;
using namespace desktop_session;
using testutil::LogEntry;

constexpr std::chrono::milliseconds kPatience = 30s;

DesktopSession* session = nullptr;

[[maybe_unused]] auto* const env =
    AddDesktopEnvironment(&session, {.tray = Tray::kStatusNotifier, .notifications = false});

// The log ID the test asks the server with, once the program's identity
// file is there: the private one, which the server maps to the public one
// itself (it reads any 64 hex digits as a private ID).
std::string PublicID(const std::string& dir) {
  std::string id;
  Eventually(
      [&] {
        auto cfg = logpolicy::ConfigFromFile(ConfDir(dir) + "/larkmesh-gui.log.conf");
        if (cfg.ok()) id = cfg->PrivateID.MarshalText();
        return cfg.ok();
      },
      kPatience);
  return id;
}

std::string ShownID(const std::string& dir) {
  auto cfg = logpolicy::ConfigFromFile(ConfDir(dir) + "/larkmesh-gui.log.conf");
  return cfg.ok() ? cfg->PublicID.String() : "";
}

std::vector<LogEntry> Entries(const Logd& logd, const std::string& publicID) {
  std::vector<LogEntry> out;
  for (const std::string& line : logd.srv->Entries(buildcfg::kLogCollection, publicID)) {
    LogEntry e;
    if (base::Error err = base::Unmarshal(line, e)) {
      ADD_FAILURE() << err.Text() << ": " << line;
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool HasText(const std::vector<LogEntry>& es, std::string_view prefix) {
  return std::any_of(es.begin(), es.end(),
                     [&](const LogEntry& e) { return e.text.starts_with(prefix); });
}

// The sequence numbers each process run's entries arrived with, in arrival order.
std::map<uint32_t, std::vector<uint64_t>> Runs(const std::vector<LogEntry>& es) {
  std::map<uint32_t, std::vector<uint64_t>> runs;
  for (const auto& e : es) {
    if (e.logtail && e.logtail->proc_id != 0)
      runs[e.logtail->proc_id].push_back(e.logtail->proc_seq);
  }
  return runs;
}

// Waits until the program has set up its log (its "LogID" line is on the
// console).
bool PolicyUp(GuiProcess& gui) {
  return Eventually([&] { return gui.proc().Err().find("LogID: ") != std::string::npos; },
                    kPatience);
}

TEST(LogE2E, LinesArriveInOrderFilteredAndNumbered) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  MUST(logd, Logd::Start(s.dir));
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui", logd.Env()));
  ASSERT_TRUE(gui->WaitForItem(kPatience).ok());
  const std::string id = PublicID(s.dir);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return HasText(Entries(logd, id), "LogID: "); }, kPatience))
      << Tail(gui->proc().Err());
  gui->proc().Signal(SIGTERM);
  ASSERT_TRUE(gui->proc().Wait(kPatience).has_value());

  auto es = Entries(logd, id);
  auto runs = Runs(es);
  ASSERT_EQ(runs.size(), 1u);
  const auto& seqs = runs.begin()->second;
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "entry " << i;
  EXPECT_TRUE(HasText(es, "Program starting: v" + std::string(version::Long()) + ", "));
  EXPECT_TRUE(HasText(es, "LogID: " + ShownID(s.dir) + "\n"));
  // The private ID is in no entry.
  for (const auto& e : es) EXPECT_EQ(e.text.find(id), std::string::npos) << e.text;
  // The first run's notes, through the keyword filter.
  EXPECT_TRUE(HasText(es, "llogpolicy.ConfigFromFile ")) << Tail(gui->proc().Err());
  for (const auto& e : es) {
    if (e.text == "logtail started") continue;  // the uploader's own, not filtered
    for (std::string_view kw : {"logtail", "ipnserver", "magicsock", "wgengine", "tailcfg"}) {
      EXPECT_EQ(e.text.find(kw), std::string::npos) << e.text;
    }
  }
  // Batches went compressed where that paid.
  auto ups = logd.srv->Uploads();
  EXPECT_TRUE(std::any_of(ups.begin(), ups.end(), [](const auto& u) { return u.Compressed; }));
}

TEST(LogE2E, ServerDownForAWhileLosesNothing) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  MUST(logd, Logd::Start(s.dir));
  logd.srv->FailNext(500, 4);
  logd.srv->DropNext(2);
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui", logd.Env()));
  ASSERT_TRUE(gui->WaitForItem(kPatience).ok());
  const std::string id = PublicID(s.dir);
  ASSERT_TRUE(Eventually([&] { return HasText(Entries(logd, id), "LogID: "); }, 60s))
      << Tail(gui->proc().Err());
  auto ups = logd.srv->Uploads();
  int failed =
      int(std::count_if(ups.begin(), ups.end(), [](const auto& u) { return u.Status != 200; }));
  EXPECT_GE(failed, 4);
  auto runs = Runs(Entries(logd, id));
  ASSERT_EQ(runs.size(), 1u);
  const auto& seqs = runs.begin()->second;
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "entry " << i;
  gui->proc().Signal(SIGTERM);
  EXPECT_TRUE(gui->proc().Wait(kPatience).has_value());
}

// Killed at random points, run after run: on the next start every line
// stored before the kill arrives; only a batch in flight at the kill may be
// missing, and nothing arrives twice.
TEST(LogE2E, KilledAgainAndAgainLosesOnlyBatchesInFlight) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  MUST(logd, Logd::Start(s.dir));
  const unsigned seed = std::random_device{}();
  std::cout << "kill points from seed " << seed << std::endl;
  std::mt19937 rng(seed);
  constexpr int kKills = 20;
  for (int i = 0; i < kKills; ++i) {
    MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"},
                                "gui-" + std::to_string(i), logd.Env()));
    ASSERT_TRUE(PolicyUp(*gui)) << Tail(gui->proc().Err());
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    gui->proc().Signal(SIGKILL);
    ASSERT_TRUE(gui->proc().Wait(kPatience).has_value());
  }
  MUST(last, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui-last", logd.Env()));
  ASSERT_TRUE(last->WaitForItem(kPatience).ok());
  const std::string id = PublicID(s.dir);
  // Every run logged its "LogID" line before it was killed (the test waited
  // for its echo); the last run sends what the files still hold.
  auto logIDs = [&] {
    auto es = Entries(logd, id);
    return std::count_if(es.begin(), es.end(),
                         [](const LogEntry& e) { return e.text.starts_with("LogID: "); });
  };
  EXPECT_TRUE(Eventually([&] { return logIDs() >= kKills; }, 60s))
      << logIDs() << " LogID lines arrived\n"
      << Tail(last->proc().Err());
  last->proc().Signal(SIGTERM);
  ASSERT_TRUE(last->proc().Wait(kPatience).has_value());

  auto runs = Runs(Entries(logd, id));
  std::cout << runs.size() << " runs reached the server" << std::endl;
  EXPECT_GE(runs.size(), size_t(kKills / 2));
  for (const auto& [proc, seqs] : runs) {
    std::set<uint64_t> seen;
    for (uint64_t q : seqs)
      EXPECT_TRUE(seen.insert(q).second) << "run " << proc << ": entry " << q << " twice";
    // Missing numbers below the highest one form at most one block: the batch
    // that was in flight.
    int gaps = 0;
    uint64_t prev = 0;
    for (uint64_t q : seen) {
      if (q != prev + 1) ++gaps;
      prev = q;
    }
    EXPECT_LE(gaps, 1) << "run " << proc << " lost more than one batch";
  }
}

TEST(LogE2E, ExitWithTheServerUnreachableTakesAboutASecondAndKeepsTheLines) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  MUST(logd, Logd::Start(s.dir));
  logd.srv->SlowNext(5min, 1000);
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui", logd.Env()));
  ASSERT_TRUE(gui->WaitForItem(kPatience).ok());
  ASSERT_TRUE(PolicyUp(*gui));
  std::this_thread::sleep_for(1s);  // an upload is on its way and held
  auto start = std::chrono::steady_clock::now();
  gui->proc().Signal(SIGTERM);
  ASSERT_TRUE(gui->proc().Wait(kPatience).has_value());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << "exit with the log server hanging took " << took.count() << " ms" << std::endl;
  EXPECT_LT(took, 10s);

  std::string files;
  for (const char* n : {"/larkmesh-gui.log1.txt", "/larkmesh-gui.log2.txt"})
    files += ReadFile(ConfDir(s.dir) + n);
  EXPECT_NE(files.find("flushing log."), std::string::npos) << files;

  // The next run delivers them.
  logd.srv->ClearFaults();
  MUST(again, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui-again", logd.Env()));
  const std::string id = PublicID(s.dir);
  EXPECT_TRUE(Eventually([&] { return HasText(Entries(logd, id), "flushing log."); }, kPatience));
  again->proc().Signal(SIGTERM);
  EXPECT_TRUE(again->proc().Wait(kPatience).has_value());
}

// Environment that refuses every direct connection: the SOCKS5 proxy it
// names is not there.
std::vector<std::string> NoDirectDial(const Logd& logd, const std::string& proofDir) {
  auto env = logd.Env();
  uint16_t port = nettest::RefusingPort("127.0.0.1");
  env.push_back("ALL_PROXY=socks5h://127.0.0.1:" + std::to_string(port));
  env.push_back("NO_PROXY=");
  env.push_back("no_proxy=");
  env.push_back("LM_MACOS_CLI_SHARED_DIR=" + proofDir);
  return env;
}

TEST(LogE2E, DirectDialRefusedGoesThroughTheDaemonsTunnel) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  const std::string proof = s.dir + "/proof";
  std::filesystem::create_directories(proof);
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home",
                                {"--tcp", "0", "--proof-dir", proof}));
  MUST(logd, Logd::Start(s.dir));
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui",
                              NoDirectDial(logd, proof)));
  ASSERT_TRUE(gui->WaitForItem(kPatience).ok());
  const std::string id = PublicID(s.dir);
  ASSERT_TRUE(Eventually([&] { return HasText(Entries(logd, id), "LogID: "); }, kPatience))
      << Tail(gui->proc().Err()) << "\ndevd:\n"
      << Tail(devd->proc().Err());
  EXPECT_NE(devd->proc().Err().find("relaying to localhost:" + std::to_string(logd.srv->Port())),
            std::string::npos)
      << Tail(devd->proc().Err());
  EXPECT_EQ(gui->proc().Err().find("trying bootstrap"), std::string::npos)
      << Tail(gui->proc().Err());
  gui->proc().Signal(SIGTERM);
  EXPECT_TRUE(gui->proc().Wait(kPatience).has_value());
}

TEST(LogE2E, DirectDialAndTunnelFailingTryTheBootstrap) {
  Scratch s;
  const std::string socket = s.dir + "/ld.sock";
  const std::string proof = s.dir + "/proof";
  std::filesystem::create_directories(proof);  // empty: no daemon to tunnel through
  MUST(devd, DevdProcess::Start(LM_DEVD_PATH, s.dir + "/devd", socket, "home", {}));
  MUST(logd, Logd::Start(s.dir));
  MUST(gui, GuiProcess::Start(LM_GUI_PATH, s.dir, socket, {"-startup"}, "gui",
                              NoDirectDial(logd, proof)));
  ASSERT_TRUE(gui->WaitForItem(kPatience).ok());
  // The line went through the keyword filter ("logtail" -> "logcent") before
  // the console echo.
  const std::string want =
      "logcent: dial \"localhost:" + std::to_string(logd.srv->Port()) + "\" failed: ";
  ASSERT_TRUE(Eventually([&] { return gui->proc().Err().find(want) != std::string::npos; }, 60s))
      << Tail(gui->proc().Err());
  std::string err = gui->proc().Err();
  EXPECT_NE(err.find("trying bootstrap...", err.find(want)), std::string::npos) << Tail(err);
  EXPECT_TRUE(logd.srv->Uploads().empty());
  gui->proc().Signal(SIGTERM);
  EXPECT_TRUE(gui->proc().Wait(kPatience).has_value());
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
