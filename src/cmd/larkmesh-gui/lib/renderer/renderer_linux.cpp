// The window kit on GTK 3 and WebKitGTK 4.1.
#include <sys/random.h>

#include <deque>
#include <map>
#include <mutex>

#include "cmd/larkmesh-gui/lib/renderer/internal.h"
#include "cmd/larkmesh-gui/lib/renderer/renderer.h"
#include "desktop/desktop.h"

// Last: Xlib's macros (Bool, Status, ...) would clash with names above.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace lm::cmd::larkmesh_gui::renderer {
namespace {

// The name under which pages post calls to the native side.
constexpr const char* kHandler = "lmrpc";

// Run at the start of every document of the main frame, before the page's
// own scripts, with the page's address and secret filled in: in the page
// itself (and nowhere else) the promise table, the page's token and the call
// function the bound names use. The secret stays inside this closure; the
// functions it posts with are the ones found before any script of the page
// ran.
constexpr std::string_view kBindingBase = R"JS((function (home, secret) {
  if (window.__lmCall || window.top !== window || location.href.split('#')[0] !== home) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.lmrpc;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var encode = JSON.stringify;
  var rpc = {};
  var next = 1;
  var page = String(Math.random()).slice(2) + '-' + Date.now();
  Object.defineProperty(window, '_rpc', { value: rpc });
  Object.defineProperty(window, '__lmPage', { value: page });
  Object.defineProperty(window, '__lmCall', {
    value: function (method, params) {
      var id = next++;
      var promise = new Promise(function (resolve, reject) {
        rpc[id] = { resolve: resolve, reject: reject };
      });
      post(encode({ id: id, method: method, params: params, page: page, secret: secret }));
      return promise;
    }
  });
})(%s, %s);)JS";

// Run at the start of every document of every frame after kBindingBase: where
// that did not define the call function (a sub-frame, another document), the
// bound names reject.
constexpr std::string_view kBindingRefused = R"JS((function () {
  if (window.__lmCall) return;
  Object.defineProperty(window, '__lmCall', {
    value: function () { return Promise.reject('not allowed'); }
  });
})();)JS";

// The address without its fragment.
std::string_view Document(std::string_view url) {
  return url.substr(0, url.find('#'));
}

// The address as the engine writes it (scheme and host in lower case, the
// default port left out, "/" for an empty path of a web address), for
// comparing an address given by hand with one the engine reports.
std::string Normalized(std::string_view url) {
  std::string u(Document(url));
  GUri* parsed = g_uri_parse(
      u.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
      nullptr);
  if (!parsed) return u;
  char* text = g_uri_to_string(parsed);
  std::string out = text ? text : u;
  g_free(text);
  g_uri_unref(parsed);
  return out;
}

// A fresh secret: 128 random bits in hex.
std::string NewSecret() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The engine's context menu entries by name; those marked editing are kept
// without the developer tools: editing and copying, nothing that loads, opens
// or saves anything.
struct MenuEntry {
  WebKitContextMenuAction action;
  const char* name;
  bool editing;
};
constexpr MenuEntry kMenuEntries[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "Open Link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "Open Link in New Window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "Download Linked File", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Copy Link Address", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, "Open Image in New Window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, "Save Image As", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, "Open Frame in New Window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "Back", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "Forward", false},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, "Stop", false},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "Reload", false},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "Inspect Element", false},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut", true},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "Paste as Plain Text", true},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Delete", true},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Select All", true},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "Input Methods", true},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "Unicode", true},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "Emoji", true},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "Spelling Guess", true},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "No Guesses Found", true},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "Ignore Spelling", true},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "Learn Spelling", true},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "Ignore Grammar", true},
};

const MenuEntry* FindEntry(WebKitContextMenuItem* item) {
  WebKitContextMenuAction a = webkit_context_menu_item_get_stock_action(item);
  for (const auto& e : kMenuEntries) {
    if (e.action == a) return &e;
  }
  return nullptr;
}

bool EditingEntry(WebKitContextMenuItem* item) {
  const MenuEntry* e = FindEntry(item);
  return e && e->editing;
}

// A name for the log line of a context menu: "-" for a separator.
std::string EntryName(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return "-";
  if (const MenuEntry* e = FindEntry(item)) return e->name;
  return base::Sprintf("entry %d",
                       static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
}

// Calls queued for the main thread, shared with the idle source that drains
// them, so that a source still pending when the window goes finds the queue
// closed instead of a freed window.
struct DispatchQueue {
  std::mutex mu;
  std::deque<std::function<void()>> fns;  // guarded by mu
  bool scheduled = false;                 // guarded by mu: a drain is pending
  bool closed = false;                    // guarded by mu
};

gboolean Drain(gpointer data) {
  auto q = *static_cast<std::shared_ptr<DispatchQueue>*>(data);
  std::deque<std::function<void()>> fns;
  {
    std::lock_guard lock(q->mu);
    q->scheduled = false;
    if (q->closed) return G_SOURCE_REMOVE;
    fns.swap(q->fns);
  }
  for (auto& fn : fns) {
    {
      std::lock_guard lock(q->mu);
      if (q->closed) break;
    }
    fn();
  }
  return G_SOURCE_REMOVE;
}

void FreeQueueRef(gpointer data) {
  delete static_cast<std::shared_ptr<DispatchQueue>*>(data);
}

class GtkKit final : public Window {
 public:
  explicit GtkKit(bool debug)
      : queue_(std::make_shared<DispatchQueue>()), debug_(debug), secret_(NewSecret()) {
    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, "script-message-received::lmrpc", G_CALLBACK(OnMessage), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kHandler);
    AddScripts();

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, debug);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
    // Nothing dropped on the view is taken: the engine would load a dropped
    // link or file in place of the page.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
    gtk_widget_show(GTK_WIDGET(view_));
    // Shown once the loop runs, with the title and size set by then.
    Dispatch([this] {
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
    });
  }

  ~GtkKit() override {
    CloseQueue();
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
      g_object_unref(window_);
    }
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_object_unref(ucm_);
  }

  void SetTitle(std::string_view title) override {
    if (window_) gtk_window_set_title(window_, std::string(title).c_str());
  }

  void SetSize(int width, int height, Hint hint) override {
    if (!window_) return;
    GdkGeometry g{};
    switch (hint) {
      case HintMin:
        g.min_width = width;
        g.min_height = height;
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
        return;
      case HintMax:
        g.max_width = width;
        g.max_height = height;
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MAX_SIZE);
        return;
      case HintFixed:
        gtk_window_set_resizable(window_, FALSE);
        gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
        return;
      case HintNone:
      default:
        gtk_window_set_resizable(window_, TRUE);
        gtk_window_resize(window_, width, height);
        Center(width, height);
        return;
    }
  }

  void Navigate(std::string_view url) override {
    if (!view_) return;
    loading_ = true;  // scripts evaluated from now on are meant for the new page
    home_ = url;
    homeAdopted_ = false;
    secret_ = NewSecret();
    AddScripts();
    webkit_web_view_load_uri(view_, home_.c_str());
  }

  base::Error BindRaw(std::string name, RawBinding fn) override {
    if (!fn) return base::Error("only functions can be bound");
    auto quoted = ScriptJSON(name);
    if (!quoted.ok()) return quoted.error();
    names_.push_back(*quoted);
    AddScripts();
    bindings_[std::move(name)] = std::move(fn);
    return base::Error();
  }

  void Eval(std::string_view js) override {
    if (!view_) return;
    if (loading_) {
      pending_.emplace_back(js);
      return;
    }
    if (!pageShown_) return;  // another document holds the main frame
    webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) return;
    queue_->fns.push_back(std::move(fn));
    if (queue_->scheduled) return;
    queue_->scheduled = true;
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, Drain, new std::shared_ptr<DispatchQueue>(queue_),
                    FreeQueueRef);
  }

  void Run() override {
    if (!window_) return;
    desktop::RunUILoop();
  }

  void Terminate() override { desktop::QuitUILoop(); }

  void Destroy() override {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  GtkWindow* NativeWindow() override { return window_; }

  void OnWebProcessGone(std::function<void(std::string)> fn) override { gone_ = std::move(fn); }
  void OnNewWindow(std::function<void(std::string)> fn) override { newWindow_ = std::move(fn); }
  void OnPageLoaded(std::function<void()> fn) override { pageLoaded_ = std::move(fn); }
  void OnLog(std::function<void(std::string)> fn) override { log_ = std::move(fn); }

 private:
  void Log(std::string line) {
    if (log_) log_(std::move(line));
  }

  // The scripts of every later document: the base with the page's address
  // and secret (top frame only), the refusal for everywhere else, the names.
  void AddScripts() {
    webkit_user_content_manager_remove_all_scripts(ucm_);
    auto home = ScriptJSON(std::string(Document(home_)));
    auto secret = ScriptJSON(secret_);
    if (home.ok() && secret.ok()) {
      AddScript(base::Sprintf(std::string(kBindingBase), *home, *secret),
                WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    }
    AddScript(kBindingRefused, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    for (const auto& quoted : names_) {
      AddScript(base::Sprintf("(function(){var n=%s;window[n]=function(){return "
                              "window.__lmCall(n,Array.prototype.slice.call(arguments));};})();",
                              quoted),
                WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    }
  }

  void AddScript(std::string_view source, WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* s =
        webkit_user_script_new(std::string(source).c_str(), frames,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  // Whether url is the page (a fragment of it included). The first load of
  // an address given to Navigate is matched loosely, and the engine's form of
  // the address is the page's from then on.
  bool IsHome(std::string_view url) {
    if (Document(url) == Document(home_)) {
      homeAdopted_ = true;
      return true;
    }
    if (homeAdopted_ || home_.empty() || Normalized(url) != Normalized(home_)) return false;
    home_ = std::string(Document(url));
    homeAdopted_ = true;
    AddScripts();
    return true;
  }

  void Center(int width, int height) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
      return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(window_, area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
  }

  void CloseQueue() {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    queue_->fns.clear();
  }

  void FlushPending() {
    loading_ = false;
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& js : pending) Eval(js);
  }

  // A message without the page's secret: logged (the first few of each page)
  // and dropped.
  void Refuse(std::string_view method) {
    if (refused_++ >= kRefusalsLogged) return;
    auto name = ScriptJSON(std::string(method.substr(0, 64)));
    Log(base::Sprintf("refused a message for %s from a document other than the page%s",
                      name.ok() ? *name : std::string("\"\""),
                      refused_ == kRefusalsLogged ? " (further ones are not logged)" : ""));
  }

  // One call from the page:
  // {"id":n,"method":name,"params":[...],"page":token,"secret":secret}.
  void HandleCall(std::string_view message) {
    auto [call, outcome] = internal::DecodeCall(
        message, pageShown_ ? std::string_view(secret_) : std::string_view(),
        [&](const internal::CallMessage& c, base::JsonDecoder& d, base::JsonArray params,
            size_t count) -> std::optional<CallOutcome> {
          auto it = bindings_.find(c.method);
          if (it == bindings_.end()) return std::nullopt;  // not bound: the promise never settles
          return it->second(d, params, count);
        });
    if (!call.fromPage) return Refuse(call.method);
    if (!outcome) return;
    auto token = ScriptJSON(call.page);
    if (!token.ok()) return;
    Eval(
        base::Sprintf("(function(){var r=window._rpc;if(window.__lmPage!==%s||!r||!r[%d])return;"
                      "var p=r[%d];delete r[%d];p.%s(%s);})();",
                      *token, call.id, call.id, call.id, outcome->rejected ? "reject" : "resolve",
                      outcome->json));
  }

  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(v)) return;
    char* text = jsc_value_to_string(v);
    static_cast<GtkKit*>(self)->HandleCall(text ? text : "");
    g_free(text);
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
      k->loading_ = true;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      k->pageShown_ = uri && Document(uri) == Document(k->home_);
      if (!k->pageShown_) {
        k->Log(base::Sprintf("the window shows %q, not its page", uri ? uri : ""));
      }
      k->refused_ = 0;
      if (k->loading_) k->FlushPending();
      if (k->pageShown_ && k->pageLoaded_) k->pageLoaded_();
    } else if (event == WEBKIT_LOAD_FINISHED) {
      if (k->loading_) k->FlushPending();
    }
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    // Pasting into the page from script; no other document gets it.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
      if (k->pageShown_) {
        webkit_permission_request_allow(request);
      } else {
        webkit_permission_request_deny(request);
      }
      return TRUE;
    }
    return FALSE;
  }

  // Navigations: the page's address alone (also in sub-frames), never by a
  // history step or a form; no downloads; new windows go to newWindow_.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(a);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        WebKitNavigationType how = webkit_navigation_action_get_navigation_type(a);
        bool allowed = uri && how != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
                       how != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
                       how != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED && k->IsHome(uri);
        if (allowed) {
          webkit_policy_decision_use(decision);
        } else {
          k->Log(base::Sprintf("refused navigation to %q", uri ? uri : ""));
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        k->NewWindow(a);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(r)) {
          webkit_policy_decision_use(decision);
        } else {
          WebKitURIRequest* req = webkit_response_policy_decision_get_request(r);
          k->Log(
              base::Sprintf("refused download of %q", req ? webkit_uri_request_get_uri(req) : ""));
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  }

  void NewWindow(WebKitNavigationAction* a) {
    WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    Log(base::Sprintf("new window for %q not opened", uri ? uri : ""));
    if (newWindow_ && uri) newWindow_(uri);
  }

  // window.open and the like, where no policy decision came first.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* a, gpointer self) {
    static_cast<GtkKit*>(self)->NewWindow(a);
    return nullptr;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    std::string kept, removed;
    auto note = [](std::string& list, WebKitContextMenuItem* item) {
      list += (list.empty() ? "" : ", ") + EntryName(item);
    };
    // Walked from the end: removing an entry leaves those before it in place.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      items.push_back(static_cast<WebKitContextMenuItem*>(l->data));
    }
    bool lastKept = false;  // whether an entry after this one stays (for separators)
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      WebKitContextMenuItem* item = *it;
      bool keep = k->debug_ ||
                  (webkit_context_menu_item_is_separator(item) ? lastKept : EditingEntry(item));
      if (keep) {
        lastKept = !webkit_context_menu_item_is_separator(item);
      } else {
        if (!webkit_context_menu_item_is_separator(item)) note(removed, item);
        webkit_context_menu_remove(menu, item);
      }
    }
    // A separator left first goes too.
    GList* first = webkit_context_menu_get_items(menu);
    if (first &&
        webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(first->data))) {
      webkit_context_menu_remove(menu, static_cast<WebKitContextMenuItem*>(first->data));
    }
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      note(kept, static_cast<WebKitContextMenuItem*>(l->data));
    }
    k->Log(base::Sprintf("context menu: [%s], left out: [%s]", kept, removed));
    // An empty menu is not shown.
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    if (k->gone_) k->gone_(why);
  }

  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    k->CloseQueue();
    k->view_ = nullptr;
    if (k->window_) {
      g_object_unref(k->window_);
      k->window_ = nullptr;
    }
    // The last window is gone: the loop ends with it.
    desktop::QuitUILoop();
  }

  std::shared_ptr<DispatchQueue> queue_;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::map<std::string, RawBinding, std::less<>> bindings_;
  std::vector<std::string> names_;  // the bound names, as JSON strings
  bool loading_ = false;
  std::vector<std::string> pending_;  // scripts waiting for the page being loaded
  const bool debug_;
  std::string home_;          // the page's address
  bool homeAdopted_ = false;  // home_ is the engine's form of it
  bool pageShown_ = false;    // the main frame's document is the page
  std::string secret_;        // of the page's binding script
  static constexpr int kRefusalsLogged = 10;
  int refused_ = 0;  // messages refused since the last document
  std::function<void(std::string)> gone_;
  std::function<void(std::string)> newWindow_;
  std::function<void()> pageLoaded_;
  std::function<void(std::string)> log_;
};

}  // namespace

std::unique_ptr<Window> Window::Create(bool debug) {
  return std::make_unique<GtkKit>(debug);
}

void SetFocus(Window& w, std::string_view activationToken) {
  if (!desktop::OnUIThread()) {
    w.Dispatch([&w, token = std::string(activationToken)] { SetFocus(w, token); });
    return;
  }
  GtkWindow* win = w.NativeWindow();
  if (!win) return;
  gtk_widget_show(GTK_WIDGET(win));
  gtk_window_deiconify(win);
  if (!activationToken.empty()) {
    gtk_window_set_startup_id(win, std::string(activationToken).c_str());
  }
  GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(win));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  if (gdkwin && GDK_IS_X11_DISPLAY(display)) {
    // Asked as a pager would (source 2), the window manager activates the
    // window whichever application has the focus now.
    Display* xd = GDK_DISPLAY_XDISPLAY(display);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.serial = 0;
    ev.xclient.send_event = True;
    ev.xclient.window = GDK_WINDOW_XID(gdkwin);
    ev.xclient.message_type = XInternAtom(xd, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = static_cast<long>(gdk_x11_get_server_time(gdkwin));
    ev.xclient.data.l[2] = 0;
    XSendEvent(xd, DefaultRootWindow(xd), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XFlush(xd);
    return;
  }
  if (activationToken.empty() && !gtk_window_is_active(win)) {
    // No permission to take the focus: the desktop tells the user the
    // window wants attention instead; the hint goes once it has the focus.
    gtk_window_set_urgency_hint(win, TRUE);
    if (!g_object_get_data(G_OBJECT(win), "lm-urgency-watch")) {
      g_object_set_data(G_OBJECT(win), "lm-urgency-watch", GINT_TO_POINTER(1));
      g_signal_connect(win, "focus-in-event",
                       G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
                         return FALSE;
                       }),
                       nullptr);
    }
  }
  // With a startup id set, GTK activates the window with it (xdg-activation).
  gtk_window_present(win);
}

void FocusWhenMapped(Window& w, std::string activationToken) {
  if (!desktop::OnUIThread()) {
    w.Dispatch([&w, token = std::move(activationToken)] { FocusWhenMapped(w, token); });
    return;
  }
  GtkWindow* win = w.NativeWindow();
  if (!win) return;
  if (gtk_widget_get_mapped(GTK_WIDGET(win))) return SetFocus(w, activationToken);
  struct Pending {
    Window* w;
    std::string token;
    gulong handler = 0;
  };
  auto* p = new Pending{&w, std::move(activationToken)};
  p->handler = g_signal_connect_data(
      win, "map-event",
      G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        Window* w = p->w;
        std::string token = std::move(p->token);
        g_signal_handler_disconnect(widget, p->handler);  // frees p
        SetFocus(*w, token);
        return FALSE;
      }),
      p, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags(0));
}

}  // namespace lm::cmd::larkmesh_gui::renderer

