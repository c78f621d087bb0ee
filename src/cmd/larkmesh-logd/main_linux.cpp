// The program around the server: flags, the start lines and signals.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/larkmesh-logd/logd.h"

namespace lm::cmd::larkmesh_logd {

namespace {

constexpr std::string_view kUsage =
    "usage: larkmesh-logd [flags]\n"
    "  --port N          port on the loopback interface (default: a free one)\n"
    "  --host ADDR       address to listen on (default 127.0.0.1)\n"
    "  --plain           plain HTTP instead of HTTPS\n"
    "  --ca-out PATH     write the certificate of the authority it makes here (PEM)\n"
    "  --ca-cert PATH    sign the server certificate with this authority (PEM) ...\n"
    "  --ca-key PATH     ... and its key\n"
    "  --cert PATH       use this server certificate (PEM) ...\n"
    "  --key PATH        ... and its key\n"
    "  --data DIR        also append entries to DIR/<collection>/<public id>.jsonl\n"
    "Uploads: POST /c/<collection>/<private id>. Stored entries: GET /c/<collection>/<id>.\n"
    "Requests so far: GET /requests. Faults: POST /faults?status=500&count=N,\n"
    "?slow=2s&count=N, ?drop=N, ?clear=1.\n";

}  // namespace

int Main(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A flag given as the last argument has no value, so the program prints usage and exits with
    // status 2.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        std::cerr << "larkmesh-logd: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      out = args[++i];
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--plain") {
      o.plain = true;
    } else if (a == "--port") {
      value(v);
      // atoi returns 0 for text that is not a number, so "--port abc" is refused while "--port 0"
      // means a free port.
      o.port = std::atoi(v.c_str());
      if (o.port < 0 || o.port > 65535 || (o.port == 0 && v != "0")) {
        std::cerr << "larkmesh-logd: bad --port " << v << "\n";
        return 2;
      }
    } else if (a == "--host") {
      value(o.host);
    } else if (a == "--ca-out") {
      value(o.caOut);
    } else if (a == "--ca-cert") {
      value(o.caCert);
    } else if (a == "--ca-key") {
      value(o.caKey);
    } else if (a == "--cert") {
      value(o.cert);
    } else if (a == "--key") {
      value(o.key);
    } else if (a == "--data") {
      value(o.dataDir);
    } else {
      std::cerr << "larkmesh-logd: unknown flag " << a << "\n" << kUsage;
      return 2;
    }
  }
  // Signals are taken by sigwait below, in this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before Server::Start, so the server's threads inherit the mask and SIGINT and SIGTERM
  // reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection the client has dropped then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  base::Result<std::unique_ptr<Server>> s = Server::Start(o);
  if (!s.ok()) {
    std::cerr << "larkmesh-logd: " << s.error().Text() << "\n";
    return 1;
  }
  // std::endl flushes each start line, so a script reading standard output sees it at once.
  std::cout << "listening: " << (*s)->BaseURL() << "/" << std::endl;
  if (!o.caOut.empty()) std::cout << "ca: " << o.caOut << std::endl;
  std::cout << "ready" << std::endl;
  int sig = 0;
  // Returns on the first SIGINT or SIGTERM.
  sigwait(&set, &sig);
  std::cerr << "larkmesh-logd: stopping\n";
  (*s)->Stop();
  return 0;
}

}  // namespace lm::cmd::larkmesh_logd
