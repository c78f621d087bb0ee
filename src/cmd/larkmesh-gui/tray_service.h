// The status menu of the menu-bar process (trayService): builds the menu on
// the tray facility once, waits for clicks, and turns each click into a local
// action (copy an address, open a page, ask for confirmation) or a TrayEvent
// for the controller. The controller feeds state back through SocketConnected,
// UpdateState, SetPrefs and UpdateNetworkMap.
//
//   tray_menu.cpp     the menu, the click loop and its handlers, TrayEvent
//   tray_state.cpp    status image, animation, state table, preferences display
//   tray_devices.cpp  this device's addresses, the device list, the exit nodes
//
// Locks: `mut` (the tray lock) guards the preferences copy, the backend state,
// the device entries, and every change of a menu item's fields (title, check
// mark, enabled), whoever makes it. Taken after the controller's lock, never
// before it. No event is sent on the event queue while `mut` is held, so a
// full queue never keeps the controller from reaching the tray.
// `animMu_` serialises the animation frames with stopping and restarting the
// animation; it is taken after `mut`.
//
// Threads: the tray runs on exactly three, whatever the size or the history
// of the network, all started and joined by Run:
//   - Run's own thread (the caller's): the click loop of the fixed items;
//   - the entry dispatcher: every address, device and exit-node entry sends
//     its clicks, as its item id, into one shared queue (room for
//     kEntryClickRoom) that this thread reads; it looks the entry up by id
//     and runs its handler. It is a thread apart from the click loop so that
//     the entries keep answering while the click loop waits on a
//     confirmation dialog or a full event queue, as they did when each had a
//     listener of its own;
//   - the display worker: the animation frames and the status-image updates
//     that follow a state change or an exit-node choice (requests made while
//     one is pending are served by that one; it reads the latest state).
// The user interface thread only offers clicks; it never waits for them.
//
// Menu changes: each display call (UpdateState, updateUI, UpdateNetworkMap,
// the menu build) hands its changes to the user interface in one batch and
// returns once they are made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "assets/assets.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/timer.h"
#include "controlcfg/controlcfg.h"
#include "desktop/desktop.h"
#include "ipn/ipn.h"
#include "net/netaddr/netaddr.h"
#include "tray/tray.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace lm::cmd::larkmesh_gui {

// The connecting animation: 2.5 frames a second as set, shown at the whole
// number of frames a second, so one frame every 500 ms.
inline constexpr double trayAnimalFPS = 2.5;
inline constexpr base::Duration trayAnimalInterval =
    std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) /
    static_cast<int>(trayAnimalFPS);

// The shortest time between two window requests from "Open GUI".
inline constexpr base::Duration openGUIThrottle = std::chrono::milliseconds(500);

// Clicks on address, device and exit-node entries waiting for the entry
// dispatcher; more made meanwhile are lost, as clicks on a busy item are.
inline constexpr size_t kEntryClickRoom = 8;

// One user action from the menu, for the controller. Each event carries one
// action.
struct TrayEvent {
  static constexpr std::string_view kTypeName = "main.TrayEvent";

  // A partial preferences edit to apply, or none.
  std::optional<ipn::MaskedPrefs> MaskedPrefs = std::nullopt;
  bool Login = false;           // start an interactive login
  bool OpenGUI = false;         // open or bring forward the desktop window
  bool Autostartup = false;     // wanted start-at-login setting (with AutostartupSet)
  bool AutostartupSet = false;  // the event changes start at login
  bool LogoutSet = false;       // log out
  bool LoginDifferent = false;  // log out to log in with another account
  bool ExitSet = false;         // quit the application

  // The field-by-field debug form (%#v):
  // main.TrayEvent{MaskedPrefs:(*ipn.MaskedPrefs)(nil), Login:false, ...}
  std::string GoString() const;
};

// What the tray works with, handed in by its owner.
struct TrayDeps {
  tray::Facility* facility = nullptr;    // the status item and its menu (required)
  desktop::Services* desktop = nullptr;  // dialogs, notifications, clipboard, links (required)
  types::logger::Logf logf;              // click and exit-node lines
  // Whether start at login is set up (the "Start on login" mark); the
  // start-at-login file's presence when empty.
  std::function<bool()> hasLaunched;
  // The admin console whose web host serves the machine list page; the
  // preferences' AdminPageURL() when empty.
  std::string adminURL;
  // The clock of the Open GUI throttle; the steady clock when empty.
  std::function<base::TimePoint()> now;
};

// The address of the first IPv4 prefix in the list, as text; "" when none.
std::string firstIpv4String(const base::List<net::netaddr::Prefix>& prefixes);

// A host name made fit for a menu title: a trailing ".local", ".localdomain"
// and ".lan" stripped, at most 63 bytes, trimmed to letters and digits at both
// ends, spaces, dots, "@" and "_" turned into "-", letters in lower case, any
// other byte dropped ("Tom's iMac" -> "toms-imac").
std::string sanitizeHostname(std::string_view name);

// The admin console's machine list page on the web host of adminURL.
std::string adminMachineListURL(std::string_view adminURL);

class trayService {
 public:
  trayService(const ipn::Prefs& prefs, TrayDeps deps);
  // Run must have returned.
  ~trayService();
  trayService(const trayService&) = delete;
  trayService& operator=(const trayService&) = delete;

  // Builds the menu, closes `ready`, shows the current preferences, starts the
  // display worker and the entry dispatcher and serves clicks until ctx
  // ends; then joins both. Run it on a thread of its own once the facility is
  // ready, once.
  void Run(const base::Context& ctx, base::Chan<base::Unit> ready);

  // The queue of events for the controller (room for 10).
  base::RecvChan<TrayEvent> Events() const { return events; }

  // The daemon socket connected or dropped.
  void SocketConnected(bool connected);
  // A backend state from the daemon.
  void UpdateState(ipn::State state);
  // The controller's preferences (copied); equal preferences change nothing.
  void SetPrefs(const ipn::Prefs& prefs);
  // Every network map: this device's addresses, the device list, the exit nodes.
  void UpdateNetworkMap(const types::netmap::NetworkMap& nm);

  // Refreshes check marks, the login name and the fixed items from the
  // preferences copy and the start-at-login setting.
  void updateUI();
  // Sets the status image from the socket, the state and the preferences.
  void updateTrayIcon();
  // Chooses the exit node with this stable id (none for "") and tells the controller.
  void updateExitNodeID(const controlcfg::StableNodeID& id);

 private:
  enum class EntryKind { kThisDeviceAddress, kDevice, kExitNode };
  // One dynamic menu entry: an address of this device, a device, or an exit node.
  struct deviceItem {
    tray::MenuItem* menu = nullptr;
    EntryKind kind = EntryKind::kDevice;
    controlcfg::StableNodeID stableID;  // exit nodes only
    std::string title;
    std::string ip;
    bool found = false;
    // What this tray last told the facility, so unchanged maps cost no calls.
    bool shown = true;
    const uint8_t* icon = nullptr;
  };

  // ---- menu and clicks (tray_menu.cpp) ----
  void buildMenu();
  void clickLoop(const base::Context& ctx);
  void sendEvent(TrayEvent ev);
  void sendPrefsEdit(ipn::MaskedPrefs edit);
  void onOpenGUI();
  void onLoginMenuClicked();
  void onConnectClicked();
  void onConnectMenuClicked();
  void onDisconnectMenuClicked();
  void onRunExitNodeMenuClicked();
  void onNoneExitNodeMenuClicked();
  void onmAllowLocalNetworkAccessMenuClicked();
  void onAdminConsoleClicked();
  void onShieldUpMenuClicked();
  void onCorpDNSMenuClicked();
  void onAcceptRoutesMenuClicked();
  void onStartupMenuClicked();
  void onUnattendedMenuClicked();
  void copyThisDeviceIp();
  // The question dialog with "No" as default; false when refused or failed.
  bool confirm(std::string_view titleKey, std::string_view textKey);

  // ---- state display (tray_state.cpp) ----
  void updateMenuCheck(tray::MenuItem* item, bool flag);
  // The display worker: animation frames and status-image updates.
  void displayWorker(const base::Context& ctx);
  void startAnimation();
  void stopAnimation();
  void setStatusImage(assets::Image image);
  // Has the display worker run updateTrayIcon.
  void goUpdateTrayIcon();

  // ---- devices and exit nodes (tray_devices.cpp) ----
  void updateThisDeviceLocked(const types::netmap::NetworkMap& nm);
  void updateNetworkDevicesLocked(const types::netmap::NetworkMap& nm);
  void updateExitNodesLocked(const types::netmap::NetworkMap& nm);
  void updateExitNodeMenuCheckLocked();
  // A new entry with a new item under `parent`, its clicks going to the
  // entry dispatcher.
  deviceItem* newEntryLocked(EntryKind kind, tray::MenuItem* parent, std::string_view title,
                             std::string_view tooltip);
  void removeEntryLocked(deviceItem* e);
  void showEntryLocked(deviceItem& e);
  void hideEntryLocked(deviceItem& e);
  void dispatchEntryClicks(const base::Context& ctx);
  void onEntryClicked(uint32_t id);
  void onThisDeviceAddressClicked(const std::string& ip);
  // A failed copy is told, and the entry goes on reacting.
  void onDeviceClicked(const std::string& ip, const std::string& title);
  void onExitNodeClicked(const controlcfg::StableNodeID& id, const std::string& title,
                         const std::string& ip);

  TrayDeps deps_;
  tray::Facility& f_;
  desktop::Services& desk_;
  types::logger::Logf logf_;

  // The fixed items (made by Run).
  tray::MenuItem* mOpenGUIMenu = nullptr;
  tray::MenuItem* mLarkmeshSocketConnectingMenu = nullptr;
  tray::MenuItem* mConnectMenu = nullptr;
  tray::MenuItem* mDisconnectMenu = nullptr;
  tray::MenuItem* mLoginMenu = nullptr;
  tray::MenuItem* mThisDevice = nullptr;
  tray::MenuItem* mLoggedUserMenu = nullptr;
  tray::MenuItem* mLoginDifferentMenu = nullptr;
  tray::MenuItem* mLogoutMenu = nullptr;
  tray::MenuItem* mNetworkDevicesMenu = nullptr;
  tray::MenuItem* mVersionMenu = nullptr;
  tray::MenuItem* mExitNodeMenu = nullptr;
  tray::MenuItem* mRunExitNodeMenu = nullptr;
  tray::MenuItem* mAllowLocalNetworkAccessMenu = nullptr;
  tray::MenuItem* mSelectExitNodesMenu = nullptr;
  tray::MenuItem* mNoneExitNodeMenu = nullptr;
  tray::MenuItem* mPreferences = nullptr;
  tray::MenuItem* shieldsUpMenu = nullptr;
  tray::MenuItem* corpDNSMenu = nullptr;
  tray::MenuItem* acceptRoutesMenu = nullptr;
  tray::MenuItem* startupMenu = nullptr;
  tray::MenuItem* unattendedMenu = nullptr;
  tray::MenuItem* mAdminConsoleMenu = nullptr;
  tray::MenuItem* mExitMenu = nullptr;
  // Set once the menu exists; before that the display calls only keep values.
  std::atomic<bool> built_{false};

  base::Chan<TrayEvent> events{10};
  std::atomic<bool> socketConnected{false};

  std::mutex mut;  // the tray lock
  ipn::Prefs prefs;
  ipn::State state{};
  std::string myIP;
  std::string hostname;
  std::vector<deviceItem*> myIpMenus;
  std::unordered_map<std::string, deviceItem*> peers;
  std::vector<deviceItem*> exitNodesMenu;
  // Every live entry by its item's id; a device entry goes with its device.
  std::unordered_map<uint32_t, std::unique_ptr<deviceItem>> entries_;

  // Clicks on entries, as item ids, for the entry dispatcher.
  tray::ClickQueue entryClicks_{kEntryClickRoom};

  // The connecting animation.
  std::mutex animMu_;
  base::Ticker animalTicker{trayAnimalInterval};
  bool animating_ = false;
  // A pending status-image update for the display worker.
  base::Chan<base::Unit> iconRequests_{1};

  // The Open GUI throttle (click loop only): when the last request went out.
  bool openGUISent_ = false;
  base::TimePoint openGUIAt_{};

  // Events are sent within the run's scope; ended runs drop them.
  std::mutex runMu_;
  base::Context runCtx_;
};

// Makes the tray for these preferences (copied). Nothing is shown until Run.
std::unique_ptr<trayService> newTray(const ipn::Prefs& prefs, TrayDeps deps);

}  // namespace lm::cmd::larkmesh_gui
