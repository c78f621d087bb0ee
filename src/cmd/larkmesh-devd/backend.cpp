/*
 * Simulates the daemon's backend: preferences, a login identity and a fake network, turned by
 * client commands and page visits into state changes and notifications. Every public entry takes
 * mu_ and calls the ...Locked helpers, which expect mu_ held. Each change runs through
 * UpdateLocked, which recomputes the state from flags and broadcasts any change. Timed steps
 * (engine start, automatic log-in, churn, chatter) run on the Scheduler's thread, retake mu_, and
 * check stopped_ and the generation counters so that steps made stale by later commands do
 * nothing.
 */
#include "cmd/larkmesh-devd/backend.h"

#include "cmd/larkmesh-devd/endpoint.h"

namespace lm::cmd::larkmesh_devd {

using ipn::State;

// ---- Scheduler ----

Scheduler::Scheduler() : thread_([this](std::stop_token st) { Loop(st); }) {}

Scheduler::~Scheduler() {
  Stop();
}

// Entries with equal times keep insertion order in the multimap, so they run in the order added;
// the notify wakes Loop in case the new entry is now the earliest.
void Scheduler::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    q_.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
  }
  cv_.notify_all();
}

// Clearing first means nothing queued runs after the stop. The join is skipped when Stop is called
// from a scheduled function, since a thread cannot join itself.
void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    q_.clear();
  }
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (q_.empty()) {
      // The stop_token overload also wakes on request_stop without a notify.
      cv_.wait(lock, st, [&] { return !q_.empty(); });
      continue;
    }
    auto when = q_.begin()->first;
    if (std::chrono::steady_clock::now() < when) {
      // Sleeps until the earliest time but wakes early if an even earlier entry arrives; either
      // way the loop re-checks from the top.
      cv_.wait_until(lock, st, when, [&] { return !q_.empty() && q_.begin()->first < when; });
      continue;
    }
    auto fn = std::move(q_.begin()->second);
    q_.erase(q_.begin());
    // fn runs unlocked so that it can call After, for example to reschedule itself, without
    // deadlocking.
    lock.unlock();
    fn();
    lock.lock();
  }
}

// ---- texts ----

std::string CommandText(const ipn::Command& cmd) {
  std::string s;
  auto add = [&](std::string_view part) {
    if (!s.empty()) s += ", ";
    s += part;
  };
  // Parts are joined with ", ", so Quit with RequestStatus reads "Quit, RequestStatus"; the auth
  // key and login token are only marked as redacted, never printed.
  if (cmd.Quit) add("Quit");
  if (cmd.Start) {
    const auto& o = cmd.Start->Opts;
    std::string t = "Start";
    if (!o.FrontendLogID.empty()) t += " frontend=" + o.FrontendLogID;
    if (!o.StateKey.empty()) t += " statekey=" + o.StateKey;
    t += o.Prefs ? " " + o.Prefs->Pretty() : " prefs=nil";
    if (o.UpdatePrefs) t += " update=" + o.UpdatePrefs->Pretty();
    if (!o.AuthKey.empty()) t += " authkey=<redacted>";
    add(t);
  }
  if (cmd.StartLoginInteractive) add("StartLoginInteractive");
  if (cmd.Login) add("Login token=<redacted>");
  if (cmd.Logout) add("Logout");
  if (cmd.SetPrefs) add("SetPrefs " + cmd.SetPrefs->New.Pretty());
  if (cmd.RequestEngineStatus) add("RequestEngineStatus");
  if (cmd.RequestStatus) add("RequestStatus");
  if (s.empty()) s = "(no request)";
  if (cmd.AllowVersionSkew) s += " (version skew allowed)";
  return s;
}

// ---- Backend ----

namespace {

// An empty or unparsable text gives the default: "" or "soon" with def 300 ms both give 300 ms.
std::chrono::nanoseconds DurationOr(const std::string& text, std::chrono::nanoseconds def) {
  if (text.empty()) return def;
  auto d = ParseDuration(text);
  return d.ok() ? *d : def;
}

}  // namespace

// Member order puts cfg_ first, so logf_ and rand_ read the moved config.
Backend::Backend(Config cfg) : cfg_(std::move(cfg)), logf_(cfg_.logf), rand_(cfg_.seed ^ 0x5eed) {
  const Scenario& sc = cfg_.scenario;
  world_ = World::Build(sc, cfg_.seed);
  machine_ = types::key::MachinePrivate::Generate();
  backendLogID_ = RandomToken();
  startDelay_ = DurationOr(sc.startDelay, std::chrono::milliseconds(300));
  autoDelay_ = DurationOr(sc.login.autoDelay, std::chrono::milliseconds(500));
  // A churn interval in the config overrides the scenario's; zero means no churn.
  churn_ = cfg_.churn ? *cfg_.churn : DurationOr(sc.churn, std::chrono::nanoseconds(0));

  auto [p, err] = ipn::PrefsFromBytes(sc.prefs.text);
  // Unreadable scenario prefs are logged, not fatal; whatever was parsed is kept.
  if (err) logf_("devd: scenario prefs: %v (using what could be read)", err);
  prefs_ = std::move(p);
  machineAuthorized_ = sc.login.machineAuthorized;
  // A scenario that starts logged in gets a fresh node key and the first user's login name, empty
  // when there are no users.
  if (sc.login.loggedIn) {
    ipn::Persist id;
    id.PrivateNodeKey = types::key::NodePrivate::Generate();
    id.Provider = sc.login.provider;
    id.LoginName = sc.users.empty() ? "" : sc.users[0].loginName;
    identity_ = id;
    prefs_.Persist = id;
    prefs_.LoggedOut = false;
  } else {
    prefs_.Persist = ipn::Persist{};
  }
  // The schedule helpers expect mu_ held, even before any other thread can see the object.
  if (churn_.count() > 0) {
    std::lock_guard lock(mu_);
    ScheduleChurnLocked();
  }
  if (cfg_.chatter > 0) {
    std::lock_guard lock(mu_);
    ScheduleChatterLocked();
  }
}

Backend::~Backend() {
  Stop();
}

void Backend::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Bumping both generations makes every waiting or running scheduled step return at its check.
    gen_++;
    loginGen_++;
  }
  // Called after unlocking: a running scheduled function takes mu_, so joining while holding it
  // would deadlock.
  sched_.Stop();
}

void Backend::AddClient(ClientID id, Sink sink) {
  std::lock_guard lock(mu_);
  // A re-added id replaces the old sink and is unsubscribed until it sends Start.
  clients_[id] = Client{std::move(sink), false};
}

void Backend::RemoveClient(ClientID id) {
  std::lock_guard lock(mu_);
  clients_.erase(id);
}

ipn::Notify Backend::NewNotify() const {
  ipn::Notify n;
  n.Version = cfg_.version;
  return n;
}

void Backend::SendLocked(ClientID to, const ipn::Notify& n) {
  auto body = base::Marshal(n);
  if (!body.ok()) {
    logf_("devd: [unexpected] cannot encode %v: %v", n, body.error());
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(*body));
  std::vector<ClientID> full;
  for (auto& [id, c] : clients_) {
    // A non-zero to reaches that client even when unsubscribed; 0 reaches only subscribed ones.
    // With client 1 subscribed and client 2 not, to 0 sends to 1 and to 2 sends to 2.
    if (to != 0 ? id != to : !c.subscribed) continue;
    if (!c.sink(shared)) full.push_back(id);
  }
  if (to == 0) {
    logf_("devd: -> all: %v", n);
  } else {
    logf_("devd: -> client %d: %v", to, n);
  }
  // Dropped after the loop so that erasing does not invalidate the iterator in use.
  for (ClientID id : full) {
    logf_("devd: client %d is not reading its notifications; dropping it", id);
    clients_.erase(id);
  }
}

void Backend::SendPrefsLocked(ClientID to) {
  ipn::Notify n = NewNotify();
  n.Prefs = prefs_;
  SendLocked(to, n);
}

SelfView Backend::SelfLocked() const {
  SelfView v;
  v.prefs = &prefs_;
  if (identity_) v.nodeKey = identity_->PrivateNodeKey.Public();
  v.machineKey = machine_.Public();
  v.machineAuthorized = machineAuthorized_;
  v.running = state_ == State::kRunning;
  v.backendLogID = backendLogID_;
  return v;
}

void Backend::SendNetMapLocked(ClientID to) {
  ipn::Notify n = NewNotify();
  n.NetMap = std::make_shared<types::netmap::NetworkMap>(world_.NetMap(SelfLocked()));
  SendLocked(to, n);
}

ipn::Notify Backend::EngineLocked() const {
  ipn::Notify n = NewNotify();
  n.Engine = BuildEngine(world_);
  return n;
}

State Backend::ComputeLocked() const {
  if (!started_) return State::kNoState;
  // Checks run in priority order: a logged-in, unapproved machine with WantRunning false is
  // NeedsMachineAuth, not Stopped.
  if (!identity_ || prefs_.LoggedOut) return State::kNeedsLogin;
  if (!machineAuthorized_) return State::kNeedsMachineAuth;
  if (!prefs_.WantRunning) return State::kStopped;
  return engineUp_ ? State::kRunning : State::kStarting;
}

void Backend::UpdateLocked() {
  State s = ComputeLocked();
  // Leaving Running or Starting forgets that the engine was up, so the next start waits the start
  // delay again.
  if (s != State::kRunning && s != State::kStarting) engineUp_ = false;
  s = ComputeLocked();
  if (s == state_) return;
  State old = state_;
  state_ = s;
  // Makes a pending start step from an earlier state return without acting.
  gen_++;
  logf_("devd: state %v -> %v", old, s);
  ipn::Notify n = NewNotify();
  n.State = s;
  BroadcastLocked(n);
  if (s == State::kNeedsMachineAuth) {
    // Each entry into NeedsMachineAuth makes a new 32-character approval code; any other state
    // clears it, so ApproveMachine then fails.
    approveCode_ = RandomToken().substr(0, 32);
  } else {
    approveCode_.clear();
  }
  if (s == State::kStarting) {
    // After startDelay_ the engine counts as up unless the state moved on or the backend stopped;
    // the nested UpdateLocked then moves to Running.
    uint64_t gen = gen_;
    sched_.After(startDelay_, [this, gen] {
      std::lock_guard lock(mu_);
      if (stopped_ || gen != gen_ || state_ != State::kStarting) return;
      engineUp_ = true;
      UpdateLocked();
    });
  }
  // Entering Running sends the network map to all subscribed clients.
  if (s == State::kRunning) SendNetMapLocked(0);
}

void Backend::HandleCommand(ClientID id, const ipn::Command& cmd) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  logf_("devd: <- client %d: %s", id, CommandText(cmd));
  // A version mismatch is answered to the sender only, and the command is not run.
  if (cmd.Version != cfg_.version && !cmd.AllowVersionSkew) {
    ipn::Notify n = NewNotify();
    n.ErrMessage = base::Sprintf("GotCommand: Version mismatch! frontend=%#v backend=%#v",
                                 cmd.Version, cfg_.version);
    SendLocked(id, n);
    return;
  }
  // Only the first set field, in this order, is acted on, though CommandText logs all of them.
  if (cmd.Quit) {
    logf_("devd: Quit ignored: stop devd with SIGINT or SIGTERM");
  } else if (cmd.Start) {
    StartLocked(id, *cmd.Start);
  } else if (cmd.StartLoginInteractive) {
    StartLoginLocked();
  } else if (cmd.Login) {
    FinishLoginLocked();
  } else if (cmd.Logout) {
    LogoutLocked();
  } else if (cmd.SetPrefs) {
    SetPrefsLocked(cmd.SetPrefs->New);
  } else if (cmd.RequestEngineStatus) {
    SendLocked(id, EngineLocked());
  } else if (cmd.RequestStatus) {
    // Answered like RequestEngineStatus plus the current state.
    ipn::Notify n = EngineLocked();
    n.State = state_;
    SendLocked(id, n);
  }
}

void Backend::StartLocked(ClientID id, const ipn::StartArgs& args) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  it->second.subscribed = true;
  started_ = true;
  const auto& o = args.Opts;
  // A front end that brings preferences takes its own; the identity stays
  // the daemon's.
  std::optional<ipn::Prefs> given = o.UpdatePrefs ? o.UpdatePrefs : o.Prefs;
  if (given) {
    ipn::Prefs p = *given;
    // Persist is replaced by the daemon's, so a front end cannot change the identity.
    p.Persist = prefs_.Persist;
    bool changed = !p.Equals(prefs_);
    prefs_ = std::move(p);
    if (changed) {
      // The others learn of the change; the new client gets all of it below.
      ipn::Notify n = NewNotify();
      n.Prefs = prefs_;
      std::vector<ClientID> others;
      for (const auto& [cid, c] : clients_) {
        if (cid != id && c.subscribed) others.push_back(cid);
      }
      for (ClientID cid : others) SendLocked(cid, n);
    }
  }
  // SendLocked may erase clients that stop reading, so the entry is looked up again.
  it = clients_.find(id);
  if (it == clients_.end()) return;
  // Announce state changes to the others first, then give the new client the
  // whole picture.
  it->second.subscribed = false;
  // With this client unsubscribed, UpdateLocked's broadcasts skip it, and it gets the state below
  // without a duplicate.
  UpdateLocked();
  it->second.subscribed = true;
  ipn::Notify first = NewNotify();
  first.BackendLogID = backendLogID_;
  first.Prefs = prefs_;
  SendLocked(id, first);
  ipn::Notify st = NewNotify();
  st.State = state_;
  SendLocked(id, st);
  if (state_ == State::kRunning) SendNetMapLocked(id);
  // A log-in still waiting for its page is repeated to the newcomer.
  if (!authURL_.empty() && state_ == State::kNeedsLogin) {
    ipn::Notify u = NewNotify();
    u.BrowseToURL = authURL_;
    SendLocked(id, u);
  }
}

void Backend::SetPrefsLocked(ipn::Prefs p) {
  p.Persist = prefs_.Persist;
  // An exit node given by address becomes the matching peer's stable id; an address that matches
  // no peer is left as given.
  if (p.ExitNodeIP.IsValid()) {
    if (const Peer* peer = world_.FindByAddr(p.ExitNodeIP)) {
      p.ExitNodeID = peer->node.StableID;
      p.ExitNodeIP = {};
    }
  }
  // Only these fields change what the network map shows.
  bool mapChanged = p.AdvertiseRoutes != prefs_.AdvertiseRoutes || p.Hostname != prefs_.Hostname ||
                    p.ShieldsUp != prefs_.ShieldsUp || p.AdvertiseTags != prefs_.AdvertiseTags ||
                    p.ExitNodeID != prefs_.ExitNodeID;
  prefs_ = std::move(p);
  SendPrefsLocked(0);
  State before = state_;
  UpdateLocked();
  // A map sent because the state became Running already has the changes.
  if (mapChanged && state_ == State::kRunning && before == State::kRunning) SendNetMapLocked(0);
}

void Backend::StartLoginLocked() {
  // In auto mode no page is needed: FinishLoginLocked runs after autoDelay_ unless a newer log-in,
  // a log-out or Stop bumped loginGen_.
  if (cfg_.scenario.login.mode == "auto") {
    uint64_t gen = ++loginGen_;
    logf_("devd: log-in completes by itself in %v", autoDelay_);
    sched_.After(autoDelay_, [this, gen] {
      std::lock_guard lock(mu_);
      if (stopped_ || gen != loginGen_) return;
      FinishLoginLocked();
    });
    return;
  }
  loginCode_ = RandomToken().substr(0, 32);
  std::string base = cfg_.webBase ? cfg_.webBase() : "";
  authURL_ = base + "/login/" + loginCode_;
  ipn::Notify n = NewNotify();
  n.BrowseToURL = authURL_;
  BroadcastLocked(n);
}

void Backend::FinishLoginLocked() {
  ipn::Persist id;
  // Every log-in makes a new node key, even for the same user.
  id.PrivateNodeKey = types::key::NodePrivate::Generate();
  id.Provider = cfg_.scenario.login.provider;
  id.LoginName = cfg_.scenario.users.empty() ? "" : cfg_.scenario.users[0].loginName;
  identity_ = id;
  loginCode_.clear();
  authURL_.clear();
  prefs_.Persist = id;
  prefs_.LoggedOut = false;
  // Logging in turns WantRunning on, so an authorized machine moves toward Starting.
  prefs_.WantRunning = true;
  logf_("devd: logged in as %s", id.LoginName);
  ipn::Notify n = NewNotify();
  n.LoginFinished = ipn::Empty{};
  BroadcastLocked(n);
  SendPrefsLocked(0);
  State before = state_;
  UpdateLocked();
  // A new identity while running is a new node key: the map changes even
  // though the state does not.
  if (before == State::kRunning && state_ == State::kRunning) SendNetMapLocked(0);
}

void Backend::LogoutLocked() {
  identity_.reset();
  loginCode_.clear();
  authURL_.clear();
  // Cleared directly so a later log-in goes through Starting again.
  engineUp_ = false;
  prefs_.Persist = ipn::Persist{};
  prefs_.LoggedOut = true;
  prefs_.WantRunning = false;
  // Cancels an automatic log-in that is still waiting.
  loginGen_++;
  logf_("devd: logged out; the identity is forgotten");
  SendPrefsLocked(0);
  UpdateLocked();
}

bool Backend::CompleteLogin(std::string_view code) {
  std::lock_guard lock(mu_);
  // Fails when stopped or when no page log-in is waiting, as in auto mode, after a finished log-in
  // or after a log-out.
  if (stopped_ || loginCode_.empty() || !ConstantTimeEqual(code, loginCode_)) return false;
  logf_("devd: the log-in page was visited");
  FinishLoginLocked();
  return true;
}

bool Backend::ApproveMachine(std::string_view code) {
  std::lock_guard lock(mu_);
  // An approval code exists only while the state is NeedsMachineAuth.
  if (stopped_ || approveCode_.empty() || !ConstantTimeEqual(code, approveCode_)) return false;
  logf_("devd: this machine was approved");
  machineAuthorized_ = true;
  UpdateLocked();
  return true;
}

Backend::PageInfo Backend::Page() const {
  std::lock_guard lock(mu_);
  PageInfo p;
  p.state = ToString(state_);
  p.loginName = identity_ ? identity_->LoginName : "";
  p.loginURL = authURL_;
  std::string base = cfg_.webBase ? cfg_.webBase() : "";
  if (!approveCode_.empty()) p.approveURL = base + "/approve/" + approveCode_;
  p.account = cfg_.scenario.users.empty() ? "" : cfg_.scenario.users[0].loginName;
  p.wantRunning = prefs_.WantRunning;
  p.exitNodeID = prefs_.ExitNodeID;
  return p;
}

ipnstate::Status Backend::Status() const {
  std::lock_guard lock(mu_);
  StatusInput in;
  in.world = &world_;
  in.self = SelfLocked();
  in.state = state_;
  in.authURL = authURL_;
  // Counts as logged in only with an identity and LoggedOut unset.
  in.loggedIn = identity_.has_value() && !prefs_.LoggedOut;
  return BuildStatus(in);
}

State Backend::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Backend::ScheduleChurnLocked() {
  // Reschedules itself after each run, so churn repeats every churn_ until Stop; the constructor
  // starts it only for a positive interval.
  sched_.After(churn_, [this] {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ChurnLocked();
    ScheduleChurnLocked();
  });
}

void Backend::ScheduleChatterLocked() {
  sched_.After(std::chrono::milliseconds(10), [this] {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (state_ == State::kRunning) {
      // The burst's share of the rate (with an exit node in use, its
      // counters move with each one).
      const int burst = (cfg_.chatter + 99) / 100;
      for (int i = 0; i < burst; ++i) {
        if (!prefs_.ExitNodeID.empty()) world_.Traffic(prefs_.ExitNodeID, rand_);
        BroadcastLocked(EngineLocked());
      }
    }
    ScheduleChatterLocked();
  });
}

void Backend::ChurnLocked() {
  std::string what = world_.Churn(rand_);
  // With an exit node chosen, its counters also advance on each churn.
  if (!prefs_.ExitNodeID.empty()) world_.Traffic(prefs_.ExitNodeID, rand_);
  logf_("devd: churn: %s", what);
  // The world still changes while not running; clients see the changes in the next map they get.
  if (state_ == State::kRunning) {
    SendNetMapLocked(0);
    BroadcastLocked(EngineLocked());
  }
}

}  // namespace lm::cmd::larkmesh_devd
