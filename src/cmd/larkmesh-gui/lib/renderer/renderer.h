// The window kit: one top-level GtkWindow holding a WebKitGTK web view, the
// GTK main loop, script evaluation, and native functions bound as global
// script functions that return promises. WebView wraps a kit window with
// InjectCSS and CallJs; SetFocus brings it to the front.
//
// Threads: the kit is created, run and destroyed on the process's main thread
// (the user interface thread of desktop/desktop.h). SetTitle, SetSize,
// Navigate, Bind, Eval, Destroy and Window are for that thread only. Dispatch,
// Terminate, WebView::InjectCSS, WebView::CallJs and SetFocus may be called
// from any thread: they queue work for the main thread and never wait for it.
// Bound functions run on the main thread, one at a time.
//
// Binding protocol. Bind(name, fn) adds a script that runs at the start of
// every later document of the main frame and defines window[name]: a function
// taking any arguments that returns a promise and posts
//   {"id": <n, from 1 per page>, "method": name, "params": [<arguments>]}
// to the native side, the promise waiting in window._rpc[n]. Natively each
// element of "params" is decoded into fn's parameter of the same position with
// the JSON decoder of base/json_read.h (unknown members of a record are
// skipped, a value of the wrong kind fails with the decoder's message); a count
// unlike fn's parameter count fails with "function arguments mismatch". A
// method that is not bound is ignored (its promise never settles). fn's result
// decides the outcome:
//   void                        resolved with null
//   base::Error                 rejected with its text when set, else null
//   base::Result<T>             rejected with the error's text, else T's JSON
//   std::pair<T, base::Error>   the same: a value and an error
//   any other T                 resolved with T's JSON
// Texts of rejections travel as JSON strings. Outcomes are delivered by
// evaluating window._rpc[n].resolve(json) or .reject(json) on the main
// thread; a reply meant for a page that has since been replaced is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"

typedef struct _GtkWindow GtkWindow;

namespace lm::cmd::larkmesh_gui::renderer {

// Size hints of SetSize.
enum Hint : int {
  HintNone = 0,   // a normal resizable window, centered
  HintMin = 1,    // the size is a minimum
  HintMax = 2,    // the size is a maximum
  HintFixed = 3,  // the size cannot be changed
};

// The outcome of one bound call: resolved with json, or rejected with it.
struct CallOutcome {
  bool rejected = false;
  std::string json;
};

// A bound function in its untyped form: the decoder and the "params" array of
// one call, the number of its elements.
using RawBinding =
    std::function<CallOutcome(base::JsonDecoder& d, base::JsonArray params, size_t count)>;

inline constexpr std::string_view kArgumentsMismatch = "function arguments mismatch";

class Window {
 public:
  // Opens a new top-level window holding a web view and shows it. debug
  // enables the page's developer tools. Script may use the clipboard and
  // paste; the page may go full screen. Closing the window stops Run. GTK
  // must have been started on this thread (desktop::InitUI).
  static std::unique_ptr<Window> Create(bool debug);
  virtual ~Window() = default;

  virtual void SetTitle(std::string_view title) = 0;
  // hint HintNone: title bar, close, minimize and resize controls, the size
  // width x height, centered on the screen.
  virtual void SetSize(int width, int height, Hint hint) = 0;
  // Loads the address (data: addresses with a percent-encoded document too).
  virtual void Navigate(std::string_view url) = 0;
  // Binds fn as window[name] for every document loaded afterwards.
  template <class F>
  base::Error Bind(std::string name, F fn);
  virtual base::Error BindRaw(std::string name, RawBinding fn) = 0;
  // Runs script in the current page; its result and errors are ignored.
  // While a new page is being loaded, the script waits for that page.
  virtual void Eval(std::string_view js) = 0;
  // Queues fn for the main thread; queued functions run one at a time in the
  // order queued. Functions queued after the window is gone are dropped.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Runs the main loop until the window is closed or Terminate.
  virtual void Run() = 0;
  // Stops Run; callable from any thread.
  virtual void Terminate() = 0;
  // Closes the window and releases the web view (stopping Run).
  virtual void Destroy() = 0;
  // The native window; null after Destroy.
  virtual GtkWindow* NativeWindow() = 0;
  // Called on the main thread when the page's web process has ended
  // (crashed or killed): nothing can be evaluated in the page any more.
  virtual void OnWebProcessGone(std::function<void(std::string reason)> fn) = 0;
};

// JSON for script source: <, >, &, U+2028 and U+2029 as \u escapes.
template <class T>
base::Result<std::string> ScriptJSON(const T& v) {
  return base::Marshal(v);  // the writer's defaults escape exactly these
}

// An already encoded JSON value passed through CallJs unchanged (but for the
// escapes above).
struct RawJSON {
  std::string text;
  void WriteJSON(base::JsonWriter& w) const { w.Raw(text); }
};

// The kit window with the program's additions.
class WebView {
 public:
  explicit WebView(std::unique_ptr<Window> w) : w_(std::move(w)) {}
  Window& kit() { return *w_; }
  Window* operator->() { return w_.get(); }
  // Gives the kit window back.
  std::unique_ptr<Window> Release() && { return std::move(w_); }

  // Adds the style sheet to the current page (on the main thread, later).
  void InjectCSS(std::string_view css);
  // Calls the script function fn in the page with the values as JSON
  // arguments (on the main thread, later). A value that cannot be encoded is
  // left out.
  template <class... A>
  void CallJs(std::string_view fn, const A&... args) {
    std::vector<std::string> encoded;
    (AppendArg(encoded, args), ...);
    CallJsText(CallText(fn, encoded));
  }
  // fn( args[0],args[1],... );
  static std::string CallText(std::string_view fn, const std::vector<std::string>& args);
  // The script text InjectCSS evaluates.
  static std::string InjectCSSText(std::string_view css);

 private:
  template <class A>
  static void AppendArg(std::vector<std::string>& out, const A& a) {
    auto j = ScriptJSON(a);
    if (j.ok()) out.push_back(std::move(*j));
  }
  void CallJsText(std::string text);

  std::unique_ptr<Window> w_;
};

// Brings the window to the front and gives it the focus, even while another
// application is active: on X11 through the window manager's active-window
// request; elsewhere (Wayland) with the activation token, or, without one,
// by asking for the user's attention (the urgency hint, which the window
// drops once it has the focus). A token is also the window's startup
// notification id (ending the launch's startup notification on X11).
// From another thread the work is queued for the main thread.
void SetFocus(Window& w, std::string_view activationToken = {});

// SetFocus once the window is on the screen (the first "map-event"; at once
// if it is there already): a request made before the window manager
// shows a window is not kept. From another thread the work is queued.
void FocusWhenMapped(Window& w, std::string activationToken);

// ---- typed binding ----

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class T, class E>
struct IsPair<std::pair<T, E>> : std::true_type {
  static_assert(std::is_same_v<E, base::Error>, "second return value must be an error");
};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

CallOutcome Resolve(base::Result<std::string> json);
CallOutcome Reject(const base::Error& err);

template <class R>
CallOutcome Outcome(R&& r) {
  using T = std::decay_t<R>;
  static_assert(!IsTuple<T>::value, "function may only return a value or a value+error");
  if constexpr (std::is_same_v<T, base::Error>) {
    if (r) return Reject(r);
    return {false, "null"};
  } else if constexpr (IsResult<T>::value) {
    if (!r.ok()) return Reject(r.error());
    return Resolve(base::Marshal(*r));
  } else if constexpr (IsPair<T>::value) {
    if (r.second) return Reject(r.second);
    return Resolve(base::Marshal(r.first));
  } else {
    return Resolve(base::Marshal(r));
  }
}

template <class F, class R, class... A>
RawBinding Typed(F fn, R (*)(A...)) {
  return [fn = std::move(fn)](base::JsonDecoder& d, base::JsonArray params,
                              size_t count) mutable -> CallOutcome {
    if (count != sizeof...(A)) return Reject(base::Error(std::string(kArgumentsMismatch)));
    std::tuple<std::decay_t<A>...> args{};
    auto it = params.begin();
    std::apply([&](auto&... a) { ((base::Decode(d, *it, a), ++it), ...); }, args);
    (void)it;
    if (base::Error err = d.error()) return Reject(err);
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(args));
      return {false, "null"};
    } else {
      return Outcome(std::apply(fn, std::move(args)));
    }
  };
}

// The signature of a callable, as a function pointer type.
template <class M>
struct MemberSignature;
template <class C, class R, class... A>
struct MemberSignature<R (C::*)(A...)> {
  using type = R (*)(A...);
};
template <class C, class R, class... A>
struct MemberSignature<R (C::*)(A...) const> {
  using type = R (*)(A...);
};
template <class F, class = void>
struct Signature {
  static_assert(sizeof(F) == 0, "only functions can be bound");
};
template <class F>
struct Signature<F, std::void_t<decltype(&F::operator())>>
    : MemberSignature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...), void> {
  using type = R (*)(A...);
};

}  // namespace detail

template <class F>
base::Error Window::Bind(std::string name, F fn) {
  using Sig = typename detail::Signature<std::decay_t<F>>::type;
  return BindRaw(std::move(name), detail::Typed(std::move(fn), Sig{}));
}

}  // namespace lm::cmd::larkmesh_gui::renderer
