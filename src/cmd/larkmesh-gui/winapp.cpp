// The window process: the window, its link to the main process, the status
// poller and the page's script bridge.
#include "cmd/larkmesh-gui/winapp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "client/larkmesh/larkmesh.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "gui/gui.h"
#include "ipn/ipnstate/ipnstate.h"
#include "types/logger/logger.h"

namespace lm::cmd::larkmesh_gui {

using types::logger::Std;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kFastPoll = 500ms;  // until a poll has succeeded
constexpr std::chrono::milliseconds kSlowPoll = 2s;      // from then on

// Letters, digits and - _ . ~ $ & + = : @ are the bytes DataURL copies as they are; every other
// byte, including space, is percent-encoded.
bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case '=': case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether the page may have the address opened: only web addresses, so that
// the page cannot make the opener run a file or take an option.
bool WebAddress(std::string_view url) {
  // Lower-cases byte by byte through unsigned char, because std::tolower is undefined for negative
  // char values.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string l = lower(url.substr(0, 8));
  return l.starts_with("http://") || l.starts_with("https://");
}

}  // namespace

// Example: "<p>a b" becomes "data:text/html,%3Cp%3Ea%20b". For '<' (0x3C), c >> 4 is 3 and c & 15
// is 12, which gives "3C".
std::string DataURL(std::string_view html) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "data:text/html,";
  // Reserves for the worst case, where every byte becomes three characters.
  out.reserve(out.size() + html.size() * 3);
  for (unsigned char c : html) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- the link ----

base::Error hostApiClient::start() {
  childrpc::Empty in, out;
  return client_->Call("appsvc.Start", in, out);
}

base::Result<std::string> hostApiClient::watchNotifications() {
  // Returns the reply as raw text, without parsing it, so it can be handed to the page unchanged.
  return client_->CallRaw("appsvc.WatchNotifications", "{}");
}

base::Result<GUIControlEvent> hostApiClient::watchGUIControlEvent() {
  childrpc::Empty in;
  GUIControlEvent ev;
  // A failed call comes back as the Result's error; otherwise the decoded event is returned.
  if (auto err = client_->Call("appsvc.WatchGUIControlEvent", in, ev)) return err;
  return ev;
}

base::Error hostApiClient::editPrefs(const ipn::MaskedPrefs& mp) {
  childrpc::Empty out;
  return client_->Call("appsvc.EditPrefs", mp, out);
}

base::Error hostApiClient::startLogin() {
  childrpc::Empty in, out;
  return client_->Call("appsvc.StartLogin", in, out);
}

base::Error hostApiClient::logout(bool differentAccount) {
  childrpc::Empty out;
  return client_->Call("appsvc.Logout", differentAccount, out);
}

base::Error hostApiClient::updateAutostartup(bool enable) {
  childrpc::Empty out;
  return client_->Call("appsvc.UpdateAutostartup", enable, out);
}

base::Error hostApiClient::close() {
  return client_->Close();
}

// ---- the application ----

winApplication::winApplication(GuiOptions options) : opts_(std::move(options)) {
  // With no desktop given, the application owns one in ownDesktop_, and opts_.desktop points into
  // it for the object's whole life.
  if (!opts_.desktop) {
    desktop::DesktopOptions d;
    d.logf = [](std::string_view format, base::Args args) { Std().Printv(format, args); };
    ownDesktop_ = desktop::NewDesktop(std::move(d));
    opts_.desktop = ownDesktop_.get();
  }
  if (!opts_.status) {
    opts_.status = [](const base::Context& ctx) -> base::Result<std::string> {
      auto st = client::larkmesh::Status(ctx);
      if (!st.ok()) return st.error();
      return ipn::ipnstate::Marshal(*st);
    };
  }
  if (!opts_.connect) {
    // If the stream cannot be taken, the client is built on descriptors 0 and 1 as they stand,
    // with false as its third argument.
    opts_.connect = []() -> std::unique_ptr<childrpc::Client> {
      auto fds = TakeRPCStream();
      if (!fds.ok()) return std::make_unique<childrpc::Client>(0, 1, false);
      return std::make_unique<childrpc::Client>(fds->first, fds->second, true);
    };
  }
}

winApplication::~winApplication() {
  // Set first, so that handleError returns at once for any call that fails while the link is being
  // closed.
  stopping_ = true;
  if (hostApi) (void)hostApi->close();
  // Joins only the threads still joinable. Run has already joined poller_ and focus_ and swapped
  // notifier_ out, so after Run this loop has nothing to do.
  for (std::thread* t : {&focus_, &poller_, &notifier_}) {
    if (t->joinable()) t->join();
  }
}

std::unique_ptr<winApplication> NewGuiApplication(GuiOptions options) {
  // The constructor is private and this function is its friend, so std::make_unique, which cannot
  // reach that constructor, is not used here.
  std::unique_ptr<winApplication> app(new winApplication(std::move(options)));

  std::string def = DataURL(gui::AppDesktopIndex());
  bool debug = false;
  // Any non-empty LARKMESH_DEBUG_GUI turns on the window's debug mode; an empty value counts as
  // unset.
  if (const char* v = std::getenv("LARKMESH_DEBUG_GUI"); v && *v) {
    Std().Println("Debugin ............");
    debug = true;
  }
  // A non-empty LARKMESH_DEBUG_GUI_URL replaces the embedded page's data URL as the address Run
  // loads.
  if (const char* v = std::getenv("LARKMESH_DEBUG_GUI_URL"); v && *v) {
    Std().Println("endpoint:", std::string(v));
    app->endpoint = v;
  } else {
    app->endpoint = std::move(def);
  }

  app->window_ = std::make_unique<renderer::WebView>(renderer::Window::Create(debug));
  auto& w = app->window_->kit();
  w.SetSize(620, 640, renderer::HintNone);
  w.SetTitle(lang::Text("Larkmesh mesh network"));
  w.OnWebProcessGone([a = app.get()](std::string reason) {
    // Nothing reaches the page any more: end the window as if it were closed;
    // the tray opens a fresh one.
    Std().Println("webview: web process", reason);
    a->window_->kit().Destroy();
  });
  app->bindAll();
  return app;
}

// hostApi is null until Run calls opts_.connect, so any call made before then gets this error
// instead of a null pointer.
base::Result<hostApiClient*> winApplication::host() {
  if (!hostApi) return base::Error("not connected to the main process");
  return hostApi.get();
}

void winApplication::bindAll() {
  auto& w = window_->kit();
  (void)w.Bind("appStartWatchNotifications", [this] {
    Std().Println("appStartWatchNotifications called");
    startNotificationWatcher();
  });
  (void)w.Bind("appLoadUI", [this] {
    Std().Println("appLoadUI called");
    // The style sheet is queued and so lands after the script has started.
    window_->InjectCSS(gui::AppCss());
    window_->kit().Eval(gui::AppJs());
  });
  (void)w.Bind("appUpdateAutostartup", [this](bool enable) -> base::Error {
    Std().Println("appUpdateAutostartup called");
    auto h = host();
    if (!h.ok()) return h.error();
    return (*h)->updateAutostartup(enable);
  });
  (void)w.Bind("appEditPrefs", [this](const ipn::MaskedPrefs& mp) -> base::Error {
    Std().Println("appEditPrefs called");
    auto h = host();
    if (!h.ok()) return h.error();
    return (*h)->editPrefs(mp);
  });
  (void)w.Bind("appBackendStatus",
               [this]() -> base::Result<std::optional<renderer::RawJSON>> {
                 Std().Println("appBackendStatus called");
                 // Atomic load of the latest snapshot. Before the first poll has been stored, the
                 // page gets an empty optional. After a failed poll it gets that poll's error.
                 // Otherwise the Status text goes out as raw JSON and is not encoded again.
                 std::shared_ptr<const statuPayload> p = status.load();
                 if (!p) return std::optional<renderer::RawJSON>();
                 if (p->Error) return p->Error;
                 return std::optional<renderer::RawJSON>(renderer::RawJSON{p->Status});
               });
  (void)w.Bind("appStartLogin", [this]() -> base::Error {
    Std().Println("appStartLogin called");
    auto h = host();
    if (!h.ok()) return h.error();
    return (*h)->startLogin();
  });
  (void)w.Bind("appLogout", [this](bool differentAccount) -> base::Error {
    Std().Println("appLogout called", differentAccount);
    auto h = host();
    if (!h.ok()) return h.error();
    return (*h)->logout(differentAccount);
  });
  (void)w.Bind("appOpenURL", [this](const std::string& url) {
    Std().Println("appOpenURL called", url);
    // Anything that is not http or https is only logged, and the opener is never called with it.
    if (!WebAddress(url)) {
      Std().Printf("could not open link: %v", base::Errorf("not a web address: %q", url));
      return;
    }
    opts_.desktop->OpenURL(url);
  });
  (void)w.Bind("appLog", [](const std::string& text) { Std().Println("webview log:", text); });
}

void winApplication::startNotificationWatcher() {
  // One watcher serves the page whatever the number of calls: a second one
  // would only race the first for notifications and could reorder them.
  std::lock_guard lock(mu_);
  // joinable stays true after a watcher has ended, so at most one is ever started. Checking
  // stopping_ under mu_ means that once Run has set it and swapped the thread out, no new watcher
  // can appear.
  if (notifier_.joinable() || stopping_) return;
  notifier_ = std::thread([this] { watchNotifications(); });
}

void winApplication::watchNotifications() {
  auto h = host();
  if (!h.ok()) return handleError(h.error());
  // start is called once before the loop. Any failure, here or in a later watch, goes to
  // handleError, which ends the window.
  if (auto err = (*h)->start()) return handleError(err);
  for (;;) {
    auto n = (*h)->watchNotifications();
    if (!n.ok()) return handleError(n.error());
    // Each notification reaches the page in the order it was received, as raw JSON passed to
    // window.notificationCallback.
    window_->CallJs("window.notificationCallback", renderer::RawJSON{std::move(*n)});
  }
}

void winApplication::watchFocus() {
  auto h = host();
  // Without a link there is nothing to watch; the thread simply ends, and the window stays open.
  if (!h.ok()) return;
  for (;;) {
    auto ev = (*h)->watchGUIControlEvent();
    if (!ev.ok()) {
      // Once stopping_ is set, the failure is expected because the link was closed, so it is not
      // logged.
      if (!stopping_) Std().Println("watchGUIControlEvent error:", ev.error());
      return;
    }
    // A missing Focus counts as false; a missing token is passed as an empty string.
    if (ev->Focus.value_or(false)) {
      renderer::SetFocus(window_->kit(), ev->ActivationToken.value_or(""));
    }
  }
}

void RunStatusPoller(const base::Context& ctx,
                     const std::function<base::Result<std::string>(const base::Context&)>& poll,
                     const std::function<void(std::shared_ptr<const statuPayload>)>& store,
                     const std::function<bool(const base::Context&, std::chrono::milliseconds)>& wait) {
  bool succeeded = false;
  for (;;) {
    // Chosen before the poll: the first wait after the first success is short.
    std::chrono::milliseconds interval = succeeded ? kSlowPoll : kFastPoll;
    auto st = poll(ctx);
    // If ctx ended during the poll, its result is dropped, so a cancelled poll never replaces the
    // last stored status.
    if (ctx.Err()) return;
    // A new payload is made on every round. A reader still holding an older shared_ptr keeps its
    // own snapshot intact.
    auto p = std::make_shared<statuPayload>();
    if (st.ok()) {
      p->Status = std::move(*st);
      succeeded = true;
    } else {
      p->Error = st.error();
    }
    store(std::move(p));
    if (!wait(ctx, interval)) return;
  }
}

void winApplication::handleError(const base::Error& err) {
  if (stopping_) return;  // the window is closing anyway
  // Errors are compared by their text. Only end-of-stream shows a dialog with the error; any other
  // error closes the window without one.
  if (err.Text() == base::ErrEOF.Text()) {
    desktop::Dialog d;
    d.title = "Error";
    d.text = err.Text();
    d.buttons = {"OK"};
    d.default_button = "OK";
    (void)opts_.desktop->ShowDialog(d);
  }
  // Ends Run, and with it the process (status 0).
  auto& kit = window_->kit();
  // Destroy is handed to Dispatch rather than called here, because handleError runs on a watcher
  // thread.
  kit.Dispatch([&kit] { kit.Destroy(); });
  kit.Terminate();
}

void winApplication::Run() {
  auto& kit = window_->kit();
  // The page starts loading before the link exists; a bound function called before the next line
  // finishes gets host()'s error.
  kit.Navigate(endpoint);
  // The link is made here, before any watcher thread starts, so the watchers always find hostApi
  // set.
  hostApi = std::make_unique<hostApiClient>(opts_.connect());
  renderer::FocusWhenMapped(kit, opts_.activation_token);
  focus_ = std::thread([this] { watchFocus(); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // ctx is copied into the thread, which keeps it valid after this scope ends.
  poller_ = std::thread([this, ctx = ctx] {
    RunStatusPoller(
        ctx, opts_.status, [this](std::shared_ptr<const statuPayload> p) { status.store(std::move(p)); },
        [](const base::Context& c, std::chrono::milliseconds d) { return !base::Sleep(c, d); });
  });

  // Blocks until the window is destroyed or Terminate is called.
  kit.Run();

  // Order matters here. stopping_ silences handleError and the focus log, cancel ends the poller's
  // wait, and closing the link ends the pending watch calls, all before the joins below.
  stopping_ = true;
  cancel();
  (void)hostApi->close();
  poller_.join();
  focus_.join();
  std::thread notifier;
  {
    std::lock_guard lock(mu_);
    // The thread is taken out under mu_, so a concurrent startNotificationWatcher cannot assign
    // notifier_ while it is being moved.
    notifier.swap(notifier_);
  }
  if (notifier.joinable()) notifier.join();
}

// ---- the sub-command ----

base::Result<std::pair<int, int>> TakeRPCStream() {
  // F_DUPFD_CLOEXEC with a minimum of 3 always gives a descriptor above 2, so the dup2 calls over
  // 0 and 1 below cannot overwrite the copies.
  int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return base::Error::FromErrno(errno, "dup", "/dev/stdin");
  int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    // errno is saved before close, which may change it.
    int e = errno;
    ::close(in);
    return base::Error::FromErrno(e, "dup", "/dev/stdout");
  }
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // If /dev/null cannot be opened, descriptor 0 keeps referring to the link's read end.
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  ::dup2(2, 1);
  return std::pair{in, out};
}

base::Error startDesktopGUI(const std::vector<std::string>&) {
  // Logging goes to descriptor 2 because descriptor 1 is still the link at this point, and log
  // text there would corrupt the stream.
  Std().SetOutput(types::logger::FdWriter(2));
  // Before anything can start a process: the link leaves descriptors 0 and 1,
  // and the activation token the environment (and the user interface,
  // which would take it for itself).
  std::string activationToken = TakeActivationToken();
  auto fds = TakeRPCStream();
  if (!fds.ok()) return fds.error();
  // The web process then needs about 57 MB less, and nothing shown changes.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // No client owns the two descriptors yet, so they are closed by hand on this failure.
  if (auto err = desktop::InitUI()) {
    ::close(fds->first);
    ::close(fds->second);
    return err;
  }
  GuiOptions opts;
  // The descriptors are captured by value; Run calls connect once, and the client takes them.
  opts.connect = [fds = *fds] { return std::make_unique<childrpc::Client>(fds.first, fds.second, true); };
  opts.activation_token = std::move(activationToken);
  auto app = NewGuiApplication(std::move(opts));
  app->Run();
  // An empty error: the window closed normally.
  return base::Error();
}

}  // namespace lm::cmd::larkmesh_gui
