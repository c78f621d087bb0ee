// The window kit on a virtual desktop: the binding protocol, the order of
// dispatched work, style sheets and calls into the page, the loader page, and
// the window's end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/larkmesh-gui/lib/renderer/renderer.h"
#include "cmd/larkmesh-gui/winapp.h"
#include "base/fmt.h"
#include "desktop/desktop.h"
#include "desktop_session/test_environment.h"
#include "gui/gui.h"
#include "ipn/ipn.h"

// posix_spawn below passes this to the child, so it inherits the test's environment.
extern char** environ;

namespace lm::cmd::larkmesh_gui::renderer {
namespace {

using desktop_session::DesktopSession;
using namespace std::chrono_literals;

// Given by address to AddDesktopEnvironment; the loader test reads it to take a screenshot.
DesktopSession* session = nullptr;
// Exists only for the side effect of registering the environment during static initialization,
// before any test runs.
[[maybe_unused]] auto* const env =
    desktop_session::AddDesktopEnvironment(&session, {.windowManager = true});

// A window whose page reports back through the bound function "report"; the
// loop runs until `done` holds for the reports so far.
class Page {
 public:
  // InitUI returns an Error that is false on success. Each Page makes its own window and binds
  // "report" on it.
  Page() {
    EXPECT_FALSE(desktop::InitUI());
    view = std::make_unique<WebView>(Window::Create(false));
    // Each report is stored, then done is checked and the loop is ended once it holds. The page's
    // promise resolves to the count so far, which lets a page act on its own first report.
    EXPECT_FALSE(w().Bind("report", [this](const std::string& s) -> int {
      reports.push_back(s);
      if (done && done(reports)) w().Terminate();
      return static_cast<int>(reports.size());
    }));
  }

  // Runs the loop until done(reports) holds; false after 60 s without.
  bool RunUntil(std::function<bool(const std::vector<std::string>&)> pred) {
    done = std::move(pred);
    bool timedOut = false;
    // If done never holds, the 60 s GLib timer sets timedOut and quits the loop; G_SOURCE_REMOVE
    // makes it fire only once.
    guint id = g_timeout_add_seconds(
        60,
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          desktop::QuitUILoop();
          return G_SOURCE_REMOVE;
        },
        &timedOut);
    w().Run();
    // After a normal end the timer is still pending; removing it keeps it from firing later with a
    // pointer to this dead local.
    if (!timedOut) g_source_remove(id);
    return !timedOut;
  }
  bool RunUntilReports(size_t n) {
    return RunUntil([n](const std::vector<std::string>& r) { return r.size() >= n; });
  }
  void Load(const std::string& html) { w().Navigate(DataURL(html)); }
  Window& w() { return view->kit(); }

  std::unique_ptr<WebView> view;
  std::vector<std::string> reports;
  std::function<bool(const std::vector<std::string>&)> done;
};

// Puts a newline after each entry; used in failure messages and to compare a whole sequence at
// once.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// ---- the binding protocol ----

TEST(Renderer, BindingProtocolOutcomes) {
  Page p;
  Window& w = p.w();
  // Bound functions may take arguments or not and return nothing, an Error, a value, a value with
  // an Error, or a Result; cases lists how each shape settles the promise.
  ASSERT_FALSE(w.Bind("none", [] {}));
  ASSERT_FALSE(w.Bind("errSet", []() { return base::Error("bad \"thing\" \\ </script>"); }));
  ASSERT_FALSE(w.Bind("errNil", []() { return base::Error(); }));
  ASSERT_FALSE(w.Bind("value", [](int64_t a, const std::string& b) {
    return std::vector<std::string>{std::to_string(a), b};
  }));
  ASSERT_FALSE(w.Bind("valueErr", [](bool fail) {
    return std::pair<int, base::Error>(42, fail ? base::Error("value discarded") : base::Error());
  }));
  ASSERT_FALSE(w.Bind("result", [](bool fail) -> base::Result<std::string> {
    if (fail) return base::Error("failed");
    return std::string("ok");
  }));
  ASSERT_FALSE(w.Bind("prefs", [](const ipn::MaskedPrefs& mp) {
    return std::vector<bool>{mp.WantRunningSet, mp.Prefs.WantRunning, mp.CorpDNSSet};
  }));

  // For example, errNil returns an empty Error and resolves null, while valueErr(true) rejects and
  // drops the 42.
  struct Case {
    std::string call;
    std::string outcome;  // resolve|reject and the JSON of the value
  } cases[] = {
      {"none()", "resolve null"},
      {"none(1)", "reject \"function arguments mismatch\""},
      {"value(1)", "reject \"function arguments mismatch\""},
      {"value(1, 'x', 2)", "reject \"function arguments mismatch\""},
      {"value(7, 'x<y')", "resolve [\"7\",\"x<y\"]"},
      {"value('7', 'x')",
       "reject \"json: cannot unmarshal string into Go value of type int64\""},
      {"errSet()", "reject \"bad \\\"thing\\\" \\\\ </script>\""},
      {"errNil()", "resolve null"},
      {"valueErr(false)", "resolve 42"},
      {"valueErr(true)", "reject \"value discarded\""},
      {"result(false)", "resolve \"ok\""},
      {"result(true)", "reject \"failed\""},
      {"prefs({WantRunning: true, WantRunningSet: true, NoSuchMember: {a: 1}})",
       "resolve [true,true,false]"},
      {"prefs({WantRunning: 'yes'})",
       "reject \"json: cannot unmarshal string into Go struct field MaskedPrefs.WantRunning of "
       "type bool\""},
  };
  // Each call is wrapped in a function so the page starts them one at a time, awaiting each result
  // and its report before the next.
  std::string calls;
  for (const auto& c : cases) calls += "function () { return " + c.call + "; },";
  p.Load(R"(<!DOCTYPE html><script>
    var calls = [)" + calls + R"(];
    (async function () {
      for (var i = 0; i < calls.length; i++) {
        var line;
        try { line = 'resolve ' + JSON.stringify(await calls[i]()); }
        catch (e) { line = 'reject ' + JSON.stringify(e); }
        await report(line);
      }
    })();
  </script>)");
  // Waits for one report per case; they come in case order because the page awaits every report.
  ASSERT_TRUE(p.RunUntilReports(std::size(cases))) << Joined(p.reports);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(p.reports[i], cases[i].outcome) << cases[i].call;
  }
}

TEST(Renderer, CallIdsStartAtOnePerPageAndReloadKeepsBindings) {
  // Served over HTTP: a page may not reload itself from a data: address.
  httplib::Server web;
  // On the first load report resolves to 1 and the page reloads itself; after the reload it
  // resolves to 2, so there is no second reload.
  web.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // A method nobody bound never settles: its promise stays under its id.
    res.set_content(R"(<!DOCTYPE html><script>
      window.__lmCall('notBound', []);
      var keys = JSON.stringify(Object.keys(window._rpc));
      report(keys).then(function (n) { if (n === 1) location.reload(); });
    </script>)",
                    "text/html");
  });
  // The port is chosen and bound first, so it is known before the server thread starts listening.
  int port = web.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { web.listen_after_bind(); });
  Page p;
  p.w().Navigate(base::Sprintf("http://127.0.0.1:%d/", port));
  bool ok = p.RunUntilReports(2);
  // The server is stopped before the join so the serving thread ends even when the run timed out.
  web.stop();
  serving.join();
  ASSERT_TRUE(ok) << Joined(p.reports);
  // Both loads list only id "1": the unbound call's promise waits under the first id, and
  // numbering starts over on the reloaded page.
  EXPECT_EQ(p.reports[0], "[\"1\"]");
  EXPECT_EQ(p.reports[1], "[\"1\"]");
}

// ---- work for the main thread ----

TEST(Renderer, DispatchKeepsEachThreadsOrderAndNeverWaits) {
  Page p;
  constexpr int kThreads = 4, kEach = 300;
  // Only dispatched work touches this, and that runs on the main thread, so it needs no lock.
  std::vector<std::pair<int, int>> ran;  // main thread only
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        p.w().Dispatch([&ran, t, i] { ran.emplace_back(t, i); });
        queued++;
      }
    });
  }
  // Every Dispatch returned while the main thread was not running the loop.
  for (auto& th : threads) th.join();
  EXPECT_EQ(queued.load(), kThreads * kEach);
  // Nothing has run because the loop has not started: Dispatch queued the work without waiting for
  // it.
  EXPECT_TRUE(ran.empty());
  // Queued after every worker has joined, so Terminate comes after all their items.
  p.w().Dispatch([&] { p.w().Terminate(); });
  // With no done predicate, reports never end the loop; only the dispatched Terminate does.
  ASSERT_TRUE(p.RunUntil(nullptr));
  ASSERT_EQ(ran.size(), size_t(kThreads * kEach));
  // next[t] is the index expected next from thread t: each thread's items must come in order,
  // while threads may interleave.
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : ran) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t]++;
  }
}

// ---- style sheets and calls into the page ----

TEST(Renderer, InjectCSSArrivesIntact) {
  Page p;
  WebView& view = *p.view;
  // Quotes, a backslash, a closing style tag, markup and a CRLF all have to reach the style
  // element unchanged.
  const std::string css =
      "#x::after { content: \"q'uote\\\\ </style> <b>&amp;\"; }\n/* line two */\r\n.y { }";
  // The CSS is injected and the check is called from the page's ready call, once the document
  // exists.
  ASSERT_FALSE(view->Bind("ready", [&] {
    view.InjectCSS(css);
    view.CallJs("window.check");
  }));
  view->Navigate(DataURL(R"(<!DOCTYPE html><head><title>t</title></head><body><script>
    window.check = function () {
      var s = document.head.lastElementChild;
      report(s.tagName + ' ' + s.getAttribute('type') + ' ' + document.head.children.length);
      report(s.textContent);
    };
    ready();
  </script></body>)"));
  ASSERT_TRUE(p.RunUntilReports(2)) << Joined(p.reports);
  // The injected element is a STYLE of type text/css, the last of the head's two children, right
  // after the title.
  EXPECT_EQ(p.reports[0], "STYLE text/css 2");
  EXPECT_EQ(p.reports[1], css);
}

TEST(Renderer, CallJsTexts) {
  EXPECT_EQ(WebView::CallText("window.f", {}), "window.f();");
  EXPECT_EQ(WebView::CallText("window.f", {"1", "\"x\""}), "window.f(1,\"x\");");
  // Each of the five characters leaves the script text as an escape.
  std::string weird = "a<b>c&d\u2028e\u2029f";
  auto j = ScriptJSON(weird);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, "\"a\\u003cb\\u003ec\\u0026d\\u2028e\\u2029f\"");
  std::string css = WebView::InjectCSSText("a{}\n</style>");
  // The injected text keeps no raw newline and no closing style tag.
  EXPECT_EQ(css.find('\n'), std::string::npos);
  EXPECT_EQ(css.find("</style>"), std::string::npos);
}

TEST(Renderer, CallJsDeliversArgumentsToThePage) {
  Page p;
  WebView& view = *p.view;
  const std::string weird = "a<b>c&d\u2028e\u2029f</script>";
  ASSERT_FALSE(view->Bind("ready", [&] {
    // Three calls: no arguments, a number and a string, and a string that needs escaping in script
    // text.
    view.CallJs("window.args");
    view.CallJs("window.args", 1, std::string("two"));
    view.CallJs("window.args", weird);
  }));
  view->Navigate(DataURL(R"(<!DOCTYPE html><script>
    window.args = function () {
      report(arguments.length + ' ' + JSON.stringify(Array.prototype.slice.call(arguments)));
    };
    ready();
  </script>)"));
  ASSERT_TRUE(p.RunUntilReports(3)) << Joined(p.reports);
  EXPECT_EQ(p.reports[0], "0 []");
  EXPECT_EQ(p.reports[1], "2 [1,\"two\"]");
  // The page got the text itself; JSON.stringify does not escape < > &.
  EXPECT_EQ(p.reports[2], "1 [\"a<b>c&d\u2028e\u2029f</script>\"]");
}

// ---- the loader page ----

TEST(Renderer, LoaderPageAsksForTheApplicationAndKeepsEarlyNotifications) {
  Page p;
  WebView& view = *p.view;
  int loads = 0;
  // The loader page must call appLoadUI exactly once, checked below.
  ASSERT_FALSE(view->Bind("appLoadUI", [&] {
    loads++;
    // Notifications before the application has its callback wait in the
    // loader, then come in order ahead of later ones.
    view.CallJs("window.notificationCallback", 1);
    view.CallJs("window.notificationCallback", std::string("two"));
    // The application's callback is set by queued work that runs after appLoadUI returns, so
    // notifications 1 and "two" are sent before the page has that callback.
    view->Dispatch([&] {
      view->Eval("window.notificationCallback = function (n) { report(JSON.stringify(n)); };");
    });
    view.CallJs("window.notificationCallback", 3);
  }));
  // A fixed size keeps the screenshot below the same from run to run.
  view->SetSize(620, 640, HintNone);
  view->Navigate(DataURL(gui::AppDesktopIndex()));
  ASSERT_TRUE(p.RunUntilReports(3)) << Joined(p.reports);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(Joined(p.reports), "1\n\"two\"\n3\n");
  // Looked at by people: the seven letters on the purple background.
  ASSERT_FALSE(session->Screenshot(std::string(LM_SCREENSHOT_DIR) + "/renderer-loader.png"));
}

// ---- the end of the window ----

TEST(Renderer, ClosingTheWindowEndsTheProcess) {
  // The pid in the title keeps another process's window from matching.
  std::string title = "kit-close-" + std::to_string(getpid());
  std::vector<std::string> args = {RENDERER_WINDOW_CHILD, title};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // argv[0] is the child program's path, given at build time as RENDERER_WINDOW_CHILD.
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  auto find = [&] {
    auto ws = desktop_session::ManagedWindows();
    if (!ws.ok()) return false;
    for (auto& w : *ws) {
      if (w.title == title && w.pid == pid) return true;
    }
    return false;
  };
  bool shown = false;
  // Polls every 100 ms for up to 60 s until the window manager lists a window with both this title
  // and this pid.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !shown && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    shown = find();
  }
  // Killed on failure, so a failed test leaves no window behind.
  if (!shown) kill(pid, SIGKILL);
  ASSERT_TRUE(shown) << "the window never showed";
  // wmctrl -c asks the window manager to close the window, the way a user closing it would.
  auto r = desktop_session::Exec({"wmctrl", "-c", title});
  ASSERT_TRUE(r.ok() && r->status == 0);
  int status = -1;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // WNOHANG polls without blocking; waitpid returns pid once the child has exited, and reaps it.
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    // A child that is still running is killed and reaped with a blocking wait, so it does not stay
    // behind as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process outlived its window";
  // The child returns 0 only after Run returns, so a normal exit with 0 shows that closing the
  // window ended Run, not a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::renderer
