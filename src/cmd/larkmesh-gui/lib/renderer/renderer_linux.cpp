// The window kit on GTK 3 and WebKitGTK 4.1.
#include <deque>
#include <map>
#include <mutex>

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
// own scripts: the promise table, the page's token and the call function the
// bound names use.
constexpr std::string_view kBindingBase = R"JS((function () {
  if (window.__lmCall) return;
  var post = window.webkit.messageHandlers.lmrpc;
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
      post.postMessage(JSON.stringify({ id: id, method: method, params: params, page: page }));
      return promise;
    }
  });
})();)JS";

// Calls queued for the main thread, shared with the idle source that drains
// them, so that a source still pending when the window goes finds the queue
// closed instead of a freed window.
struct DispatchQueue {
  std::mutex mu;
  std::deque<std::function<void()>> fns;  // guarded by mu
  bool scheduled = false;                 // guarded by mu: a drain is pending
  bool closed = false;                    // guarded by mu
};

// The shared_ptr is copied so the queue outlives this drain even if a queued function destroys the
// kit. scheduled is cleared before the swap, so functions dispatched while these run get a fresh
// drain.
gboolean Drain(gpointer data) {
  auto q = *static_cast<std::shared_ptr<DispatchQueue>*>(data);
  std::deque<std::function<void()>> fns;
  {
    std::lock_guard lock(q->mu);
    q->scheduled = false;
    if (q->closed) return G_SOURCE_REMOVE;
    fns.swap(q->fns);
  }
  // The lock is released around each fn, so fn may call Dispatch without deadlocking. closed is
  // checked before each one: once an earlier function has destroyed the window, the rest are
  // dropped.
  for (auto& fn : fns) {
    {
      std::lock_guard lock(q->mu);
      if (q->closed) break;
    }
    fn();
  }
  return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source, which deletes the heap reference Dispatch allocated for it.
void FreeQueueRef(gpointer data) {
  delete static_cast<std::shared_ptr<DispatchQueue>*>(data);
}

// The only Window implementation. The user content manager carries the page's messages to
// HandleCall, Eval holds scripts back while a page loads, and the queue hands work from any thread
// to the GTK loop.
class GtkKit final : public Window {
 public:
  // The message handler and the base script are registered on ucm_ before the view is created with
  // it. The signal's detail "lmrpc" must match kHandler.
  explicit GtkKit(bool debug) : queue_(std::make_shared<DispatchQueue>()) {
    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, "script-message-received::lmrpc", G_CALLBACK(OnMessage), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kHandler);
    AddScript(kBindingBase);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, debug);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // Takes ownership of the floating reference, so window_ stays valid until OnDestroy or the
    // destructor unrefs it.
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

  // The queue is closed first so pending drains skip their work. Handlers are disconnected before
  // the destroy, so OnDestroy does not run on a half-destroyed object and does not quit the loop.
  // window_ is already null if OnDestroy ran.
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

  // HintMin and HintMax only set geometry limits without resizing; HintFixed sets a size request
  // on a non-resizable window; HintNone resizes and then centers.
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
    // From here on, Eval queues scripts in pending_ until the new page commits.
    loading_ = true;  // scripts evaluated from now on are meant for the new page
    webkit_web_view_load_uri(view_, std::string(url).c_str());
  }

  // The name is JSON-quoted into the script, so any name becomes a string literal. Only documents
  // loaded later get it. Binding the same name again replaces the native function that answers
  // calls.
  base::Error BindRaw(std::string name, RawBinding fn) override {
    if (!fn) return base::Error("only functions can be bound");
    auto quoted = ScriptJSON(name);
    if (!quoted.ok()) return quoted.error();
    AddScript(base::Sprintf(
        "(function(){var n=%s;window[n]=function(){return "
        "window.__lmCall(n,Array.prototype.slice.call(arguments));};})();",
        *quoted));
    bindings_[std::move(name)] = std::move(fn);
    return base::Error();
  }

  // Scripts held while loading run in order from FlushPending once the new page commits.
  void Eval(std::string_view js) override {
    if (!view_) return;
    if (loading_) {
      pending_.emplace_back(js);
      return;
    }
    webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Only the first push after a drain schedules an idle source; later pushes join it. Each source
  // owns its own heap shared_ptr, which FreeQueueRef deletes.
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
    // After the window is destroyed there is no loop to run, so Run returns at once.
    if (!window_) return;
    desktop::RunUILoop();
  }

  void Terminate() override { desktop::QuitUILoop(); }

  void Destroy() override {
    // The "destroy" signal runs OnDestroy, which clears view_ and window_ and quits the loop.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  GtkWindow* NativeWindow() override { return window_; }

  void OnWebProcessGone(std::function<void(std::string)> fn) override { gone_ = std::move(fn); }

 private:
  void AddScript(std::string_view source) {
    WebKitUserScript* s = webkit_user_script_new(
        std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  // Centers within the work area of the primary monitor, or failing that the first monitor.
  // Example: area x=0, width 1920 and a window 800 wide give x = 0 + (1920 - 800) / 2 = 560. With
  // no monitor, GTK's own centering is used.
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
    // Queued functions and their captures are released now, not at the next drain.
    queue_->fns.clear();
  }

  void FlushPending() {
    // loading_ is cleared first so the Eval calls below run the scripts instead of queuing them
    // again.
    loading_ = false;
    auto pending = std::move(pending_);
    // Leaves pending_ empty after the move.
    pending_.clear();
    for (const auto& js : pending) Eval(js);
  }

  // One call from the page: {"id":n,"method":name,"params":[...],"page":token}.
  void HandleCall(std::string_view message) {
    uint64_t id = 0;
    std::string method, page;
    CallOutcome outcome;
    bool answered = false;
    base::JsonParser parser;
    (void)parser.Decode(message, [&](base::JsonDecoder& d, base::JsonValue root) {
      if (!root.IsObject()) return;
      base::JsonValue params;
      bool have_params = false, have_id = false;
      for (auto m : d.Members(root)) {
        std::string_view text;
        if (m.key == "id") {
          have_id = m.value.GetUint64(id);
        } else if (m.key == "method" && m.value.IsString() && d.GetString(m.value, text)) {
          method = text;
        } else if (m.key == "page" && m.value.IsString() && d.GetString(m.value, text)) {
          page = text;
        } else if (m.key == "params" && m.value.IsArray()) {
          params = m.value;
          have_params = true;
        }
      }
      if (!have_id || !have_params) return;
      auto it = bindings_.find(method);
      if (it == bindings_.end()) return;  // not bound: the promise never settles
      base::JsonArray args = d.Elements(params);
      size_t count = 0;
      for (auto a : args) {
        (void)a;
        count++;
      }
      outcome = it->second(d, args, count);
      answered = true;
    });
    // No reply without a bound function, so the page's promise stays pending.
    if (!answered) return;
    // The page token came from the message, so it is JSON-quoted before being placed in script.
    auto token = ScriptJSON(page);
    if (!token.ok()) return;
    // The reply checks the page token, so a reply for a replaced page does nothing. It also
    // deletes the table entry before settling, so each promise settles at most once.
    Eval(base::Sprintf(
        "(function(){var r=window._rpc;if(window.__lmPage!==%s||!r||!r[%d])return;"
        "var p=r[%d];delete r[%d];p.%s(%s);})();",
        *token, id, id, id, outcome.rejected ? "reject" : "resolve", outcome.json));
  }

  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    // Only string messages are handled. The copied text is released with g_free.
    if (!jsc_value_is_string(v)) return;
    char* text = jsc_value_to_string(v);
    static_cast<GtkKit*>(self)->HandleCall(text ? text : "");
    g_free(text);
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    // Any load start counts, including links and reloads, not only Navigate.
    if (event == WEBKIT_LOAD_STARTED) {
      k->loading_ = true;
    } else if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
      // Flushes at commit, when the new document exists, or at finish if commit was missed.
      // loading_ is then false, so the later event does not flush again.
      if (k->loading_) k->FlushPending();
    }
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Pasting into the page from script.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
      // Returning TRUE marks the request as handled; others are left to WebKit's default handling.
      webkit_permission_request_allow(request);
      return TRUE;
    }
    return FALSE;
  }

  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // reason is mapped to a short phrase: crashed, exceeded its memory limit, or was ended for any
    // other reason.
    if (k->gone_) k->gone_(why);
  }

  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* k = static_cast<GtkKit*>(self);
    k->CloseQueue();
    // The view is destroyed with the window it belongs to. Clearing these pointers turns later
    // Eval, Navigate and SetSize calls into no-ops.
    k->view_ = nullptr;
    if (k->window_) {
      // Drops the reference taken by g_object_ref_sink in the constructor.
      g_object_unref(k->window_);
      k->window_ = nullptr;
    }
    // The last window is gone: the loop ends with it.
    desktop::QuitUILoop();
  }

  std::shared_ptr<DispatchQueue> queue_;
  // Owned reference, released in the destructor.
  WebKitUserContentManager* ucm_ = nullptr;
  // Not separately referenced; it lives as long as the window holding it.
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  // The transparent comparator lets lookups use any string-like key.
  std::map<std::string, RawBinding, std::less<>> bindings_;
  bool loading_ = false;
  std::vector<std::string> pending_;  // scripts waiting for the page being loaded
  std::function<void(std::string)> gone_;
};

}  // namespace

std::unique_ptr<Window> Window::Create(bool debug) {
  return std::make_unique<GtkKit>(debug);
}

void SetFocus(Window& w, std::string_view activationToken) {
  // Off the main thread, the call re-queues itself with a copy of the token. w is captured by
  // reference, and Dispatch drops the work once the window is gone.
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
  // On X11 the request goes to the root window and the function returns before gtk_window_present.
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
    // Server time as the request's timestamp, so the window manager does not treat it as stale.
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
    // The object data marks that the focus handler is already connected, so repeated calls connect
    // it only once per window.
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
  // Already mapped: focus now, because "map-event" will not fire again.
  if (gtk_widget_get_mapped(GTK_WIDGET(win))) return SetFocus(w, activationToken);
  struct Pending {
    Window* w;
    std::string token;
    gulong handler = 0;
  };
  // Owned by the signal closure. Disconnecting runs its destroy notify, so the handler copies w
  // and token out before disconnecting.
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

