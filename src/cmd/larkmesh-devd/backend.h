// The daemon's inner state: preferences, identity, the backend state machine
// and the network; turns commands into notifications for its clients.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/base.h"
#include "cmd/larkmesh-devd/devd.h"
#include "cmd/larkmesh-devd/world.h"
#include "ipn/ipn.h"
#include "ipn/ipnstate/ipnstate.h"
#include "types/logger/logger.h"

namespace lm::cmd::larkmesh_devd {

namespace ipnstate = ipn::ipnstate;

using ClientID = uint64_t;

// Runs functions at given times on one thread of its own.
class Scheduler {
 public:
  Scheduler();
  ~Scheduler();  // Stop
  // Runs fn after d (on the scheduler's thread).
  void After(std::chrono::nanoseconds d, std::function<void()> fn);
  // Drops what is waiting and ends the thread; fn that is running finishes first.
  void Stop();

 private:
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> q_;
  std::jthread thread_;
};

class Backend {
 public:
  struct Config {
    Scenario scenario;
    uint64_t seed = 1;
    std::string version;  // the protocol version devd speaks
    std::optional<std::chrono::nanoseconds> churn;
    int chatter = 0;  // engine status notifications a second while running
    types::logger::Logf logf;
    // The log-in page's address ("http://127.0.0.1:PORT"), once known.
    std::function<std::string()> webBase;
  };

  explicit Backend(Config cfg);
  ~Backend();  // Stop

  // A client's outgoing queue: takes one encoded notification; false when the
  // client cannot take more (it is then dropped by its owner).
  using Sink = std::function<bool(std::shared_ptr<const std::string>)>;
  void AddClient(ClientID id, Sink sink);
  void RemoveClient(ClientID id);

  // Handles one command from a client.
  void HandleCommand(ClientID id, const ipn::Command& cmd);

  // Completes the log-in waiting for this page visit; false when no log-in
  // with that code is waiting.
  bool CompleteLogin(std::string_view code);
  // Approves this machine (NeedsMachineAuth); false for a wrong code.
  bool ApproveMachine(std::string_view code);

  // What the log-in page shows.
  struct PageInfo {
    std::string state;
    std::string loginName;
    std::string loginURL;    // "" when no log-in is waiting
    std::string approveURL;  // "" when the machine is not waiting for approval
    std::string account;     // the scenario's account
    bool wantRunning = false;
    std::string exitNodeID;  // the chosen exit node's stable id, "" for none
  };
  PageInfo Page() const;

  ipnstate::Status Status() const;
  ipn::State state() const;
  // The starting interval of churn (0: none).
  std::chrono::nanoseconds ChurnInterval() const { return churn_; }

  // Stops the timers; later commands change nothing.
  void Stop();

 private:
  struct Client {
    Sink sink;
    bool subscribed = false;  // has sent Start
  };

  ipn::Notify NewNotify() const;
  // Encodes n once and queues it for one client or (id 0) every subscribed one.
  void SendLocked(ClientID to, const ipn::Notify& n);
  void BroadcastLocked(const ipn::Notify& n) { SendLocked(0, n); }
  void SendPrefsLocked(ClientID to);
  void SendNetMapLocked(ClientID to);
  ipn::Notify EngineLocked() const;

  ipn::State ComputeLocked() const;
  // Recomputes the state; announces a change and acts on it.
  void UpdateLocked();
  void StartLocked(ClientID id, const ipn::StartArgs& args);
  void SetPrefsLocked(ipn::Prefs p);
  void StartLoginLocked();
  void FinishLoginLocked();
  void LogoutLocked();
  void ChurnLocked();
  SelfView SelfLocked() const;
  void ScheduleChurnLocked();
  // Every 10 ms while running: a burst of engine status notifications.
  void ScheduleChatterLocked();

  Config cfg_;
  types::logger::Logf logf_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<ClientID, Client> clients_;

  World world_;
  ipn::Prefs prefs_;
  std::optional<ipn::Persist> identity_;  // absent: logged out
  types::key::MachinePrivate machine_;
  bool machineAuthorized_ = true;
  bool started_ = false;   // a client has sent Start
  bool engineUp_ = false;  // Starting has finished
  ipn::State state_ = ipn::State::kNoState;
  uint64_t gen_ = 0;       // invalidates scheduled state steps
  uint64_t loginGen_ = 0;  // invalidates a log-in completing by itself
  std::string loginCode_;
  std::string authURL_;
  std::string approveCode_;
  std::string backendLogID_;
  std::chrono::nanoseconds startDelay_{0};
  std::chrono::nanoseconds autoDelay_{0};
  std::chrono::nanoseconds churn_{0};
  Rand rand_;

  Scheduler sched_;
};

// Builds the status record of the local API.
struct StatusInput {
  const World* world = nullptr;
  SelfView self;
  ipn::State state = ipn::State::kNoState;
  std::string authURL;
  bool loggedIn = false;
};
ipnstate::Status BuildStatus(const StatusInput& in);
// The engine counters of the peers with traffic.
ipn::EngineStatus BuildEngine(const World& w);

}  // namespace lm::cmd::larkmesh_devd
