/*
 * Runs the menu-bar controller. Preference edits, saves and bus publications happen under pmut,
 * and the daemon and tray hear of them through one sender thread that runs queued jobs in order,
 * each also under pmut. Start hands onReady to the tray facility, and onReady's runUI starts the
 * tray, the backend and signal threads and the instance channel. runUI then loops over daemon
 * notifications, tray events, socket states and second launches until Exit, an error message or a
 * signal ends it. Before returning, it drains the send queue for up to 2 s, cancels the run and
 * joins what it started.
 */
#include "cmd/larkmesh-gui/app.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "buildcfg.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"
#include "cmd/larkmesh-gui/prefs_store.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui {

namespace {

using types::logger::Std;

// Signals reach the controller through a pipe written by the handler, so they
// are heard whichever thread the kernel interrupts.
int g_sigpipe[2] = {-1, -1};

// Only writes one byte to a non-blocking pipe, so the handler stays async-signal-safe; when the
// pipe is full the byte is dropped rather than blocking the interrupted thread.
extern "C" void OnSignal(int sig) {
  uint8_t b = static_cast<uint8_t>(sig);
  (void)!::write(g_sigpipe[1], &b, 1);
}

void InstallSignalHandlers() {
  static std::once_flag once;
  // The pipe and handlers are set up once per process, so later runs reuse them. If pipe2 fails,
  // g_sigpipe stays -1, no handler is installed, and runUI starts no signal thread.
  std::call_once(once, [] {
    if (::pipe2(g_sigpipe, O_CLOEXEC | O_NONBLOCK) < 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes system calls interrupted in other threads restart instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
  });
}

// Waits for the first signal, logs it and cancels the run; returns without a
// word once `stop` (an eventfd written when the run ends) becomes readable.
// Sleeps in poll without a time-out: nothing wakes it but these two.
void SignalTask(int stop, const base::CancelFunc& cancel, const types::logger::Logf& logf) {
  uint8_t b;
  // The pipe is non-blocking, so this read fails once the pipe is empty and the drain ends.
  while (::read(g_sigpipe[0], &b, 1) == 1) {
  }  // drop signals from an earlier run
  for (;;) {
    pollfd fds[2] = {{g_sigpipe[0], POLLIN, 0}, {stop, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    // EINTR just polls again; any other poll failure ends the task without cancelling the run.
    if (rc < 0 && errno != EINTR) return;
    // The stop fd is checked first, so a signal arriving together with the stop is ignored.
    if (fds[1].revents != 0) return;
    if (rc > 0 && ::read(g_sigpipe[0], &b, 1) == 1) {
      logf("Received signal %d", int(b));
      cancel();
      return;
    }
  }
}

}  // namespace

// Defaults the bus and the exit function. The default exit flushes stdio and ends with _Exit,
// skipping destructors. The sender starts here, so jobs can be queued before Start.
App::App(AppConfig cfg) : cfg_(std::move(cfg)), logf(cfg_.logf), bus_(cfg_.bus) {
  if (!bus_) bus_ = std::make_shared<EventBus>();
  if (!cfg_.exit) {
    cfg_.exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  sender_ = std::thread([this] {
    base::SetThreadName("lm-send");
    sendLoop();
  });
}

// Cancels a run in progress and waits until onReady has cleared uiRunning_. sendLoop returns only
// once its queue is empty, so jobs queued before sendStop_ still run before the join.
App::~App() {
  {
    std::unique_lock lock(runMu_);
    if (runCancel_) runCancel_();
    runCv_.wait(lock, [&] { return !uiRunning_; });
  }
  {
    std::lock_guard lock(sendMu_);
    sendStop_ = true;
    sendCv_.notify_all();
  }
  sender_.join();
  if (backend_.joinable()) backend_.join();
  std::lock_guard lock(windowMu_);
  if (window_.joinable()) window_.join();
}

// ---- preferences ----

base::Error App::loadPrefs() {
  std::lock_guard lock(pmut);
  auto p = larkmesh_gui::loadPrefs(*cfg_.store, logf);
  if (!p.ok()) return p.error();
  prefs = std::move(*p);
  return {};
}

base::Error App::savePrefsLocked() {
  if (!prefs) return {};
  return larkmesh_gui::savePrefsLocked(*cfg_.store, *prefs);
}

// Starts from NewPrefs when none were loaded. An edit that changes nothing returns false and is
// not saved, published or sent. A failed save is only logged; the edit still stands in memory and
// goes out.
std::pair<ipn::Prefs, bool> App::EditPrefs(const base::Context&, const ipn::MaskedPrefs& mp) {
  std::lock_guard lock(pmut);
  ipn::Prefs old = prefs ? prefs->Clone() : ipn::NewPrefs();
  ipn::Prefs next = old.Clone();
  next.ApplyEdits(mp);
  if (next.Equals(old)) return {old, false};
  prefs = next.Clone();
  if (auto err = savePrefsLocked()) logf("editPrefs savePrefsLocked error: %s", err);
  logf("update prefs pretty: %s", next.pretty(buildcfg::kOSName));
  AppEventNotify ev;
  ev.Notify.Prefs = next.Clone();
  PublishLocked(ev);
  // The daemon and the tray hear of the edit from the sender, in edit order.
  ipn::Prefs sent = next.Clone();
  // The job captures its own copy, so the daemon and tray get this edit's preferences even if a
  // later edit has changed prefs by the time the job runs.
  enqueueSend([this, sent] {
    if (bc) bc->SetPrefs(sent);
    if (tray_) tray_->SetPrefs(sent);
  });
  return {next, true};
}

base::Error App::SetPrefs(const ipn::Prefs& p) {
  std::lock_guard lock(pmut);
  return SetPrefsLocked(p);
}

base::Error App::SetPrefsLocked(const ipn::Prefs& p) {
  // Equal preferences are neither replaced nor saved.
  if (prefs && prefs->Equals(p)) return {};
  prefs = p.Clone();
  return savePrefsLocked();
}

void App::StartLogin(const base::Context& ctx) {
  ipn::MaskedPrefs mp;
  mp.Prefs.LoggedOut = false;
  mp.LoggedOutSet = true;
  // EditPrefs takes pmut itself, so it must run before the lock below. Its job is queued first, so
  // the daemon sees LoggedOut=false before the interactive login starts.
  EditPrefs(ctx, mp);
  authWaiting_ = true;
  std::lock_guard lock(pmut);
  enqueueSend([this] {
    if (bc) bc->StartLoginInteractive();
  });
}

void App::Logout(const base::Context&, bool differentAccount) {
  std::lock_guard lock(pmut);
  // The job uses the client current at this call, even if bc is replaced before the job runs. With
  // differentAccount it starts an interactive login instead of logging out.
  std::shared_ptr<ipn::BackendClient> client = bc;  // the client current now
  if (differentAccount) {
    authWaiting_ = true;
    enqueueSend([client] {
      if (client) client->StartLoginInteractive();
    });
  } else {
    enqueueSend([client] {
      if (client) client->Logout();
    });
  }
}

ipn::Notify App::GenerateNotifyLocked() const {
  ipn::Notify n;
  n.Version = version::Long();
  if (prefs) n.Prefs = prefs->Clone();
  n.NetMap = netmap;
  return n;
}

// fn runs under pmut, a non-recursive mutex, so fn must not call anything that locks pmut again.
void App::RunAtLocked(const std::function<void()>& fn) {
  std::lock_guard lock(pmut);
  fn();
}

void App::PublishLocked(const AppEventNotify& ev) {
  bus_->Publish(kNotificationTopic, ev);
}

// If the launch file cannot be written, the failure is only logged and nothing is published. The
// tray is refreshed outside pmut.
void App::SetApplicationAutostartup(bool enable) {
  if (auto err = launcher::CreateLaunchFile(enable)) {
    logf("SetApplicationAutostartup %t %s", enable, err);
    return;
  }
  {
    std::lock_guard lock(pmut);
    AppEventNotify ev;
    ev.AutoStartup = enable;
    PublishLocked(ev);
  }
  if (tray_) tray_->updateUI();
}

TrayDeps App::trayDeps() {
  TrayDeps d;
  d.facility = cfg_.facility;
  d.desktop = cfg_.desktop;
  d.logf = logf;
  return d;
}

std::optional<ipn::Prefs> App::PrefsForTest() {
  std::lock_guard lock(pmut);
  return prefs;
}

// ---- commands to the daemon, in order ----

void App::enqueueSend(std::function<void()> job) {
  std::lock_guard lock(sendMu_);
  sendq_.push_back(std::move(job));
  sendCv_.notify_all();
}

void App::sendLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(sendMu_);
      // Once sendStop_ is set, jobs still queued keep running; the loop returns only when the
      // queue is empty.
      sendCv_.wait(lock, [&] { return sendStop_ || !sendq_.empty(); });
      if (sendq_.empty()) return;
      job = std::move(sendq_.front());
      sendq_.pop_front();
      // sending_ covers the gap between the pop and the job's end, so drainSends cannot report
      // empty while a job is still running.
      sending_ = true;
    }
    {
      std::lock_guard lock(pmut);
      job();
    }
    std::lock_guard lock(sendMu_);
    sending_ = false;
    sendCv_.notify_all();
  }
}

bool App::drainSends(std::chrono::milliseconds patience) {
  std::unique_lock lock(sendMu_);
  // True once nothing is queued or running; false when `patience` runs out first.
  return sendCv_.wait_for(lock, patience, [&] { return sendq_.empty() && !sending_; });
}

// ---- start, the loop and quitting ----

base::Error App::Start() {
  if (auto err = loadPrefs()) {
    desktop::ErrorDialog(*cfg_.desktop, lang::Text("Error"), lang::Text(err.Text()));
    return err;
  }
  // The facility runs onReady when it is ready and onExit when it quits.
  cfg_.facility->Run([this] { onReady(); }, [this] { onExit(); });
  return {};
}

void App::onReady() {
  {
    std::lock_guard lock(runMu_);
    uiRunning_ = true;
  }
  logf("setup tray");
  base::Error err = runUI();
  if (err) {
    const std::string& t = err.Text();
    constexpr std::string_view kMismatch = "Version mismatch! ";
    // An error whose text contains the marker gets a localized version dialog and opens the
    // website. Its text is what follows the marker; for "conn: Version mismatch! 1.2 vs 1.3" that
    // is "1.2 vs 1.3".
    size_t at = t.find(kMismatch);
    desktop::Dialog d;
    d.buttons = {"OK"};
    d.default_button = "OK";
    d.icon = desktop::DialogIcon::kStop;
    if (at != std::string::npos) {
      d.title = "版本不匹配";
      d.text = "当前程序不符合预期的版本号，请重新重新安装\n\n" + t.substr(at + kMismatch.size());
      (void)cfg_.desktop->ShowDialog(d);
      cfg_.desktop->OpenURL(buildcfg::kWebSiteURL);
    } else {
      d.title = lang::Text("Error");
      d.text = t;
      (void)cfg_.desktop->ShowDialog(d);
    }
  }
  // Clearing uiRunning_ with a notify releases the destructor's wait.
  cfg_.facility->Quit();
  std::lock_guard lock(runMu_);
  uiRunning_ = false;
  runCv_.notify_all();
}

void App::onExit() {
  Std().Println("app exit");
  // exitOnce_ makes cfg_.exit run once even if onExit is called again.
  std::call_once(exitOnce_, [this] { cfg_.exit(0); });
}

void App::handleNotification(const ipn::Notify& n, bool* quit, base::Error* err) {
  logf("notifications: %v", n);
  // An error message ends the run with that error; the notification's other members are not
  // applied or published.
  if (n.ErrMessage) {
    *err = base::Error(*n.ErrMessage);
    *quit = true;
    return;
  }
  if (n.State) tray_->UpdateState(*n.State);
  // exchange(false) lets only the first browse URL after a login request open the browser; later
  // ones are ignored until the next login.
  if (n.BrowseToURL && authWaiting_.exchange(false)) cfg_.desktop->OpenURL(*n.BrowseToURL);
  if (n.Prefs) {
    logf("notifications Prefs: %s", n.Prefs->pretty(buildcfg::kOSName));
    std::lock_guard lock(pmut);
    (void)SetPrefsLocked(*n.Prefs);
    tray_->SetPrefs(*prefs);
  }
  if (n.NetMap) {
    {
      std::lock_guard lock(pmut);
      netmap = n.NetMap;
    }
    tray_->UpdateNetworkMap(*n.NetMap);
  }
  std::lock_guard lock(pmut);
  AppEventNotify ev;
  ev.Notify = n;
  PublishLocked(ev);
}

// The edit is applied before the other actions. LogoutSet takes precedence over LoginDifferent
// when both are set.
void App::onTrayEvent(const TrayEvent& e) {
  Std().Printf("onTrayEvent %#v\n", e);
  if (e.MaskedPrefs) {
    Std().Println("onTrayEvent maskedPrefs:", e.MaskedPrefs->Pretty());
    EditPrefs(base::Background(), *e.MaskedPrefs);
  }
  if (e.OpenGUI) openWindow();
  if (e.Login) StartLogin(base::Background());
  if (e.AutostartupSet) SetApplicationAutostartup(e.Autostartup);
  if (e.LogoutSet) {
    Logout(base::Background(), false);
  } else if (e.LoginDifferent) {
    Logout(base::Background(), true);
  }
}

void App::openWindow(const std::string& activationToken) {
  std::lock_guard lock(windowMu_);
  bool expected = false;
  // A slot already claimed means a window process is starting or running, so it is only brought
  // forward.
  if (!guiStarting_.compare_exchange_strong(expected, true)) {
    (void)showGUI(base::Background(), activationToken);
    return;
  }
  // The slot was free, so the last window's thread has ended its run and is at
  // most returning from it.
  if (window_.joinable()) window_.join();
  // The token is captured by value, since the caller's string may be gone before the thread reads
  // it.
  window_ = std::thread([this, activationToken] {
    base::SetThreadName("lm-window");
    (void)runWindow(activationToken);
  });
}

base::Error App::runUI() {
  {
    std::lock_guard lock(pmut);
    // The tray starts from the loaded preferences, or from the defaults when none loaded.
    tray_ = newTray(prefs ? *prefs : ipn::NewPrefs(), trayDeps());
  }
  // Named variables rather than a structured binding: lambdas capture them.
  auto run = base::WithCancel(base::Background());
  base::Context ctx = run.first;
  base::CancelFunc cancel = run.second;
  {
    std::lock_guard lock(runMu_);
    // Stored so the destructor can cancel this run.
    runCancel_ = cancel;
  }

  std::thread signals;
  int signalStop = -1;
  if (cfg_.handle_signals) {
    InstallSignalHandlers();
    // The eventfd is the signal task's stop fd. Without it, or without the signal pipe, no signal
    // thread starts.
    signalStop = ::eventfd(0, EFD_CLOEXEC);
    if (signalStop >= 0 && g_sigpipe[0] >= 0) {
      signals = std::thread([this, signalStop, cancel] {
        base::SetThreadName("lm-signals");
        SignalTask(signalStop, cancel, logf);
      });
    }
  }

  base::Chan<base::Unit> ready(1);
  // The tray service's own thread (its threads inherit the name it has).
  std::thread trayTask([this, ctx, ready] { tray_->Run(ctx, ready); });

  backend_ = std::thread([this, ctx] {
    base::SetThreadName("lm-backend");
    runBackendClientBackoff(ctx);
  });

  (void)ready.Recv(ctx);

  base::Chan<std::string> invoke(0);  // a second launch's activation token
  base::WaitGroup shutdown;
  std::jthread instance = StartInstanceChannel(ctx, invoke, shutdown, ::getpid(), cfg_.fifo);

  bool startup = false;
  // "-startup" anywhere in args, including args[0], keeps the window closed.
  for (const auto& a : cfg_.args) startup = startup || a == "-startup";
  if (!startup) openWindow(cfg_.activation_token);

  // Updates the tray outside pmut, then publishes the state under it.
  auto onSocketState = [&](bool v) {
    tray_->SocketConnected(v);
    std::lock_guard lock(pmut);
    AppEventNotify ev;
    ev.SocketConnected = v;
    PublishLocked(ev);
  };
  base::Error result;
  for (bool quit = false; !quit;) {
    auto sel =
        base::Select(ctx,
                     base::Case(cfg_.notifications,
                                [&](ipn::Notify n) {
                                  // A socket state waiting beside a notification
                                  // takes its real place: a connection reports
                                  // "connected" before its first notification and
                                  // "disconnected" after its last. (Taken after
                                  // the notification, a "connected" would leave the
                                  // tray showing that state as unconnected.)
                                  auto socket = cfg_.socketConnectedChan.TryRecv();
                                  if (socket.ok() && *socket) onSocketState(true);
                                  handleNotification(n, &quit, &result);
                                  if (socket.ok() && !*socket) onSocketState(false);
                                }),
                     base::Case(tray_->Events(),
                                [&](TrayEvent e) {
                                  onTrayEvent(e);
                                  if (e.ExitSet) quit = true;
                                }),
                     base::Case(cfg_.extraTrayEvents,
                                [&](TrayEvent e) {
                                  onTrayEvent(e);
                                  if (e.ExitSet) quit = true;
                                }),
                     base::Case(cfg_.socketConnectedChan, onSocketState),
                     base::Case(invoke, [&](std::string token) { openWindow(token); }));
    // Select fails only when ctx ends, which ends the loop without an error result.
    if (sel.err) break;  // the run was cancelled (a signal)
  }

  // An edit made just before quitting (an Exit event that carries one) still
  // reaches the daemon before the run closes the connection; a daemon that
  // does not read cannot hold the exit up for long.
  if (!drainSends(std::chrono::seconds(2))) logf("quitting with daemon commands unsent");
  // Cancelling stops the tray, the backend and the instance channel. The backend thread is left
  // for the destructor to join.
  cancel();
  trayTask.join();
  shutdown.Wait();
  if (signals.joinable()) {
    uint64_t one = 1;
    (void)!::write(signalStop, &one, sizeof one);
    signals.join();
  }
  if (signalStop >= 0) ::close(signalStop);
  return result;
}

}  // namespace lm::cmd::larkmesh_gui
