// Helpers for the development daemon's tests: temporary directories,
// environment variables, an in-process devd and a front end driving it with
// the program's own BackendClient.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/larkmesh-devd/devd.h"
#include "ipn/ipn.h"
#include "safesocket/safesocket.h"
#include "testutil/scoped.h"

namespace lm::cmd::larkmesh_devd::testutil {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bound for anything that must happen "soon".
inline constexpr auto kPatience = 20s;

using lm::testutil::Env;
using lm::testutil::TempDir;

// Collects log lines; tests wait for one to appear.
class LogSink {
 public:
  types::logger::Logf Logf() {
    return [this](std::string_view format, base::Args args) {
      std::string line = base::Sprintfv(format, args);
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    };
  }
  // Waits for a line containing text.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return HasLocked(text); });
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    return HasLocked(text);
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  bool HasLocked(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// An in-process devd on a socket in its own temporary directory.
class Devd {
 public:
  // scenario: a built-in name or a JSON text.
  explicit Devd(std::string scenario = "home", std::function<void(Options&)> tweak = {}) {
    opts.socket_path = dir / "ld.sock";
    if (tweak) tweak(opts);
    auto sc = scenario.starts_with("{") ? ParseScenario(scenario) : LoadScenario(scenario);
    if (!sc.ok()) {
      ADD_FAILURE() << "scenario: " << sc.error().Text();
      return;
    }
    server = std::make_unique<Server>(opts, std::move(*sc), log.Logf());
    if (auto err = server->Start()) ADD_FAILURE() << "devd start: " << err.Text();
  }
  ~Devd() {
    if (server) server->Stop();
  }
  const std::string& socket() const { return opts.socket_path; }
  std::string WebURL(std::string_view path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", server->web_port(), path);
  }

  TempDir dir;
  Options opts;
  LogSink log;
  std::unique_ptr<Server> server;
};

// A front end: the program's BackendClient over a daemon connection, with a
// receive task that collects the notifications.
class FrontEnd {
 public:
  explicit FrontEnd(safesocket::ConnPtr conn) : conn_(std::move(conn)) {
    bc_ = std::make_unique<ipn::BackendClient>(types::logger::Logf{}, ipn::FrameSender(conn_));
    bc_->SetNotifyCallback([this](ipn::Notify n) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(n));
      cv_.notify_all();
    });
    reader_ = std::thread([this] {
      for (;;) {
        auto body = ipn::ReadMsg(*conn_);
        if (!body.ok()) {
          std::lock_guard lock(mu_);
          err_ = body.error();
          cv_.notify_all();
          return;
        }
        bc_->GotNotifyMsg(*body);
      }
    });
  }
  static std::unique_ptr<FrontEnd> Dial(const std::string& socket) {
    auto c = safesocket::Connect({socket, 0, false});
    if (!c.ok()) {
      ADD_FAILURE() << "connect: " << c.error().Text();
      return nullptr;
    }
    return std::make_unique<FrontEnd>(*c);
  }
  ~FrontEnd() {
    conn_->Close();
    reader_.join();
  }

  ipn::BackendClient& bc() { return *bc_; }
  safesocket::Conn& conn() { return *conn_; }

  // The next notification (after those already taken) that matches pred;
  // the ones before it are taken too. Fails the test on time-out.
  std::optional<ipn::Notify> Next(std::function<bool(const ipn::Notify&)> pred,
                                  std::string_view what) {
    std::unique_lock lock(mu_);
    std::optional<ipn::Notify> found;
    bool ok = cv_.wait_for(lock, kPatience, [&] {
      while (pos_ < got_.size()) {
        if (pred(got_[pos_++])) {
          found = got_[pos_ - 1];
          return true;
        }
      }
      return err_ ? true : false;
    });
    if (!ok || !found) ADD_FAILURE() << "no notification with " << what;
    return found;
  }
  std::optional<ipn::Notify> NextState(ipn::State s) {
    return Next([s](const ipn::Notify& n) { return n.State == s; }, "state " + ToString(s));
  }
  // Waits until the connection has ended; returns the read error.
  base::Error Ended() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return err_ ? true : false; });
    return err_;
  }
  std::vector<ipn::Notify> All() {
    std::lock_guard lock(mu_);
    return std::vector<ipn::Notify>(got_.begin(), got_.end());
  }

 private:
  safesocket::ConnPtr conn_;
  std::unique_ptr<ipn::BackendClient> bc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ipn::Notify> got_;
  size_t pos_ = 0;
  base::Error err_;
};

// A plain HTTP/1.0 exchange with 127.0.0.1:port: the whole response.
inline std::string HTTPGet(int port, std::string_view path, std::string_view extra_headers = "") {
  auto c = safesocket::DialLocalhost(port);
  if (!c.ok()) return "dial: " + c.error().Text();
  (void)(*c)->Write(
      base::Sprintf("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n%s\r\n", path, extra_headers));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// Reads until the peer closes; the bytes read.
inline std::string ReadAll(safesocket::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

}  // namespace lm::cmd::larkmesh_devd::testutil
