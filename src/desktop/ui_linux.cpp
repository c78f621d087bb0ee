// The user interface thread: GTK on the main thread, and a queue of calls from
// other threads that the main loop runs in the order they were made.
#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "assets/assets.h"
#include "desktop/desktop.h"

namespace lm::desktop {
namespace {

// The default icon of the process's windows: the application's icon from the
// icon theme, else the embedded one.
void SetDefaultWindowIcon() {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kApplicationID)) {
    gtk_window_set_default_icon_name(kApplicationID);
    return;
  }
  assets::Image png = assets::AppIcon();
  GInputStream* in =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  if (!pix) return;
  gtk_window_set_default_icon(pix);
  g_object_unref(pix);
}

// One call from another thread, shared by the caller and the idle source that
// runs it.
struct Call {
  enum class State { kQueued, kRunning, kDone, kDropped };
  std::function<void()> fn;
  State state = State::kQueued;
};

struct UI {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> init_result;  // set by the first InitUI
  std::thread::id thread;                  // the user interface thread
  bool ended = false;                      // a loop ran and ended; none runs now
  bool quit_requested = false;
  GMainLoop* loop = nullptr;  // while RunUILoop runs
  std::list<std::shared_ptr<Call>> queued;
};

UI& ui() {
  static UI* u = new UI;  // lives until the process ends; other threads may still use it
  return *u;
}

gboolean RunCall(gpointer data) {
  auto call = *static_cast<std::shared_ptr<Call>*>(data);
  UI& u = ui();
  {
    std::lock_guard lock(u.mu);
    if (call->state != Call::State::kQueued) return G_SOURCE_REMOVE;
    call->state = Call::State::kRunning;
    u.queued.remove(call);
  }
  call->fn();
  {
    std::lock_guard lock(u.mu);
    call->state = Call::State::kDone;
  }
  u.cv.notify_all();
  return G_SOURCE_REMOVE;
}

void FreeCall(gpointer data) {
  delete static_cast<std::shared_ptr<Call>*>(data);
}

}  // namespace

base::Error InitUI() {
  UI& u = ui();
  std::lock_guard lock(u.mu);
  if (u.init_result) return *u.init_result;
  if (gettid() != getpid()) {
    // Not remembered: the main thread may still start it.
    return base::Error("the user interface must be started on the main thread");
  }
  g_set_prgname(kApplicationID);
  if (gtk_init_check(nullptr, nullptr)) {
    u.thread = std::this_thread::get_id();
    u.init_result = base::Error();
    // After the start, which makes the class the name with a capital.
    gdk_set_program_class(kApplicationID);
    SetDefaultWindowIcon();
  } else {
    const char* display = g_getenv("DISPLAY");
    u.init_result = base::Errorf("cannot open display %q", display ? display : "");
  }
  return *u.init_result;
}

bool OnUIThread() {
  UI& u = ui();
  std::lock_guard lock(u.mu);
  return u.init_result && !*u.init_result && u.thread == std::this_thread::get_id();
}

bool RunOnUI(const std::function<void()>& fn) {
  if (OnUIThread()) {
    fn();
    return true;
  }
  UI& u = ui();
  std::unique_lock lock(u.mu);
  if (!u.init_result || *u.init_result || u.ended) return false;
  auto call = std::make_shared<Call>();
  call->fn = fn;
  u.queued.push_back(call);
  // An idle source, not g_main_context_invoke: that one would run fn right
  // here whenever the main thread is not iterating the loop at this moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunCall, new std::shared_ptr<Call>(call), FreeCall);
  u.cv.wait(lock, [&] {
    return call->state == Call::State::kDone || call->state == Call::State::kDropped;
  });
  return call->state == Call::State::kDone;
}

void RunUILoop(const std::function<void()>& started) {
  UI& u = ui();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(u.mu);
    if (u.quit_requested) {
      u.quit_requested = false;
      g_main_loop_unref(loop);
      return;
    }
    u.ended = false;
    u.loop = loop;
  }
  if (started) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer fn) -> gboolean {
          (*static_cast<std::function<void()>*>(fn))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(started),
        [](gpointer fn) { delete static_cast<std::function<void()>*>(fn); });
  }
  g_main_loop_run(loop);
  {
    std::lock_guard lock(u.mu);
    u.loop = nullptr;
    u.quit_requested = false;
    u.ended = true;
    for (auto& call : u.queued) call->state = Call::State::kDropped;
    u.queued.clear();
  }
  u.cv.notify_all();
  g_main_loop_unref(loop);
}

void QuitUILoop() {
  UI& u = ui();
  std::lock_guard lock(u.mu);
  if (u.loop) {
    g_main_loop_quit(u.loop);
  } else if (!u.ended) {
    // No loop has run yet: the first one returns at once.
    u.quit_requested = true;
  }
}

}  // namespace lm::desktop
