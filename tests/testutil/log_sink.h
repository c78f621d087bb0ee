// A log server for tests on loopback (plain HTTP): takes the uploader's
// batches (zstd or not), keeps their entries, and answers with a status the
// test chooses. One listening thread (cpp-httplib's pool), stopped and joined
// by the destructor.
#pragma once

#include <httplib.h>
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::testutil {

struct LogEntry {
  struct Tail {
    std::string client_time;
    uint32_t proc_id = 0;
    uint64_t proc_seq = 0;
    static constexpr auto JsonFields() {
      return std::tuple{base::JsonMember("client_time", &Tail::client_time),
                        base::JsonMember("proc_id", &Tail::proc_id),
                        base::JsonMember("proc_seq", &Tail::proc_seq)};
    }
  };
  std::optional<Tail> logtail;
  std::string text;
  int v = 0;
  static constexpr auto JsonFields() {
    return std::tuple{base::JsonMember("logtail", &LogEntry::logtail),
                      base::JsonMember("text", &LogEntry::text),
                      base::JsonMember("v", &LogEntry::v)};
  }
};

class LogSink {
 public:
  LogSink() {
    server_.Post(R"(/c/([^/]+)/([0-9a-f]{64}))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::string body = req.body;
                   if (req.get_header_value("Content-Encoding") == "zstd") {
                     size_t orig = std::stoul(req.get_header_value("Orig-Content-Length"));
                     std::string out(orig, '\0');
                     size_t n = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
                     if (ZSTD_isError(n) || n != orig) {
                       res.status = 400;
                       return;
                     }
                     body = std::move(out);
                   }
                   std::vector<LogEntry> entries;
                   if (base::Error err = base::Unmarshal(body, entries)) {
                     res.status = 400;
                     res.set_content(err.Text(), "text/plain");
                     return;
                   }
                   std::unique_lock l(mu_);
                   ++requests_;
                   cv_.notify_all();
                   if (status_ != 200) {
                     res.status = status_;
                     return;
                   }
                   collection_ = req.matches[1];
                   for (auto& e : entries) entries_.push_back(std::move(e));
                   cv_.notify_all();
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until the
    // thread serves them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LogSink() {
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every later batch is answered with this status (and not kept unless 200).
  void SetStatus(int status) {
    std::lock_guard l(mu_);
    status_ = status;
  }

  std::vector<LogEntry> Entries() {
    std::lock_guard l(mu_);
    return entries_;
  }
  int Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  // Waits until pred holds for the entries so far (true), or the limit passes.
  bool WaitFor(const std::function<bool(const std::vector<LogEntry>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pred(entries_); });
  }
  // Waits until more than n requests came (whatever their answer).
  bool WaitForRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return requests_ > n; });
  }
  bool WaitForText(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitFor(
        [&](const std::vector<LogEntry>& es) {
          for (const auto& e : es)
            if (e.text == text) return true;
          return false;
        },
        limit);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogEntry> entries_;
  std::string collection_;
  int status_ = 200;
  int requests_ = 0;
};

}  // namespace lm::testutil
