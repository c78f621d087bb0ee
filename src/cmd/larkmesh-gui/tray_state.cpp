// The status image, the connecting animation and the fixed items' display of
// the socket, the backend state and the preferences.
#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/launcher/launcher.h"
#include "cmd/larkmesh-gui/tray_service.h"

namespace lm::cmd::larkmesh_gui {

using lang::Text;
using State = ipn::State;

namespace {

bool IsDefaultRoute(const net::netaddr::Prefix& p) {
  static const net::netaddr::Prefix kAllV4 = net::netaddr::Prefix::MustParse("0.0.0.0/0");
  static const net::netaddr::Prefix kAllV6 = net::netaddr::Prefix::MustParse("::/0");
  return p == kAllV4 || p == kAllV6;
}

}  // namespace

void trayService::SocketConnected(bool connected) {
  bool was = socketConnected.exchange(connected);
  // A new connection shows nothing until the next backend state.
  if (!was) return;
  updateTrayIcon();
  if (!connected) UpdateState(State::kNoState);
}

void trayService::UpdateState(State s) {
  std::lock_guard lock(mut);
  state = s;
  if (!built_.load(std::memory_order_acquire)) return;
  tray::MenuBatch batch(f_);
  switch (s) {
    case State::kNoState:
      mConnectMenu->SetTitle(Text("Connect"));
      mConnectMenu->Enable();
      mConnectMenu->Show();
      mExitNodeMenu->Disable();
      mDisconnectMenu->Hide();
      mThisDevice->Hide();
      mNetworkDevicesMenu->Hide();
      stopAnimation();
      break;
    case State::kInUseOtherUser:
      stopAnimation();
      break;
    case State::kNeedsLogin:
      mLoginMenu->Show();
      mConnectMenu->Hide();
      mDisconnectMenu->Hide();
      mThisDevice->Hide();
      mNetworkDevicesMenu->Hide();
      mLoggedUserMenu->Hide();
      startAnimation();
      break;
    case State::kNeedsMachineAuth:
      mLoginMenu->Hide();
      mConnectMenu->Hide();
      mDisconnectMenu->Hide();
      mThisDevice->Hide();
      mNetworkDevicesMenu->Hide();
      mExitNodeMenu->Hide();
      mLoggedUserMenu->Show();
      stopAnimation();
      break;
    case State::kStopped:
      mConnectMenu->SetTitle(Text("Connect"));
      mConnectMenu->Enable();
      mConnectMenu->Show();
      mExitNodeMenu->Disable();
      mDisconnectMenu->Hide();
      mThisDevice->Hide();
      stopAnimation();
      break;
    case State::kStarting:
      mConnectMenu->SetTitle(Text("Connecting..."));
      mConnectMenu->Disable();
      mConnectMenu->Show();
      mDisconnectMenu->Show();
      mThisDevice->Hide();
      mNetworkDevicesMenu->Hide();
      mExitNodeMenu->Hide();
      startAnimation();
      break;
    case State::kRunning:
      mConnectMenu->Hide();
      mExitNodeMenu->Enable();
      mExitNodeMenu->Show();
      mDisconnectMenu->Show();
      mLoginMenu->Hide();
      mThisDevice->Show();
      mLoggedUserMenu->Show();
      stopAnimation();
      break;
    default:
      break;
  }
  goUpdateTrayIcon();
}

void trayService::goUpdateTrayIcon() {
  // Room for one: a request already pending reads the same, latest state.
  (void)iconRequests_.TrySend(base::Unit{});
}

void trayService::updateTrayIcon() {
  if (!built_.load(std::memory_order_acquire)) return;
  if (!socketConnected.load()) {
    setStatusImage(assets::IconOfflineWarn());
    mLarkmeshSocketConnectingMenu->Show();
    return;
  }
  mLarkmeshSocketConnectingMenu->Hide();
  std::lock_guard lock(mut);
  if (!socketConnected.load()) {
    // The socket dropped while this waited for the lock, and the update made
    // for that has already shown the warning: an image chosen by the backend
    // state would now replace it for good.
    setStatusImage(assets::IconOfflineWarn());
    mLarkmeshSocketConnectingMenu->Show();
    return;
  }
  assets::Image image = assets::IconOffline();
  switch (state) {
    case State::kNoState:
    case State::kInUseOtherUser:
    case State::kNeedsMachineAuth:
    case State::kStopped:
      stopAnimation();
      break;
    case State::kNeedsLogin:
    case State::kStarting:
      // The frames replace the image from the next tick on.
      startAnimation();
      break;
    case State::kRunning:
      stopAnimation();
      if (!prefs.ExitNodeID.empty() || prefs.ExitNodeIP.IsValid()) {
        image = assets::IconForward();
      } else {
        image = assets::IconOnline();
      }
      break;
    default:
      break;
  }
  setStatusImage(image);
}

void trayService::setStatusImage(assets::Image image) {
  assets::Symbolic symbolic = assets::SymbolicOf(image);
  f_.SetSymbolicStatusIcon(symbolic.name, symbolic.svg, image);
}

// ---- the animation ----

void trayService::startAnimation() {
  std::lock_guard lock(animMu_);
  animalTicker.Reset(trayAnimalInterval);
  animating_ = true;
}

void trayService::stopAnimation() {
  std::lock_guard lock(animMu_);
  animalTicker.Stop();
  animating_ = false;
}

void trayService::displayWorker(const base::Context& ctx) {
  const assets::Image frames[] = {assets::IconOffline1(), assets::IconOffline2()};
  size_t index = 0;  // kept across stops: a restart goes on with the next frame
  base::RecvChan<base::TimePoint> ticks = animalTicker.C();
  while (true) {
    // Asleep while the animation is stopped and no update is asked for.
    base::Selected s = base::Select(ctx,
                                    base::Case(ticks,
                                               [&](base::TimePoint) {
                                                 // A tick that raced with a stop shows nothing.
                                                 std::lock_guard lock(animMu_);
                                                 if (!animating_) return;
                                                 setStatusImage(frames[index]);
                                                 index = (index + 1) % 2;
                                               }),
                                    base::Case(iconRequests_, [&] { updateTrayIcon(); }));
    if (s.err) return;
  }
}

// ---- preferences ----

void trayService::SetPrefs(const ipn::Prefs& p) {
  {
    std::lock_guard lock(mut);
    if (prefs.Equals(p)) return;
    prefs = p.Clone();
  }
  updateUI();
}

void trayService::updateMenuCheck(tray::MenuItem* item, bool flag) {
  if (flag) {
    item->Check();
  } else {
    item->Uncheck();
  }
}

void trayService::updateUI() {
  if (!built_.load(std::memory_order_acquire)) return;
  ipn::Prefs p;
  {
    std::lock_guard lock(mut);
    p = prefs.Clone();
  }
  bool launched = deps_.hasLaunched ? deps_.hasLaunched() : launcher::HasLaunched();

  std::lock_guard lock(mut);
  tray::MenuBatch batch(f_);
  // These two marks are only ever set here; their own clicks clear them.
  for (const auto& route : p.AdvertiseRoutes) {
    if (IsDefaultRoute(route)) {
      mRunExitNodeMenu->Check();
      break;
    }
  }
  if (p.ForceDaemon) unattendedMenu->Check();

  if (!p.LoggedOut && p.Persist) {
    std::string name = p.Persist->LoginName;
    if (!name.empty() && !p.Persist->Provider.empty()) name += "@" + p.Persist->Provider;
    if (!name.empty()) mLoggedUserMenu->SetTitle(name);
  }

  updateMenuCheck(corpDNSMenu, p.CorpDNS);
  updateMenuCheck(acceptRoutesMenu, p.RouteAll);
  updateMenuCheck(shieldsUpMenu, !p.ShieldsUp);
  updateMenuCheck(startupMenu, launched);
  updateMenuCheck(mAllowLocalNetworkAccessMenu, p.ExitNodeAllowLANAccess);

  if (p.LoggedOut) mLoginMenu->Show();
  mPreferences->Show();
  updateExitNodeMenuCheckLocked();
}

}  // namespace lm::cmd::larkmesh_gui
