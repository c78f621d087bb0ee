// The program's entry: flags, the scenario, signals.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cmd/larkmesh-devd/devd.h"

namespace lm::cmd::larkmesh_devd {

// Exit status is 2 for bad flags, 1 when loading the scenario or starting the server fails, and 0
// after help or a signal-driven stop.
int Main(const std::vector<std::string>& args) {
  auto opts = ParseArgs(args);
  if (!opts.ok()) {
    std::fprintf(stderr, "larkmesh-devd: %s\nRun larkmesh-devd --help for the flags.\n",
                 opts.error().Text().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  // A --generate-peers count wins over any scenario path or name.
  base::Result<Scenario> scenario = opts->generate_peers
                                        ? GeneratedScenario(*opts->generate_peers, opts->seed)
                                        : LoadScenario(opts->scenario_path);
  if (!scenario.ok()) {
    std::fprintf(stderr, "larkmesh-devd: %s\n", scenario.error().Text().c_str());
    return 1;
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread started from
  // here on inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The mask is set before the Server is built, because threads only inherit it when it is already
  // in place as they start.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  types::logger::Logf logf = types::logger::Std().AsLogf();
  Server server(*opts, std::move(*scenario), logf);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "larkmesh-devd: %s\n", err.Text().c_str());
    // Stop runs even after a failed Start, so whatever part did start is shut down.
    server.Stop();
    return 1;
  }
  std::printf("socket: %s\n", server.socket_path().c_str());
  if (server.tcp_port()) std::printf("tcp port: %d\n", server.tcp_port());
  std::printf("log-in page: http://127.0.0.1:%d/\n", server.web_port());
  std::printf("ready\n");
  // "ready" comes last and is flushed, so every address line is already out when a reader sees it.
  std::fflush(stdout);

  int sig = 0;
  // Retries until sigwait reports success with the signal number.
  while (sigwait(&stop, &sig) != 0) {
  }
  logf("devd: %s received; stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  return 0;
}

}  // namespace lm::cmd::larkmesh_devd
