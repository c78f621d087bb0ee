// The connection to the daemon: connect, announce, start, read notifications
// until the connection fails, and start over with a growing, randomised pause
// after failed attempts.
#include <random>

#include "cmd/larkmesh-gui/app.h"

namespace lm::cmd::larkmesh_gui {

namespace {

using types::logger::Std;
using namespace std::chrono_literals;

constexpr std::string_view kBackoffName = "runBackendClientBackoff";
constexpr auto kMaxBackoff = 5s;

}  // namespace

// The pause after the n-th failure in a row: min(5 s, n² × 10 ms) scaled by a
// random factor in [0.5, 1.5).
std::chrono::milliseconds BackoffDelay(int n, double random01) {
  auto d = std::chrono::milliseconds(int64_t(n) * n * 10);
  if (d > kMaxBackoff) d = kMaxBackoff;
  return std::chrono::milliseconds(static_cast<int64_t>(double(d.count()) * (0.5 + random01)));
}

void App::runBackendClientBackoff(base::Context ctx) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int n = 0;
  while (!ctx.Err()) {
    base::Error err = runBackendClient(ctx);
    if (!err) {
      n = 0;  // a connection was made and has ended: try again at once
      continue;
    }
    logf("runBackendClient: %s", err);
    if (ctx.Err()) return;
    n++;
    auto delay = BackoffDelay(n, unit(rng));
    Std().Printf("%s: [v1] backoff: %d msec", kBackoffName, int64_t(delay.count()));
    (void)base::Sleep(ctx, delay);
  }
}

base::Error App::runBackendClient(const base::Context& ctx) {
  struct Disconnected {
    App* app;
    ~Disconnected() { app->notifySocketConnected(false); }
  } disconnected{this};

  auto c = cfg_.connect ? cfg_.connect()
                        : safesocket::Connect(
                              {safesocket::DefaultSocketPath(), safesocket::kDefaultTCPPort, true});
  if (!c.ok()) return c.error();
  safesocket::ConnPtr conn = *c;
  notifySocketConnected(true);

  auto client = std::make_shared<ipn::BackendClient>(Std().AsLogf(), ipn::FrameSender(conn));
  client->SetNotifyCallback(
      [this, ctx](ipn::Notify n) { (void)cfg_.notifications.Send(ctx, std::move(n)); });
  ipn::Options opts;
  {
    std::lock_guard lock(pmut);
    bc = client;
    if (prefs) opts.Prefs = prefs->Clone();
  }
  client->Start(opts);
  if (auto err = pump(ctx, *client, conn)) logf("pump error: %s", err);
  return {};
}

base::Error App::pump(const base::Context& ctx, ipn::BackendClient& client,
                      safesocket::ConnPtr conn) {
  // A read blocked on the socket ends when the run does.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close(); });
  base::Error result;
  for (;;) {
    if (ctx.Err()) {
      result = ctx.Err();
      break;
    }
    auto msg = ipn::ReadMsg(*conn);
    if (!msg.ok()) {
      if (ctx.Err()) {
        result = ctx.Err();
      } else if (base::Is(msg.error(), base::ErrEOF) || base::Is(msg.error(), base::ErrClosed)) {
        result = base::Errorf("%w (larkmesh stopped running?)", msg.error());
      } else {
        result = msg.error();
      }
      break;
    }
    client.GotNotifyMsg(*msg);
  }
  stop();
  conn->Close();
  return result;
}

void App::notifySocketConnected(bool v) {
  (void)cfg_.socketConnectedChan.TryRecv();
  socketConnected_.store(v);
  (void)cfg_.socketConnectedChan.TrySend(v);
}

}  // namespace lm::cmd::larkmesh_gui
