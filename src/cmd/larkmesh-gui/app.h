// The application controller of the menu-bar process: it owns the
// preferences and the last network map, keeps the link to the daemon, runs the
// tray menu and publishes every change on the event bus for the window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "childrpc/childrpc.h"
#include "cmd/larkmesh-gui/instance_channel.h"
#include "cmd/larkmesh-gui/tray_service.h"
#include "desktop/desktop.h"
#include "ipn/ipn.h"
#include "ipn/store/store.h"
#include "safesocket/safesocket.h"
#include "tray/tray.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace lm::cmd::larkmesh_gui {

// The record published on the event bus and handed to the window: the members
// of a daemon notification at the top level, then the socket state and the
// start-at-login setting when the event reports them.
struct AppEventNotify {
  static constexpr std::string_view kTypeName = "main.AppEventNotify";

  ipn::Notify Notify;
  std::optional<bool> SocketConnected;
  std::optional<bool> AutoStartup;

  static constexpr auto JsonFields() {
    using T = AppEventNotify;
    return std::tuple{base::JsonEmbed(&T::Notify),
                      base::JsonMember("SocketConnected", &T::SocketConnected),
                      base::JsonMember("AutoStartup", &T::AutoStartup)};
  }
  // The text form of the notification part alone.
  std::string String() const { return Notify.String(); }
};

inline constexpr std::string_view kNotificationTopic = "main:notification";

// The pause after the n-th failed connection attempt in a row: the smaller of
// 5 s and n² × 10 ms, scaled by 0.5 + random01 (random01 in [0, 1)).
std::chrono::milliseconds BackoffDelay(int n, double random01);

using EventBus = base::EventBus<AppEventNotify>;

// What the entry hands the controller, and the platform pieces it drives
// (replaceable in tests).
struct AppConfig {
  types::logger::Logf logf;
  std::shared_ptr<ipn::store::StateStore> store;
  std::shared_ptr<EventBus> bus;
  base::Chan<ipn::Notify> notifications{1};
  base::Chan<GUIControlEvent> guiEventCh{0};
  base::Chan<bool> socketConnectedChan{1};

  tray::Facility* facility = nullptr;
  desktop::Services* desktop = nullptr;
  // The command line (program path first); "-startup" keeps the window closed.
  std::vector<std::string> args;
  // The executable started as the window process ("/gui").
  std::string exe_path;
  // The activation token the program was launched with (TakeActivationToken):
  // the window opened at start comes to the front with it.
  std::string activation_token;
  // Where the window process's standard error goes.
  int gui_stderr_fd = 2;
  // Opens the daemon connection (default: the daemon socket with fallback).
  std::function<base::Result<safesocket::ConnPtr>()> connect;
  // Ends the process after the tray has quit (default: exit status 0).
  std::function<void(int)> exit;
  // Options of the instance channel (its pipe directory in tests).
  FifoOptions fifo;
  // Installs the signal handlers (tests may turn this off).
  bool handle_signals = true;
  // Further tray events, handled like the tray's own (tests send events that
  // the menu cannot make, such as an edit together with Exit).
  base::Chan<TrayEvent> extraTrayEvents{1};
};

// The controller's threads, each named (as /proc shows them; a thread made by
// one of them inherits its name until it names itself) and joined by the
// controller: while the ready handler runs, kControllerThreads ("lm-send",
// "lm-backend", "lm-signals" when it handles signals, "lm-instance"), and the
// thread that runs the tray service's loop, whose threads the tray service
// states; while a window process lives, up to kWindowThreads more (the
// window's run "lm-window", "lm-window-wait", the child's "lm-rpc-reaper" and
// the calls' "lm-rpc-call" pool). Nothing here grows with the network, the
// number of clicks or of launches. base's two shared threads, the diagnostic
// listener and the toolkit's own threads come on top.
inline constexpr int kControllerThreads = 4;
inline constexpr int kWindowThreads = 3 + childrpc::kMaxCallThreads;

class App {
 public:
  explicit App(AppConfig cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Loads the preferences and runs the tray facility on this (the main)
  // thread; returns only when loading fails, with that error.
  base::Error Start();

  // Applies a partial edit; returns the resulting preferences and whether
  // they changed. A change is saved, published and sent to the daemon.
  std::pair<ipn::Prefs, bool> EditPrefs(const base::Context& ctx, const ipn::MaskedPrefs& mp);
  base::Error SetPrefs(const ipn::Prefs& p);
  base::Error SetPrefsLocked(const ipn::Prefs& p);
  void StartLogin(const base::Context& ctx);
  void Logout(const base::Context& ctx, bool differentAccount);
  // A snapshot: the long version, a copy of the preferences and the network map.
  ipn::Notify GenerateNotifyLocked() const;
  void RunAtLocked(const std::function<void()>& fn);
  bool SocketConnected() const { return socketConnected_.load(); }
  // Records the daemon socket state: the flag, and the queue, which keeps only
  // the latest value.
  void notifySocketConnected(bool v);
  void SetApplicationAutostartup(bool enable);

  template <class H>
  base::Error Subscribe(std::string_view topic, H handler) {
    return bus_->Subscribe(topic, std::move(handler));
  }
  template <class H>
  base::Error Unsubscribe(std::string_view topic, const H& handler) {
    return bus_->Unsubscribe(topic, handler);
  }
  // Publishes on the bus; the caller holds pmut.
  void PublishLocked(const AppEventNotify& ev);

  // The window: start a window process, or bring the running one forward.
  // A non-empty activation token (from the launch that asks for the window)
  // goes with it: in the new window process's environment
  // (XDG_ACTIVATION_TOKEN), or in the control event for the running one.
  base::Error launchGUI(const base::Context& ctx, const std::string& activationToken = "");
  base::Error showGUI(const base::Context& ctx, const std::string& activationToken = "");
  // Waits for the next control event for the window, or until ctx ends.
  base::Result<larkmesh_gui::GUIControlEvent> GUIControlEvent(const base::Context& ctx);

  // Test access.
  std::optional<ipn::Prefs> PrefsForTest();
  trayService* TrayForTest() { return tray_.get(); }
  uint32_t GuiPidForTest() const { return guiPid_.load(); }

 private:
  friend class AppSvc;

  base::Error loadPrefs();
  base::Error savePrefsLocked();
  void onReady();
  void onExit();
  base::Error runUI();
  void onTrayEvent(const TrayEvent& e);
  // Starts a window process on the window thread, or brings the running
  // window forward (with the activation token, if any, as launchGUI); never
  // waits for the window.
  void openWindow(const std::string& activationToken = "");
  // The window's run once the slot (guiStarting_) is claimed: starts the
  // window process and serves it until it ends, then frees the slot.
  base::Error runWindow(const std::string& activationToken);
  void handleNotification(const ipn::Notify& n, bool* quit, base::Error* err);
  // The tray's dependencies.
  TrayDeps trayDeps();

  // Commands to the daemon and the tray updates of edits run on one sender
  // thread, in the order they were made, each under pmut.
  void enqueueSend(std::function<void()> job);
  void sendLoop();
  // Waits until the commands queued so far have been handed to the daemon
  // client, at most `patience`; false on time-out.
  bool drainSends(std::chrono::milliseconds patience);

  // The backend connection.
  void runBackendClientBackoff(base::Context ctx);
  base::Error runBackendClient(const base::Context& ctx);
  base::Error pump(const base::Context& ctx, ipn::BackendClient& bc, safesocket::ConnPtr conn);

  AppConfig cfg_;
  types::logger::Logf logf;
  std::shared_ptr<EventBus> bus_;

  mutable std::mutex pmut;
  std::optional<ipn::Prefs> prefs;
  std::shared_ptr<const types::netmap::NetworkMap> netmap;
  std::shared_ptr<ipn::BackendClient> bc;

  std::unique_ptr<trayService> tray_;
  std::atomic<bool> authWaiting_{false};
  std::atomic<uint32_t> guiPid_{0};
  std::atomic<bool> socketConnected_{false};
  std::atomic<bool> guiStarting_{false};

  std::once_flag exitOnce_;

  // The run of the ready handler: its cancel function, and whether it is
  // still going (the destructor waits for it to end).
  std::mutex runMu_;
  std::condition_variable runCv_;
  base::CancelFunc runCancel_;
  bool uiRunning_ = false;
  std::thread backend_;
  // The window: at most one thread, running launchGUI for as long as a window
  // process lives; joined before the next one starts and by the destructor.
  std::mutex windowMu_;
  std::thread window_;

  std::mutex sendMu_;
  std::condition_variable sendCv_;
  std::deque<std::function<void()>> sendq_;
  bool sending_ = false;  // a job is running
  bool sendStop_ = false;
  std::thread sender_;
};

}  // namespace lm::cmd::larkmesh_gui
