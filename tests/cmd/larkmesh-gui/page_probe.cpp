/*
 * Drives the app's webview window for end-to-end tests. A JavaScript probe is injected ahead of
 * the loader page's own script, and it writes JSON snapshots of what the page shows to the app
 * log, each after a fixed marker. PageReports and PageWindow::Last parse those lines back into
 * PageReport values, and WaitFor polls the log until a report both matches and has stayed
 * unchanged for a while. Find has to succeed first: it locates the window by title with xdotool
 * and stores the window id and pid that Click, Key, Type, Screenshot and End need. Choose and
 * TabTo combine Click, Key and WaitFor to switch screens and move the keyboard focus.
 */
#include "cmd/larkmesh-gui/page_probe.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_read.h"
#include "cmd/larkmesh-gui/e2e_util.h"
#include "cmd/larkmesh-gui/lang/lang.h"
#include "gui/gui.h"

namespace lm::cmd::larkmesh_gui {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Prefix that marks a probe line in the log. Everything after it up to the end of that line is one
// JSON report, and both LastLine and PageReports search for it.
constexpr std::string_view kMarker = "webview log: probe ";

// Runs in the page before the loader's own script. Reports (one appLog line
// of JSON) whenever what it reads changes: at once for the view, so that a
// view shown only for a moment is still seen, and otherwise a little after
// the page stops changing, and twice a second besides (a style sheet that
// arrives moves things without changing the document).
constexpr std::string_view kProbe = R"JS(
(function () {
  var views = [];
  var last = '';
  var doc = String(Math.random()).slice(2);
  function viewOf() {
    if (document.querySelector('.desktop')) return 'main';
    if (document.querySelector('.auth')) return 'auth';
    if (document.querySelector('.waiting')) return 'waiting';
    if (document.querySelector('#app > span')) return 'loader';
    return 'none';
  }
  function noteView() {
    var v = viewOf();
    if (views[views.length - 1] !== v) views.push(v);
    return v;
  }
  function box(el) {
    var r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height };
  }
  function each(selector, fn) {
    Array.prototype.forEach.call(document.querySelectorAll(selector), fn);
  }
  function text(selector) {
    var el = document.querySelector(selector);
    return el ? el.textContent.replace(/\s+/g, ' ').trim() : '';
  }
  function describe(el) {
    var s = el.tagName.toLowerCase();
    var c = typeof el.className === 'string' ? el.className.trim() : '';
    if (c) s += '.' + c.split(/\s+/).join('.');
    var t = el.textContent.replace(/\s+/g, ' ').trim();
    return t ? s + ' "' + t.slice(0, 40) + '"' : s;
  }
  // What does not fit the window: a box that scrolls sideways, a box that
  // reaches past the window's right edge, text cut short (an ellipsis)
  // whose full text no tooltip over it gives. At most 12. Every text cut
  // short goes to cut (at most 40).
  function misfits(cut) {
    var out = [];
    var width = document.documentElement.clientWidth;
    function note(el, what) {
      if (out.length < 12) out.push(describe(el) + ' ' + what);
    }
    each('body *', function (el) {
      var r = el.getBoundingClientRect();
      if (!r.width || !r.height) return;
      var cs = getComputedStyle(el);
      if (cs.visibility === 'hidden') return;
      var wider = el.scrollWidth > el.clientWidth;
      if (wider && (cs.overflowX === 'auto' || cs.overflowX === 'scroll')) {
        note(el, 'scrolls sideways (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
      } else if (r.right > width + 0.5) {
        note(el, 'reaches past the window (right ' + Math.round(r.right) + ' > ' + width + ')');
      } else if (wider && cs.textOverflow === 'ellipsis') {
        var tip = el.closest('[title]');
        var full = el.textContent.replace(/\s+/g, ' ').trim();
        if (cut.length < 40) cut.push(full);
        if (!tip || tip.title.replace(/\s+/g, ' ').indexOf(full) < 0) note(el, 'is cut without a tooltip');
      }
    });
    return out;
  }
  // The control that has the keyboard focus: what kind it is (its class
  // among the page's controls, "switch" or "exit-choice" for check boxes)
  // and its name.
  var kinds = ['side-item', 'dropdown-anchor', 'copy-item', 'search-input', 'search-button', 'card-open',
               'logout-button', 'msgbox-cancel', 'msgbox-ok', 'chip-remove', 'tag-input', 'add-route',
               'route-input', 'route-save', 'route-remove', 'copy-btn', 'endpoint', 'auth-button'];
  function focusOf(r) {
    var el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return;
    var kind = '';
    for (var i = 0; i < kinds.length && !kind; i++) if (el.classList.contains(kinds[i])) kind = kinds[i];
    var choice = el.closest('.exit-choice');
    if (!kind && el.closest('.toggle')) kind = 'switch';
    if (!kind && choice) kind = 'exit-choice';
    var name = el.getAttribute('aria-label') || (choice || el).textContent || el.getAttribute('placeholder') || '';
    r.focusKind = kind || el.tagName.toLowerCase();
    r.focus = name.replace(/\s+/g, ' ').trim();
  }
  function report() {
    var r = { view: noteView(), views: views.slice(), doc: doc, login: text('.login-name'),
              text: text('.auth-message'), button: text('.auth-button'),
              screen: '', peers: [], exits: [], switches: {}, targets: {},
              dialog: '', width: window.innerWidth, height: window.innerHeight, misfits: [], cut: [],
              focus: '', focusKind: '', menu: [], toasts: [],
              dark: window.matchMedia('(prefers-color-scheme: dark)').matches };
    focusOf(r);
    each('.dropdown-menu .dropdown-item', function (i) {
      if (i.getClientRects().length) r.menu.push(i.textContent.replace(/\s+/g, ' ').trim());
    });
    each('.toast', function (t) { r.toasts.push(t.textContent.trim()); });
    each('.side-item', function (a) {
      var label = a.getAttribute('aria-label');
      r.targets[label] = box(a);
      if (a.classList.contains('active')) r.screen = label;
    });
    each('.toggle', function (t) {
      var label = t.querySelector('input').getAttribute('aria-label');
      r.switches[label] = t.classList.contains('on');
      r.targets[label] = box(t.querySelector('.toggle-track'));
    });
    each('.machine-list .peer-name', function (p) { r.peers.push(p.textContent); });
    each('.exit-choice', function (c) {
      var label = c.textContent.trim();
      r.exits.push(label);
      r.targets[label] = box(c.querySelector('input'));
    });
    var button = document.querySelector('.auth-button');
    if (button) r.targets[r.button] = box(button);
    var card = document.querySelector('.setting .card-sub');
    if (card) r.targets[card.textContent.trim()] = box(card);
    r.dialog = text('.vm--modal [data-dialog-title]');
    if (r.view === 'main') r.misfits = misfits(r.cut);
    var s = JSON.stringify(r);
    if (s === last) return;
    last = s;
    window.appLog('probe ' + s);
  }
  var pending = null;
  function changed() {
    noteView();
    if (pending) clearTimeout(pending);
    pending = setTimeout(function () { pending = null; report(); }, 150);
  }
  document.addEventListener('DOMContentLoaded', function () {
    report();
    new MutationObserver(changed).observe(document.documentElement,
      { subtree: true, childList: true, attributes: true, characterData: true });
    setInterval(report, 500);
    document.addEventListener('focusin', changed, true);
    window.matchMedia('(prefers-color-scheme: dark)').addListener(changed);
  });
})();
)JS";

// The localized title. Find wraps it in ^ and $ so that xdotool's name search matches the whole
// title and not just part of it.
std::string WindowTitle() { return lang::Text("Larkmesh mesh network"); }

// The raw JSON of the last probe line in the log, or "".
std::string LastLine(const std::string& log) {
  // rfind takes only the most recent report, since older ones describe states the page has already
  // left.
  size_t at = log.rfind(kMarker);
  if (at == std::string::npos) return "";
  // For a log ending in "webview log: probe {...}\n", the result is "{...}". A line still being
  // written has no newline yet, so callers get "" rather than half a JSON object.
  at += kMarker.size();
  size_t end = log.find('\n', at);
  if (end == std::string::npos) return "";  // not complete yet
  return log.substr(at, end - at);
}

// Turns both a failed exec and a nonzero exit status into an error, so callers only need to check
// ok(). The message names the command and carries its status and stderr.
base::Result<desktop_session::CommandResult> Run(const std::vector<std::string>& argv) {
  auto r = desktop_session::Exec(argv);
  if (!r.ok()) return r.error();
  if (r->status != 0) return base::Errorf("%s failed (%d): %s", argv[0], r->status, r->err);
  return r;
}

// True once the process no longer exists or is a zombie. Signal 0 only tests whether the process
// exists, and ESRCH means there is no such process.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // Reaped (or ending) while read: gone as well.
  auto stat = testutil::ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  // An unreadable stat file means the process has already been reaped.
  if (!stat.ok()) return true;
  // The state letter comes two characters after the last ')', because the command name in
  // parentheses may contain ')' itself. For "12 (a) b) Z 1", rfind finds the second ')' and
  // paren+2 is 'Z'.
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

}  // namespace

base::Result<std::string> WriteProbedLoader(const std::string& dir) {
  std::string page(gui::AppDesktopIndex());
  size_t at = page.find("<script>");
  if (at == std::string::npos) return base::Error("the loader page has no script");
  page.insert(at, "<script>" + std::string(kProbe) + "</script>\n");
  std::string path = dir + "/probed-loader.html";
  std::ofstream f(path, std::ios::binary);
  f << page;
  f.close();
  // The stream state after close() reflects failures from open, write and flush alike.
  if (!f) return base::Errorf("writing %s failed", path);
  return "file://" + path;
}

// Collects every probe report in the log in the order it was written. Lines without the marker are
// skipped.
std::vector<PageReport> PageReports(const std::string& log) {
  std::vector<PageReport> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(kMarker);
    if (at == std::string::npos) continue;
    PageReport r;
    // A line whose JSON does not parse is dropped rather than stopping the scan.
    if (base::Unmarshal(std::string_view(line).substr(at + kMarker.size()), r)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Returns the newest complete report, or a default PageReport when there is none or it fails to
// parse. The parse error is deliberately ignored.
PageReport PageWindow::Last() const {
  PageReport r;
  std::string line = LastLine(ReadFile(log_));
  if (!line.empty()) (void)base::Unmarshal(line, r);
  return r;
}

// Polls the log until limit runs out. `since` restarts whenever the last line's text changes, so a
// match counts only after the report has stayed the same for `still`. With still = 150ms, a
// matching report replaced after 100 ms restarts the wait. The probe logs only when its JSON
// changes, so an unchanged line means an unchanged page. Returns nullopt on timeout.
std::optional<PageReport> PageWindow::WaitFor(const std::function<bool(const PageReport&)>& pred,
                                              std::chrono::milliseconds limit,
                                              std::chrono::milliseconds still) {
  std::string seen;
  Clock::time_point since = Clock::now();
  std::optional<PageReport> found;
  Eventually(
      [&] {
        std::string line = LastLine(ReadFile(log_));
        if (line != seen) {
          seen = line;
          since = Clock::now();
        }
        PageReport r;
        // The stillness check comes after the predicate, so a non-matching report fails at once.
        if (line.empty() || base::Unmarshal(line, r) || !pred(r)) return false;
        if (Clock::now() - since < still) return false;
        found = std::move(r);
        return true;
      },
      limit);
  return found;
}

// Repeatedly searches for visible windows whose name is exactly the title, takes the last id
// listed, and asks xdotool for that window's pid. The poll succeeds once the pid is positive. err
// keeps the latest failure for the final message.
base::Error PageWindow::Find(std::chrono::milliseconds limit) {
  std::string title = "^" + WindowTitle() + "$";
  base::Error err;
  bool found = Eventually(
      [&] {
        auto r = Run({"xdotool", "search", "--onlyvisible", "--name", title});
        if (!r.ok()) {
          err = r.error();
          return false;
        }
        std::istringstream ids(r->out);
        std::string id;
        while (ids >> id) window_ = id;  // the last one listed
        auto p = Run({"xdotool", "getwindowpid", window_});
        if (!p.ok()) {
          err = p.error();
          return false;
        }
        // atoi yields 0 for empty or non-numeric output, which keeps the poll going.
        pid_ = std::atoi(p->out.c_str());
        return pid_ > 0;
      },
      limit);
  if (!found) return base::Errorf("no window titled %q on the screen: %v", WindowTitle(), err);
  return base::Error();
}

// Clicks the centre of the box that report r recorded under label. The probe's coordinates are
// viewport-relative, which is why --window is passed and the move is relative to the window.
// Values are rounded with lround, so 120.5 becomes 121. After the click, the pointer is moved off
// the window.
base::Error PageWindow::Click(const PageReport& r, const std::string& label) {
  auto it = r.targets.find(label);
  if (it == r.targets.end()) return base::Errorf("the page shows no %q", label);
  if (window_.empty()) return base::Error("the window was not found");
  auto x = std::to_string(std::lround(it->second.x));
  auto y = std::to_string(std::lround(it->second.y));
  auto done = Run({"xdotool", "mousemove", "--sync", "--window", window_, x, y, "click", "1"});
  if (!done.ok()) return done.error();
  // The pointer leaves the window, as a hovered element's tooltip (a window
  // of its own) would show in the screenshots.
  auto geometry = Run({"xdotool", "getwindowgeometry", "--shell", window_});
  if (!geometry.ok()) return geometry.error();
  // Parses the KEY=VALUE lines of --shell output. Any key that is missing reads as 0 through
  // operator[].
  std::map<std::string, int> g;
  std::istringstream lines(geometry->out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  // By default the pointer goes 8 px past the bottom-right corner. When the window sits at least 8
  // px from the screen's top and left edges, it goes 8 px above and left of the top-left corner
  // instead. For example, X=100, Y=50 gives (92, 42).
  int outX = g["X"] + g["WIDTH"] + 8, outY = g["Y"] + g["HEIGHT"] + 8;
  if (g["X"] >= 8 && g["Y"] >= 8) outX = g["X"] - 8, outY = g["Y"] - 8;
  auto away = Run({"xdotool", "mousemove", "--sync", std::to_string(outX), std::to_string(outY)});
  return away.ok() ? base::Error() : away.error();
}

// Focuses the window and sends the key sequence. --clearmodifiers keeps any modifiers that are
// already held from combining with the keys.
base::Error PageWindow::Key(const std::string& keys) {
  if (window_.empty()) return base::Error("the window was not found");
  auto done = Run({"xdotool", "windowfocus", "--sync", window_, "key", "--clearmodifiers", keys});
  return done.ok() ? base::Error() : done.error();
}

base::Error PageWindow::Type(const std::string& text) {
  if (window_.empty()) return base::Error("the window was not found");
  // Each typed character is followed by a 30 ms pause.
  auto done = Run({"xdotool", "windowfocus", "--sync", window_, "type", "--delay", "30", text});
  return done.ok() ? base::Error() : done.error();
}

// Presses Tab, or Shift+Tab when backwards is set, until pred holds, up to presses times. After
// each press it waits for the focus kind or name to change and then stay steady for 150 ms. If the
// starting report already matches, no key is pressed.
base::Result<PageReport> PageWindow::TabTo(const std::function<bool(const PageReport&)>& pred,
                                           bool backwards, int presses,
                                           std::chrono::milliseconds limit) {
  PageReport r = Last();
  for (int i = 0; i < presses && !pred(r); i++) {
    // Kind and name are joined with a newline so that different pairs cannot join into the same
    // string.
    std::string before = r.focusKind + "\n" + r.focus;
    if (base::Error err = Key(backwards ? "shift+Tab" : "Tab")) return err;
    auto moved = WaitFor(
        [&](const PageReport& x) { return x.focusKind + "\n" + x.focus != before; }, limit, 150ms);
    if (!moved) return base::Errorf("the focus did not move from %q", before);
    r = *moved;
  }
  // The loop ends either because pred holds or because the presses ran out, so it is checked once
  // more here.
  if (!pred(r)) {
    return base::Errorf("%d presses of %s did not reach the control; the focus is on %s %q",
                        presses, backwards ? "Shift+Tab" : "Tab", r.focusKind, r.focus);
  }
  return r;
}

// Clicks the side item named label until it becomes the active screen. Each round waits up to 5 s.
// The deadline is checked only after a round, so the total time can exceed limit by up to one
// round.
base::Result<PageReport> PageWindow::Choose(const std::string& label,
                                            std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto active = [&](const PageReport& x) { return x.screen == label; };
  for (;;) {
    PageReport r = Last();
    // An item that is already active is not clicked again.
    if (!active(r)) {
      if (base::Error err = Click(r, label)) return err;
    }
    // A click the page missed (still starting, or layout moving) is repeated.
    if (auto shown = WaitFor(active, 5s)) return *shown;
    // The error quotes the raw last report so a failure shows what the page looked like.
    if (Clock::now() > deadline) {
      return base::Errorf("%q never became the active screen; last report: %s", label,
                          LastLine(ReadFile(log_)));
    }
  }
}

// Creates the parent directories first, ignoring any error (import then fails and reports it), and
// saves the window's image with ImageMagick's import.
base::Error PageWindow::Screenshot(const std::string& path) {
  if (window_.empty()) return base::Error("the window was not found");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto r = Run({"import", "-window", window_, path});
  return r.ok() ? base::Error() : r.error();
}

// Sends SIGTERM and waits up to 5 s for the process to be gone, then sends SIGKILL and waits
// again. Resetting pid_ makes a second call do nothing.
void PageWindow::End() {
  // A window that was never found has no process to end.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!Eventually([&] { return Gone(pid_); }, 5s)) {
    ::kill(pid_, SIGKILL);
    (void)Eventually([&] { return Gone(pid_); }, 5s);
  }
  pid_ = 0;
}

}  // namespace lm::cmd::larkmesh_gui
