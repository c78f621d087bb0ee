// The receive loop and the running instance's task.
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/fmt.h"
#include "base/sync.h"
#include "base/timer.h"
#include "cmd/larkmesh-gui/instance_channel.h"
#include "types/logger/logger.h"

namespace lm::cmd::larkmesh_gui {
namespace {

void LogLine(const FifoOptions& opts, const std::string& line) {
  if (opts.log) {
    opts.log(line);
  } else {
    (void)types::logger::Std().Output(line);
  }
}

// An eventfd that becomes readable once ctx ends.
class CancelFd {
 public:
  explicit CancelFd(const base::Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    int fd = fd_;
    stop_ = base::AfterFunc(ctx, [fd] {
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
  ~CancelFd() {
    if (stop_) stop_();  // after this the function is not running
    if (fd_ >= 0) close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
  base::StopFunc stop_;
};

}  // namespace

void fifoGetEventLoop(const base::Context& ctx, std::string_view name, GUIControlEvent& ev,
                      const std::function<bool(GUIControlEvent&)>& handler,
                      const FifoOptions& opts) {
  CancelFd cancel(ctx);
  std::string refused;  // the text of the refusal logged last, while it repeats
  while (!ctx.Err()) {
    base::Error err = fifoGetEvent(name, ev, opts, cancel.fd());
    if (ctx.Err()) return;
    if (!err) {
      refused.clear();
      if (handler(ev)) return;
      continue;
    }
    bool repeat = IsRefusedPipe(err) && err.Text() == refused;
    refused = IsRefusedPipe(err) ? err.Text() : std::string();
    if (!repeat) LogLine(opts, base::Sprintf("fifoServer fifoGetEvent %s err: %v", name, err));
    if (base::Sleep(ctx, opts.retry)) return;
  }
}

std::jthread StartInstanceChannel(const base::Context& ctx, base::Chan<std::string> invoke,
                                  base::WaitGroup& shutdown, int64_t pid, FifoOptions opts) {
  std::string name = ChannelName(pid);
  shutdown.Add(1);
  // Runs once ctx ends; the registration lives as long as the context.
  (void)base::AfterFunc(ctx, [name, opts, &shutdown] {
    (void)fifoRemove(name, opts);
    shutdown.Done();
  });
  return std::jthread([ctx, invoke, name, opts = std::move(opts)] {
    base::SetThreadName("lm-instance");
    GUIControlEvent ev;
    fifoGetEventLoop(
        ctx, name, ev,
        [&](GUIControlEvent& e) {
          if (e.Invoked != true) return false;
          std::string token = e.ActivationToken.value_or("");
          if (!IsActivationToken(token)) token.clear();
          // A token is good for one launch: a later message without one
          // must not reuse it.
          e.ActivationToken.reset();
          // Blocks until the controller's loop takes the request.
          return static_cast<bool>(invoke.Send(ctx, std::move(token)));
        },
        opts);
  });
}

}  // namespace lm::cmd::larkmesh_gui
