// The status menu: its items, the click loop and the click handlers.
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "cmd/larkmesh-gui/lang/lang.h"
#include "cmd/larkmesh-gui/tray_service.h"
#include "version/version.h"

namespace lm::cmd::larkmesh_gui {

using lang::Text;
using lang::Textf;

namespace {

// Spells a bool as the words true and false, so GoString prints flags in its Go-syntax form.
const char* Bool(bool b) {
  return b ? "true" : "false";
}

}  // namespace

// Prints the event in Go syntax for logs. A held prefs edit appears only as the hex address of the
// held value, and an absent one as a typed nil, so the line never shows preference contents.
std::string TrayEvent::GoString() const {
  std::string masked = "(*ipn.MaskedPrefs)(nil)";
  if (MaskedPrefs) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(&*MaskedPrefs));
    masked = std::string("(*ipn.MaskedPrefs)(") + addr + ")";
  }
  return base::Sprintf(
      "main.TrayEvent{MaskedPrefs:%s, Login:%s, OpenGUI:%s, Autostartup:%s, AutostartupSet:%s, "
      "LogoutSet:%s, LoginDifferent:%s, ExitSet:%s}",
      masked, Bool(Login), Bool(OpenGUI), Bool(Autostartup), Bool(AutostartupSet), Bool(LogoutSet),
      Bool(LoginDifferent), Bool(ExitSet));
}

std::string adminMachineListURL(std::string_view adminURL) {
  std::string_view host = adminURL;
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  host = host.substr(0, host.find_first_of("/?#"));
  return "https://" + std::string(host) + "/#/machine?tab=machineList";
}

// ---- the tray ----

trayService::trayService(const ipn::Prefs& p, TrayDeps deps)
    : deps_(std::move(deps)),
      f_(*deps_.facility),
      desk_(*deps_.desktop),
      logf_(deps_.logf),
      prefs(p.Clone()) {
  // A caller may leave now empty, and the throttle in onOpenGUI then reads the real clock; passing
  // a function lets another clock drive it.
  if (!deps_.now) deps_.now = [] { return base::Clock::now(); };
  // The ticker starts out stopped; nothing in this constructor starts it.
  animalTicker.Stop();
}

trayService::~trayService() = default;

std::unique_ptr<trayService> newTray(const ipn::Prefs& prefs, TrayDeps deps) {
  return std::make_unique<trayService>(prefs, std::move(deps));
}

// Runs on the caller's thread until ctx ends. The two workers are std::jthread, so leaving
// clickLoop joins them, and they must end with ctx for Run to return.
void trayService::Run(const base::Context& ctx, base::Chan<base::Unit> ready) {
  {
    std::lock_guard lock(runMu_);
    // Kept under runMu_ because sendEvent reads it from the worker and handler threads.
    runCtx_ = ctx;
  }
  // The menu is complete before ready closes, so anyone waiting on ready finds every item pointer
  // set.
  buildMenu();
  (void)ready.Close();
  updateUI();
  {
    std::lock_guard lock(mut);
    // The account submenu appears only for a saved login that has not logged out and has a
    // non-empty login name.
    if (!prefs.LoggedOut && prefs.Persist && !prefs.Persist->LoginName.empty()) {
      mLoggedUserMenu->Show();
    }
  }
  std::jthread display([this, ctx] { displayWorker(ctx); });
  std::jthread entries([this, ctx] { dispatchEntryClicks(ctx); });
  // Each run starts with no Open GUI event sent, so its first click or tray activation is never
  // throttled.
  openGUISent_ = false;
  clickLoop(ctx);
}

// The icon and tooltip are set before the lock. The items are then added under mut inside one
// batch, in menu order, and items that depend on state start hidden or disabled.
void trayService::buildMenu() {
  setStatusImage(assets::IconOfflineWarn());
  f_.SetTooltip(Textf("Larkmesh tray tooltips %s", version::Short()));

  std::lock_guard lock(mut);
  tray::MenuBatch batch(f_);
  mOpenGUIMenu = f_.AddMenuItem(Text("Open GUI"), "");
  mLarkmeshSocketConnectingMenu = f_.AddMenuItem(Text("Larkmesh socket connecting"), "");
  mLarkmeshSocketConnectingMenu->Disable();
  mLoginMenu = f_.AddMenuItem(Text("Log in..."), "");
  mLoginMenu->Hide();
  mConnectMenu = f_.AddMenuItem(Text("Connect"), "");
  mConnectMenu->Hide();
  mDisconnectMenu = f_.AddMenuItem(Text("Disconnect"), "");
  mDisconnectMenu->Hide();
  f_.AddSeparator();
  f_.AddSeparator();
  mLoggedUserMenu = f_.AddMenuItem(Text("Logged User"), "");
  mLoggedUserMenu->Hide();
  f_.AddSeparator();
  mThisDevice = f_.AddMenuItem(Text("This device"), "");
  mThisDevice->Hide();
  mNetworkDevicesMenu = f_.AddMenuItem(Text("Network Devices"), "");
  mNetworkDevicesMenu->Hide();
  f_.AddSeparator();
  mExitNodeMenu = f_.AddMenuItem(Text("Exit Node"), "");
  mPreferences = f_.AddMenuItem(Text("Preferences"), "");
  mAdminConsoleMenu = f_.AddMenuItem(Text("Admin Console..."), "");
  mVersionMenu = f_.AddMenuItem(Textf("Version %s", version::Short()), "");
  f_.AddSeparator();
  mExitMenu = f_.AddMenuItem(Text("Exit"), "");

  // Submenu entries are added after all top-level items, whose parents already exist at this
  // point.
  mLoginDifferentMenu = mLoggedUserMenu->AddSubMenuItem(Text("Log in to a different account"), "");
  mLogoutMenu = mLoggedUserMenu->AddSubMenuItem(Text("Log out"), "");

  mRunExitNodeMenu = mExitNodeMenu->AddSubMenuItemCheckbox(Text("Run exit node"), "", false);
  mAllowLocalNetworkAccessMenu =
      mExitNodeMenu->AddSubMenuItemCheckbox(Text("Allow local network access"), "", false);
  mSelectExitNodesMenu = mExitNodeMenu->AddSubMenuItem(Text("Select exit nodes"), "");
  mSelectExitNodesMenu->Disable();
  // "None" and the exit nodes after it are one choice: radio items.
  mNoneExitNodeMenu = mExitNodeMenu->AddSubMenuItemRadio(Text("None"), "", false);

  // The options are on or off: check items, their marks set by updateUI.
  shieldsUpMenu = mPreferences->AddSubMenuItemCheckbox(Text("Allow incoming connections"), "", false);
  corpDNSMenu = mPreferences->AddSubMenuItemCheckbox(Text("Use Larkmesh DNS Setting"), "", false);
  acceptRoutesMenu = mPreferences->AddSubMenuItemCheckbox(Text("Use Larkmesh subnets"), "", false);
  startupMenu = mPreferences->AddSubMenuItemCheckbox(Text("Start on login"), "", false);
  unattendedMenu = mPreferences->AddSubMenuItemCheckbox(Text("Run unattended"), "", false);

  // Stored last, with release order, so that UpdateNetworkMap and updateExitNodeID, which load it
  // with acquire, see every item pointer assigned above; before this they leave the menu alone.
  built_.store(true, std::memory_order_release);
}

void trayService::clickLoop(const base::Context& ctx) {
  // Turns an item, a log line and a member handler into one select case that logs the line, unless
  // it is empty, and then calls the handler.
  auto on = [this](tray::MenuItem* item, std::string_view line, void (trayService::*handler)()) {
    return base::Case(item->ClickedCh, [this, line, handler] {
      if (!line.empty()) logf_(line);
      (this->*handler)();
    });
  };
  // The loop stops once ctx ends. A click on the tray icon itself, f_.ClickedCh, opens the GUI
  // like the Open GUI item but logs nothing.
  while (!ctx.Err()) {
    // Handlers run here, one at a time; clicks made meanwhile are lost.
    base::Select(
        ctx, base::Case(f_.ClickedCh, [this] { onOpenGUI(); }),
        on(mOpenGUIMenu, "mOpenGUIMenu clicked", &trayService::onOpenGUI),
        on(mLoginMenu, "mLoginMenu clicked", &trayService::onLoginMenuClicked),
        on(mConnectMenu, "mConnect clicked", &trayService::onConnectClicked),
        on(mDisconnectMenu, "mDisconnect clicked", &trayService::onDisconnectMenuClicked),
        on(mThisDevice, "mThisDevice clicked", &trayService::copyThisDeviceIp),
        on(mRunExitNodeMenu, "mRunExitNode clicked", &trayService::onRunExitNodeMenuClicked),
        on(mNoneExitNodeMenu, "mNoneExitNodeMenu clicked", &trayService::onNoneExitNodeMenuClicked),
        on(mAllowLocalNetworkAccessMenu, "", &trayService::onmAllowLocalNetworkAccessMenuClicked),
        on(mAdminConsoleMenu, "mAdminConsole clicked", &trayService::onAdminConsoleClicked),
        on(shieldsUpMenu, "shieldsUpMenu clicked", &trayService::onShieldUpMenuClicked),
        on(corpDNSMenu, "corpDNSMenu clicked", &trayService::onCorpDNSMenuClicked),
        on(acceptRoutesMenu, "acceptRoutesMenu clicked", &trayService::onAcceptRoutesMenuClicked),
        on(startupMenu, "startupMenu clicked", &trayService::onStartupMenuClicked),
        on(unattendedMenu, "unattendedMenu clicked", &trayService::onUnattendedMenuClicked),
        base::Case(mExitMenu->ClickedCh,
                   [this] {
                     logf_("mExit clicked");
                     sendEvent(TrayEvent{.ExitSet = true});
                   }),
        base::Case(mLogoutMenu->ClickedCh,
                   [this] {
                     logf_("mLogoutMenu clicked");
                     sendEvent(TrayEvent{.LogoutSet = true});
                   }),
        base::Case(mLoginDifferentMenu->ClickedCh, [this] {
          logf_("mLoginDifferent clicked");
          sendEvent(TrayEvent{.LoginDifferent = true});
        }));
  }
}

void trayService::sendEvent(TrayEvent ev) {
  // Copies the run context under runMu_ and sends without holding it, so a long wait on a full
  // queue blocks no other reader of the context.
  base::Context ctx;
  {
    std::lock_guard lock(runMu_);
    ctx = runCtx_;
  }
  // Waits while the queue is full; a run that has ended drops the event.
  (void)events.Send(ctx, std::move(ev));
}

void trayService::sendPrefsEdit(ipn::MaskedPrefs edit) {
  TrayEvent ev;
  // An event that carries only the edit; every flag stays false.
  ev.MaskedPrefs = std::move(edit);
  sendEvent(std::move(ev));
}

bool trayService::confirm(std::string_view titleKey, std::string_view textKey) {
  // A dialog that fails counts as a no, so the change it guards is not made.
  base::Result<bool> yes = desktop::QuestionDialog(desk_, Text(titleKey), Text(textKey));
  return yes.ok() && *yes;
}

// ---- handlers ----

void trayService::onOpenGUI() {
  base::TimePoint now = deps_.now();
  // Example: if openGUIThrottle were five seconds, clicks at 0 s and 3 s send one event. The 3 s
  // click is dropped and does not move openGUIAt_, so a click at 6 s sends again.
  if (openGUISent_ && now - openGUIAt_ < openGUIThrottle) {
    logf_("openGUI throttle limited");
    return;
  }
  openGUISent_ = true;
  openGUIAt_ = now;
  sendEvent(TrayEvent{.OpenGUI = true});
}

void trayService::onLoginMenuClicked() {
  {
    std::lock_guard lock(mut);
    // The item shows disabled for as long as sendEvent waits on a full queue, and is enabled again
    // as soon as the event is queued or dropped.
    mLoginMenu->Disable();
  }
  sendEvent(TrayEvent{.Login = true});
  std::lock_guard lock(mut);
  mLoginMenu->Enable();
}

void trayService::onConnectClicked() {
  {
    std::lock_guard lock(mut);
    // Only this path sets the Connecting title and disables the item; this handler restores
    // neither.
    mConnectMenu->SetTitle(Text("Connecting..."));
    mConnectMenu->Disable();
  }
  onConnectMenuClicked();
}

void trayService::onConnectMenuClicked() {
  {
    std::lock_guard lock(mut);
    // The local copy is set first. The edit sent after it carries only WantRunning, the one field
    // flagged as set.
    prefs.WantRunning = true;
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.WantRunning = true;
  edit.WantRunningSet = true;
  sendPrefsEdit(std::move(edit));
}

void trayService::onDisconnectMenuClicked() {
  {
    std::lock_guard lock(mut);
    prefs.WantRunning = false;
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.WantRunning = false;
  edit.WantRunningSet = true;
  sendPrefsEdit(std::move(edit));
}

void trayService::onRunExitNodeMenuClicked() {
  bool wasChecked;
  {
    std::lock_guard lock(mut);
    // The mark is read under mut, but the dialog below runs without the lock, so other threads can
    // update the menu while the question is open.
    wasChecked = mRunExitNodeMenu->Checked();
  }
  // Turning it on asks first; turning it off does not.
  if (!wasChecked && !confirm("Run exit node?", "Run exit node confirm message")) return;

  base::List<net::netaddr::Prefix> routes;
  // Turning on advertises both default routes, the same pair OffersExitNode looks for on peers.
  // Turning off sends an empty list, which replaces every advertised route, not just these two.
  if (!wasChecked) {
    routes = {net::netaddr::Prefix::MustParse("0.0.0.0/0"),
              net::netaddr::Prefix::MustParse("::/0")};
  }
  {
    std::lock_guard lock(mut);
    prefs.AdvertiseRoutes = routes;
    if (wasChecked) {
      mRunExitNodeMenu->Uncheck();
    } else {
      mRunExitNodeMenu->Check();
    }
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.AdvertiseRoutes = std::move(routes);
  edit.AdvertiseRoutesSet = true;
  sendPrefsEdit(std::move(edit));
}

void trayService::onNoneExitNodeMenuClicked() {
  bool checked;
  {
    std::lock_guard lock(mut);
    checked = mNoneExitNodeMenu->Checked();
  }
  // An edit is sent only when None was unchecked. The empty ID then makes None the checked choice.
  if (!checked) updateExitNodeID("");
}

void trayService::onmAllowLocalNetworkAccessMenuClicked() {
  bool allow;
  {
    std::lock_guard lock(mut);
    // A toggle: the new value is the inverse of the current mark. The local prefs and the mark
    // change together under mut before the edit is sent.
    allow = !mAllowLocalNetworkAccessMenu->Checked();
    prefs.ExitNodeAllowLANAccess = allow;
    updateMenuCheck(mAllowLocalNetworkAccessMenu, allow);
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.ExitNodeAllowLANAccess = allow;
  edit.ExitNodeAllowLANAccessSet = true;
  sendPrefsEdit(std::move(edit));
}

void trayService::onAdminConsoleClicked() {
  // A configured admin URL takes precedence; otherwise the prefs' page URL is read under mut. In
  // either case only its host is used.
  std::string adminURL = deps_.adminURL;
  if (adminURL.empty()) {
    std::lock_guard lock(mut);
    adminURL = prefs.AdminPageURL();
  }
  desk_.OpenURL(adminMachineListURL(adminURL));
}

void trayService::onShieldUpMenuClicked() {
  // Checked means incoming connections are allowed, that is shields down: a
  // click on a checked item raises the shields.
  bool shieldsUp;
  {
    std::lock_guard lock(mut);
    // Example: a checked item (incoming allowed) gives shieldsUp true, so the mark is cleared and
    // ShieldsUp true is sent. An unchecked item gives false, and the mark is set.
    shieldsUp = shieldsUpMenu->Checked();
    prefs.ShieldsUp = shieldsUp;
    updateMenuCheck(shieldsUpMenu, !shieldsUp);
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.ShieldsUp = shieldsUp;
  edit.ShieldsUpSet = true;
  sendPrefsEdit(std::move(edit));
  logf_("shileup to %v", !shieldsUp);
}

void trayService::onCorpDNSMenuClicked() {
  bool on;
  {
    std::lock_guard lock(mut);
    on = !corpDNSMenu->Checked();
    prefs.CorpDNS = on;
    updateMenuCheck(corpDNSMenu, on);
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.CorpDNS = on;
  edit.CorpDNSSet = true;
  sendPrefsEdit(std::move(edit));
}

void trayService::onAcceptRoutesMenuClicked() {
  bool on;
  {
    std::lock_guard lock(mut);
    on = !acceptRoutesMenu->Checked();
    prefs.RouteAll = on;
    updateMenuCheck(acceptRoutesMenu, on);
  }
  ipn::MaskedPrefs edit;
  edit.Prefs.RouteAll = on;
  edit.RouteAllSet = true;
  sendPrefsEdit(std::move(edit));
}

void trayService::onStartupMenuClicked() {
  bool on;
  {
    std::lock_guard lock(mut);
    // Start at login is not a preference: the new value goes to the controller as an event, and
    // prefs is not touched.
    on = !startupMenu->Checked();
    updateMenuCheck(startupMenu, on);
  }
  sendEvent(TrayEvent{.Autostartup = on, .AutostartupSet = true});
}

void trayService::onUnattendedMenuClicked() {
  bool wasChecked;
  {
    std::lock_guard lock(mut);
    wasChecked = unattendedMenu->Checked();
  }
  // Turning on asks first; on a no, neither the mark nor the edit changes.
  if (!wasChecked && !confirm("Run unattended?", "Confirm unattended mode")) return;
  // The preferences copy stays as it is; the controller's answer updates it.
  {
    std::lock_guard lock(mut);
    updateMenuCheck(unattendedMenu, !wasChecked);
  }
  ipn::MaskedPrefs edit;
  // ForceDaemon follows the new mark, which is the inverse of wasChecked.
  edit.Prefs.ForceDaemon = !wasChecked;
  edit.ForceDaemonSet = true;
  sendPrefsEdit(std::move(edit));
}

void trayService::copyThisDeviceIp() {
  // mut is held across the clipboard call and the notice, so no map update can change myIP in
  // between.
  std::lock_guard lock(mut);
  // myIP is empty until a network map supplies an IPv4 address; until then a click does nothing.
  if (myIP.empty()) return;
  // A failed copy returns silently; a notice follows only a successful copy.
  if (desk_.SetClipboard(myIP)) return;
  (void)desk_.Notify(Text("This device"), Textf("Copy the IP address (%s) to the Clipboard", myIP));
}

}  // namespace lm::cmd::larkmesh_gui
