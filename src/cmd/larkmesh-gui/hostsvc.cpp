// The window process: started on demand as "/gui", served the "appsvc"
// service over its standard input and output, cleaned up when it ends.
#include <unistd.h>

#include "childrpc/childrpc.h"
#include "cmd/larkmesh-gui/app.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"

namespace lm::cmd::larkmesh_gui {

namespace {
constexpr size_t kNotifyQueue = 500;

// The node's private keys stay in this process: the page needs the login
// name of the preferences' Config, never the keys, and what reaches the web
// engine can reach its inspector, its crash reports and the page's log.
void withoutPrivateKeys(ipn::Notify& n) {
  if (!n.Prefs || !n.Prefs->Persist) return;
  ipn::Persist& p = *n.Prefs->Persist;
  p.LegacyFrontendPrivateMachineKey = {};
  p.PrivateNodeKey = {};
  p.OldPrivateNodeKey = {};
}
}  // namespace

// The service one window process talks to.
class AppSvc : public std::enable_shared_from_this<AppSvc> {
 public:
  explicit AppSvc(App& app) : app_(app), notifyQueue_(kNotifyQueue) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // The bus handler: one type for every service, so that unsubscribing finds
  // it by its type.
  struct Delivery {
    AppSvc* svc;
    void operator()(const AppEventNotify& ev) const { svc->notification(ev); }
  };

  // Waits for room in the queue, or drops the value once the service is cleaned.
  void notification(const AppEventNotify& ev) { (void)notifyQueue_.Send(ctx_, ev); }

  void Start() {
    std::lock_guard lock(mu_);
    // A request read after the window has ended (and this service was
    // cleaned up) must not subscribe it again: it is gone once the window's
    // run is over.
    if (cleaned_) return;
    startOnce_.Do([this] {
      app_.RunAtLocked([this] {
        AppEventNotify ev;
        ev.Notify = app_.GenerateNotifyLocked();
        (void)app_.Subscribe(kNotificationTopic, Delivery{this});
        ev.SocketConnected = app_.SocketConnected();
        ev.AutoStartup = launcher::HasLaunched();
        (void)notifyQueue_.TrySend(std::move(ev));
      });
    });
  }

  void Clean() {
    std::lock_guard lock(mu_);
    cleaned_ = true;
    cancel_();
    (void)app_.Unsubscribe(kNotificationTopic, Delivery{this});
  }

  childrpc::Service Methods() {
    using childrpc::Empty;
    childrpc::Service s;
    s.Typed<Empty, Empty>("Start", [this](const Empty&, Empty&) {
      Start();
      return base::Error();
    });
    s.Typed<Empty, AppEventNotify>("WatchNotifications", [this](const Empty&, AppEventNotify& out) {
      auto v = notifyQueue_.Recv(ctx_);
      if (!v.ok()) return ctx_.Err() ? ctx_.Err() : v.error();
      out = std::move(*v);
      withoutPrivateKeys(out.Notify);
      return base::Error();
    });
    s.Typed<Empty, GUIControlEvent>("WatchGUIControlEvent",
                                    [this](const Empty&, GUIControlEvent& out) {
                                      auto v = app_.GUIControlEvent(ctx_);
                                      if (!v.ok()) return v.error();
                                      out = *v;
                                      return base::Error();
                                    });
    s.Typed<ipn::MaskedPrefs, Empty>("EditPrefs", [this](const ipn::MaskedPrefs& mp, Empty&) {
      app_.EditPrefs(base::Background(), mp);
      return base::Error();
    });
    s.Typed<Empty, Empty>("StartLogin", [this](const Empty&, Empty&) {
      app_.StartLogin(base::Background());
      return base::Error();
    });
    s.Typed<bool, Empty>("Logout", [this](const bool& different, Empty&) {
      app_.Logout(ctx_, different);
      return base::Error();
    });
    s.Typed<bool, Empty>("UpdateAutostartup", [this](const bool& enable, Empty&) {
      app_.SetApplicationAutostartup(enable);
      return base::Error();
    });
    return s;
  }

 private:
  App& app_;
  base::Chan<AppEventNotify> notifyQueue_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  base::Once startOnce_;
  bool cleaned_ = false;  // guarded by mu_
};

base::Error App::launchGUI(const base::Context& ctx, const std::string& activationToken) {
  // The slot covers "starting" and "running": claiming it is one atomic step.
  bool expected = false;
  if (!guiStarting_.compare_exchange_strong(expected, true)) return showGUI(ctx, activationToken);
  return runWindow(activationToken);
}

base::Error App::runWindow(const std::string& activationToken) {
  std::vector<std::string> env;
  if (!activationToken.empty()) env.push_back("XDG_ACTIVATION_TOKEN=" + activationToken);
  auto srv = childrpc::StartConsumer(cfg_.gui_stderr_fd, cfg_.exe_path, {"/gui"}, env);
  if (!srv.ok()) {
    guiStarting_ = false;
    return srv.error();
  }
  std::unique_ptr<childrpc::Server> server = std::move(*srv);
  guiPid_ = static_cast<uint32_t>(server->Getpid());

  auto svc = std::make_shared<AppSvc>(*this);
  if (auto err = server->RegisterName("appsvc", svc->Methods())) {
    logf("rpc RegisterName appsvc: %s", err);
    (void)server->Close();
    guiPid_ = 0;
    guiStarting_ = false;
    return err;
  }
  std::thread waiter([&server, svc] {
    base::SetThreadName("lm-window-wait");
    server->Wait();
    svc->Clean();
  });
  server->ServeCodec();
  logf("gui exited");
  (void)server->Close();
  waiter.join();
  guiPid_ = 0;
  guiStarting_ = false;
  return {};
}

base::Error App::showGUI(const base::Context&, const std::string& activationToken) {
  larkmesh_gui::GUIControlEvent ev;
  ev.Focus = true;
  if (!activationToken.empty()) ev.ActivationToken = activationToken;
  if (cfg_.guiEventCh.TrySend(ev)) logf("send gui control event error: not watcher");
  return {};
}

base::Result<larkmesh_gui::GUIControlEvent> App::GUIControlEvent(const base::Context& ctx) {
  return cfg_.guiEventCh.Recv(ctx);
}

}  // namespace lm::cmd::larkmesh_gui
