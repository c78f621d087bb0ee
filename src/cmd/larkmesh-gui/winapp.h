// The window process ("/gui"): the desktop window with the embedded page, a
// JSON-RPC client of the main process's "appsvc" service, and the page's
// script bridge: nine native functions bound in the page, and calls of
// window.notificationCallback with each notification.
//
// Threads, all owned and joined by winApplication::Run: the main thread (the
// UI loop, every bound function and every evaluation in the page), the RPC
// client's reader, the focus watcher, the status poller and at most one
// notification watcher. The three watchers reach the page only through
// CallJs and SetFocus, which queue work for the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "childrpc/childrpc.h"
#include "cmd/larkmesh-gui/instance_channel.h"
#include "cmd/larkmesh-gui/lib/renderer/renderer.h"
#include "desktop/desktop.h"
#include "ipn/ipn.h"

namespace lm::cmd::larkmesh_gui {

// "data:text/html," and the page percent-encoded as a path segment: every
// byte as %XX (upper-case hex) but letters, digits and - _ . ~ $ & + = : @.
std::string DataURL(std::string_view html);

// The calls the window process makes on the main process's "appsvc"; each
// blocks until answered and returns the call's error.
class hostApiClient {
 public:
  explicit hostApiClient(std::unique_ptr<childrpc::Client> client) : client_(std::move(client)) {}
  base::Error start();
  // The next notification, as the JSON text the main process sent.
  base::Result<std::string> watchNotifications();
  base::Result<GUIControlEvent> watchGUIControlEvent();
  base::Error editPrefs(const ipn::MaskedPrefs& mp);
  base::Error startLogin();
  base::Error logout(bool differentAccount);
  base::Error updateAutostartup(bool enable);
  base::Error close();

 private:
  std::unique_ptr<childrpc::Client> client_;
};

// The outcome of one status poll: the error, or the Status record's JSON.
struct statuPayload {
  base::Error Error;
  std::string Status;
};

// The status poller: polls once at once, then after each poll waits 500 ms
// while no poll has succeeded yet and 2 s once one has (chosen before the
// poll, so the wait after the first success is still 500 ms); each outcome
// goes to store. wait(ctx, d) returns false when ctx has ended. Returns when
// ctx ends.
void RunStatusPoller(const base::Context& ctx,
                     const std::function<base::Result<std::string>(const base::Context&)>& poll,
                     const std::function<void(std::shared_ptr<const statuPayload>)>& store,
                     const std::function<bool(const base::Context&, std::chrono::milliseconds)>& wait);

// What the window process is given; the defaults are the program's own.
struct GuiOptions {
  // The link to the main process, made when Run starts. Default: the stream
  // that TakeRPCStream moved off standard input and output.
  std::function<std::unique_ptr<childrpc::Client>()> connect;
  // One status poll: the Status JSON. Default: the daemon's local API.
  std::function<base::Result<std::string>(const base::Context&)> status;
  // Dialogs and opening links. Default: the desktop's.
  desktop::Services* desktop = nullptr;
  // The activation token the window process was started with: the window
  // comes to the front with it once it is on the screen.
  std::string activation_token;
};

class winApplication {
 public:
  ~winApplication();
  winApplication(const winApplication&) = delete;
  winApplication& operator=(const winApplication&) = delete;

  // Runs the window until it closes or the link to the main process fails.
  void Run();

  renderer::WebView& window() { return *window_; }

 private:
  friend std::unique_ptr<winApplication> NewGuiApplication(GuiOptions options);
  explicit winApplication(GuiOptions options);

  void bindAll();
  void startNotificationWatcher();
  void watchNotifications();
  void watchFocus();
  void handleError(const base::Error& err);
  // The link, or an error when Run has not made it yet.
  base::Result<hostApiClient*> host();

  GuiOptions opts_;
  std::unique_ptr<desktop::Services> ownDesktop_;
  std::unique_ptr<renderer::WebView> window_;
  std::string endpoint;
  std::unique_ptr<hostApiClient> hostApi;
  std::atomic<std::shared_ptr<const statuPayload>> status;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::thread notifier_;  // guarded by mu_ until Run joins it
  std::thread focus_, poller_;
};

// Builds the window: size, title, bindings; the page loads when Run starts.
std::unique_ptr<winApplication> NewGuiApplication(GuiOptions options = {});

// Moves the link to the main process off standard input and output onto new
// descriptors (closed on exec), points standard input at /dev/null and
// standard output at standard error, so that processes started later (the
// web engine's helpers, the link opener) can neither read nor write the link.
// Returns the two descriptors (read, write).
base::Result<std::pair<int, int>> TakeRPCStream();

// The "/gui" sub-command.
base::Error startDesktopGUI(const std::vector<std::string>& args);

}  // namespace lm::cmd::larkmesh_gui
