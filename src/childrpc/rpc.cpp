/*
 * Carries JSON-RPC as newline-separated objects over a pair of descriptors. On both sides a
 * JsonStreamSplitter cuts the bytes read into complete values, and simdjson parses each one.
 * Dispatcher::Serve reads requests on the caller's thread and pulls out the id, method and first
 * parameter. It hands each call to a CallPool worker, which runs the handler and writes the
 * response under a shared write mutex. Client writes requests with rising ids and parks each
 * caller on a Pending record keyed by id. Its reader thread fills the records as responses arrive,
 * and Fail and Close end every waiting call with an error.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <simdjson.h>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "childrpc/childrpc.h"

namespace lm::childrpc {

namespace {

// Writes all of s; false when the other end has gone.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial write continues from where it stopped; any error other than EINTR returns false.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writing into a pipe whose reader has gone must fail with EPIPE, not end
// the process.
void IgnoreSigpipe() {
  static std::once_flag once;
  // Installed once, for the whole process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string Minify(simdjson::dom::element e) {
  return simdjson::minify(e);
}

}  // namespace

// ---- stream splitting ----

base::Result<std::optional<std::string>> JsonStreamSplitter::Next() {
  // The scan position, depth and string state persist across calls, so a value split over several
  // reads resumes where it stopped. For example, {"a":"}"} fed as {"a":"} and then "} ends only at
  // the final brace, because the brace inside the string is skipped.
  for (; scanned_ < buf_.size(); scanned_++) {
    char c = buf_[scanned_];
    if (start_ == std::string::npos) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      // Only objects and arrays can be framed by depth. A bare number or string at top level is an
      // error, and that ends the reading loop.
      if (c != '{' && c != '[') {
        return base::Errorf("invalid character %q looking for beginning of value",
                            std::string(1, c));
      }
      start_ = scanned_;
      depth_ = 1;
      continue;
    }
    if (in_string_) {
      // A backslash makes the next byte skipped, so \" does not end the string.
      if (escape_)
        escape_ = false;
      else if (c == '\\')
        escape_ = true;
      else if (c == '"')
        in_string_ = false;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      std::string value = buf_.substr(start_, scanned_ + 1 - start_);
      // The value and any white space before it are dropped from the buffer, and scanning restarts
      // at 0 in the remainder.
      buf_.erase(0, scanned_ + 1);
      scanned_ = 0;
      start_ = std::string::npos;
      return std::optional<std::string>(std::move(value));
    }
  }
  return std::optional<std::string>();
}

// ---- server ----

const Service::Handler* Service::Find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

base::Error Dispatcher::RegisterName(std::string name, Service svc) {
  std::lock_guard lock(mu_);
  // A service with no methods is refused.
  if (svc.empty())
    return base::Errorf("rpc.Register: type %s has no exported methods of suitable type", name);
  if (services_.count(name)) return base::Errorf("rpc: service already defined: %s", name);
  services_.emplace(std::move(name), std::move(svc));
  return {};
}

base::Result<std::string> Dispatcher::Call(std::string_view method, std::string_view arg_json) {
  // The split is at the last dot, so "a.b.C" names service "a.b" and method "C".
  size_t dot = method.rfind('.');
  if (dot == std::string_view::npos) {
    return base::Errorf("rpc: service/method request ill-formed: %s", method);
  }
  const Service::Handler* h = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = services_.find(method.substr(0, dot));
    if (it == services_.end()) return base::Errorf("rpc: can't find service %s", method);
    // Insertions into std::map do not move existing entries, so this handler pointer stays usable
    // after the lock is released.
    h = it->second.Find(method.substr(dot + 1));
  }
  if (!h) return base::Errorf("rpc: can't find method %s", method);
  return (*h)(arg_json);
}

namespace {

// The threads that run the calls of one Serve: a new one starts when a call
// comes and every thread is busy, up to kMaxCallThreads; further calls wait
// in order for a free thread. Idle threads sleep on a condition variable.
// Finish waits for every call and joins the threads.
class CallPool {
 public:
  void Run(std::function<void()> call) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(call));
    // Each idle thread takes one waiting call; a call left over gets a thread.
    if (queue_.size() > idle_ && threads_.size() < static_cast<size_t>(kMaxCallThreads)) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      // Workers return only once the queue is empty, so calls already queued still run and answer.
      done_ = true;
      cv_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    base::SetThreadName("lm-rpc-call");
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      idle_--;
      if (queue_.empty()) return;  // done, and every call has run
      std::function<void()> call = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      call();
      // The call's captures are destroyed outside the mutex.
      call = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;  // only Run and Finish touch it, on the reader
};

}  // namespace

void Dispatcher::Serve(int in_fd, int out_fd) {
  IgnoreSigpipe();
  std::mutex write_mu;
  CallPool calls;

  // Result text goes in unchanged, so a handler must return valid JSON; error text is escaped as a
  // JSON string.
  auto respond = [&](const std::string& id_json, const base::Result<std::string>& r) {
    std::string line = "{\"id\":" + id_json + ",\"result\":";
    if (r.ok()) {
      line += *r;
      line += ",\"error\":null}\n";
    } else {
      line += "null,\"error\":";
      base::AppendJsonString(line, r.error().Text());
      line += "}\n";
    }
    // The mutex keeps lines from interleaving when calls finish together. A failed write is
    // ignored.
    std::lock_guard lock(write_mu);
    WriteAll(out_fd, line);
  };

  simdjson::dom::parser parser;
  JsonStreamSplitter splitter;
  char buf[64 * 1024];
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End-of-stream or a read error stops reading; calls already running still answer.
    if (n <= 0) break;
    splitter.Feed(std::string_view(buf, static_cast<size_t>(n)));
    for (;;) {
      auto next = splitter.Next();
      if (!next.ok()) {
        reading = false;  // undecodable input ends the stream
        break;
      }
      if (!next->has_value()) break;
      simdjson::dom::element req;
      // The parser is reused for each request and invalidates earlier elements. That is why id,
      // method and argument are copied into strings before the next parse.
      if (parser.parse(**next).get(req) != simdjson::SUCCESS || !req.is_object()) {
        reading = false;
        break;
      }
      std::string id_json = "null";
      simdjson::dom::element id;
      // The id is echoed back as its minified JSON, whatever its type; a missing id gives null.
      if (req["id"].get(id) == simdjson::SUCCESS) id_json = Minify(id);
      std::string_view method;
      if (req["method"].get(method) != simdjson::SUCCESS) {
        respond(id_json, base::Error("rpc: service/method request ill-formed: "));
        continue;
      }
      simdjson::dom::element params;
      if (req["params"].get(params) != simdjson::SUCCESS || params.is_null()) {
        respond(id_json, base::Error("jsonrpc: request body missing params"));
        continue;
      }
      std::string arg = "null";
      simdjson::dom::array arr;
      // Only the first array element is the argument, and an empty array gives "null". A params
      // value that is not an array is passed whole.
      if (params.get(arr) == simdjson::SUCCESS) {
        if (arr.size() > 0) arg = Minify(arr.at(0).value());
      } else {
        arg = Minify(params);
      }
      // id, method and argument are captured by value, since the parser's buffer changes with the
      // next request. respond and this are captured by reference and stay valid because Finish
      // joins every worker before Serve returns.
      calls.Run([&, id_json, m = std::string(method), arg] { respond(id_json, Call(m, arg)); });
    }
  }
  calls.Finish();
}

void Server::ServeCodec() {
  // Serve returns only after every call has answered, so closing here cannot cut off a response.
  dispatcher_.Serve(pipe_->read_fd(), pipe_->write_fd());
  pipe_->Close();
}

// ---- client ----

struct Client::Pending {
  // All fields are guarded by Client::mu_, and cv is waited on with that mutex.
  bool done = false;
  base::Error err;
  std::string result;
  std::condition_variable cv;
};

Client::Client(int in_fd, int out_fd, bool owns) : in_fd_(in_fd), out_fd_(out_fd), owns_(owns) {
  IgnoreSigpipe();
  // Without a wake pipe, the reader polls only its input and ends only when that input ends or
  // fails.
  if (::pipe2(wake_, O_CLOEXEC) < 0) wake_[0] = wake_[1] = -1;
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Client::Fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  // shutdown_ makes every later CallRaw fail at once. Each waiting caller gets err, and the map is
  // emptied.
  shutdown_ = true;
  for (auto& [id, p] : pending_) {
    p->err = err;
    p->done = true;
    p->cv.notify_all();
  }
  pending_.clear();
}

void Client::ReadLoop() {
  simdjson::dom::parser parser;
  JsonStreamSplitter splitter;
  char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Input on the wake pipe means Close has asked the reader to stop.
    if (rc < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.Feed(std::string_view(buf, static_cast<size_t>(n)));
    for (;;) {
      auto next = splitter.Next();
      if (!next.ok()) {
        Fail(next.error());
        return;
      }
      if (!next->has_value()) break;
      simdjson::dom::element resp;
      uint64_t id;
      // The id must read as an unsigned integer; other values are skipped.
      if (parser.parse(**next).get(resp) != simdjson::SUCCESS ||
          resp["id"].get(id) != simdjson::SUCCESS) {
        continue;  // not a response to anything we sent
      }
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id);
        // A caller whose write failed removes its own entry, so a late reply for it is dropped
        // here.
        if (it == pending_.end()) continue;  // nobody waits for this id: dropped
        p = it->second;
        pending_.erase(it);
      }
      std::string_view etext;
      simdjson::dom::element result;
      // p is filled under mu_ because CallRaw reads done and the result under that mutex. A
      // non-string error (null) falls through to the result, and a missing result becomes "null".
      std::lock_guard lock(mu_);
      if (resp["error"].get(etext) == simdjson::SUCCESS) {
        p->err = base::Error(std::string(etext));
      } else if (resp["result"].get(result) == simdjson::SUCCESS) {
        p->result = Minify(result);
      } else {
        p->result = "null";
      }
      p->done = true;
      p->cv.notify_all();
    }
  }
  // End of stream or a read failure gives every waiting caller "unexpected EOF" and refuses
  // further calls.
  Fail(base::ErrUnexpectedEOF);
}

base::Result<std::string> Client::CallRaw(std::string_view method, std::string_view arg_json) {
  auto p = std::make_shared<Pending>();
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return base::Error("connection is shut down");
    // Ids start at 0 and rise by one per call under mu_, so ids in flight never repeat.
    id = next_id_++;
    pending_[id] = p;
  }
  std::string line = "{\"method\":";
  base::AppendJsonString(line, method);
  line += ",\"params\":[";
  // Empty argument text is sent as {}, the encoding of Empty.
  line += arg_json.empty() ? std::string_view("{}") : arg_json;
  line += "],\"id\":" + std::to_string(id) + "}\n";
  bool ok;
  {
    std::lock_guard lock(write_mu_);
    // A separate write mutex lets the reader keep delivering replies while a write is blocked.
    ok = WriteAll(out_fd_, line);
  }
  std::unique_lock lock(mu_);
  // A reply that has already arrived wins over a failed write. Otherwise the entry is removed and
  // EPIPE is returned.
  if (!ok && !p->done) {
    pending_.erase(id);
    return base::Error::FromErrno(EPIPE, "write", "|1");
  }
  p->cv.wait(lock, [&] { return p->done; });
  if (p->err) return p->err;
  return std::move(p->result);
}

base::Error Client::Close() {
  {
    std::lock_guard lock(mu_);
    // Once the descriptors have been released, a second Close reports "connection is shut down".
    if (shutdown_ && in_fd_ < 0) return base::Error("connection is shut down");
    shutdown_ = true;
  }
  // One byte on the wake pipe makes the reader's poll return.
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  // The reader thread cannot join itself, so the join is skipped when Close runs on it.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // With the reader stopped, this releases any caller still waiting for a reply.
  Fail(base::Error("connection is shut down"));
  base::Error in_err, out_err;
  std::lock_guard lock(mu_);
  // Descriptors are closed only when owned. An error closing output takes precedence over one
  // closing input.
  if (owns_ && in_fd_ >= 0) {
    if (::close(in_fd_) < 0) in_err = base::Error::FromErrno(errno, "close", "/dev/stdin");
    if (::close(out_fd_) < 0) out_err = base::Error::FromErrno(errno, "close", "/dev/stdout");
  }
  in_fd_ = out_fd_ = -1;
  return out_err ? out_err : in_err;
}

std::unique_ptr<Client> NewConsumerCodec() {
  return std::make_unique<Client>(STDIN_FILENO, STDOUT_FILENO, true);
}

}  // namespace lm::childrpc
