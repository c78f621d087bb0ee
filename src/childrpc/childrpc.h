// Remote procedure calls between the program and a child process of its own
// executable: the parent starts the child with pipes on its standard input and
// output and serves JSON-RPC 1.0 services on them; the child calls them.
//
// Messages are compact JSON objects separated by newlines:
//   request   {"method":"svc.Method","params":[<arg>],"id":<n>}
//   response  {"id":<n>,"result":<reply or null>,"error":<text or null>}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/json_read.h"

namespace lm::childrpc {

// ---- processes ----

// A started child process. Signals go through a pidfd, so they can never reach
// an unrelated process that reused the pid.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Sends a signal; "os: process already finished" once the child has ended.
  base::Error Signal(int sig);
  base::Error Kill() { return Signal(9); }
  // Blocks until the child has ended; its error is nil for exit status 0,
  // else "exit status N" or "signal: <name>".
  base::Error Wait();
  // As Wait, giving up after d; returns false on time-out.
  bool WaitFor(std::chrono::milliseconds d, base::Error* result);

  // Starts path with args (argv[0] is path) whose standard input, output and
  // error are the given descriptors (-1 inherits this process's own), in this
  // process's environment with the "NAME=value" entries of env added
  // (replacing variables of the same name).
  static base::Result<std::shared_ptr<Process>> Spawn(const std::string& path,
                                                      const std::vector<std::string>& args,
                                                      int stdin_fd, int stdout_fd, int stderr_fd,
                                                      const std::vector<std::string>& env = {});

 private:
  Process(int pid, int pidfd);
  void Reap();

  int pid_;
  int pidfd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  base::Error wait_err_;
  std::thread reaper_;
};

// How long closing the stream waits for the child to stop after the interrupt.
inline constexpr std::chrono::milliseconds kProcTimeout{1000};
// "process killed after timeout waiting for process to stop"
extern const base::Error errProcStopTimeout;

// Interrupts the child and waits up to kProcTimeout for it to end, then kills it.
base::Error closeProc(Process& p, std::chrono::milliseconds timeout = kProcTimeout);

// The parent's byte stream to a child: reads the child's standard output,
// writes its standard input. Close closes both and stops the child.
class ioPipe {
 public:
  ioPipe(int read_fd, int write_fd, std::shared_ptr<Process> proc)
      : read_fd_(read_fd), write_fd_(write_fd), proc_(std::move(proc)) {}
  ~ioPipe();
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  Process& proc() { return *proc_; }
  base::Error Close();

 private:
  std::mutex mu_;
  int read_fd_;
  int write_fd_;
  std::shared_ptr<Process> proc_;
};

// ---- services ----

// The empty argument or reply record: {} on the wire.
struct Empty {
  void WriteJSON(base::JsonWriter& w) const {
    w.BeginObject();
    w.EndObject();
  }
  // Whatever the peer sent is ignored.
  void ReadJSON(base::JsonDecoder&, base::JsonValue) {}
};

// A service's methods, by name. A handler gets the JSON text of the call's
// argument and returns the JSON text of its reply, or an error whose text goes
// back to the caller.
class Service {
 public:
  using Handler = std::function<base::Result<std::string>(std::string_view arg_json)>;
  void Method(std::string name, Handler h) { methods_[std::move(name)] = std::move(h); }
  // A method taking an Arg and filling a Reply, both (de)coded as JSON with
  // the base codecs: fn(const Arg&, Reply&) -> base::Error.
  template <class Arg, class Reply, class Fn>
  void Typed(std::string name, Fn fn) {
    Method(std::move(name),
           [fn = std::move(fn)](std::string_view arg_json) -> base::Result<std::string> {
             Arg arg{};
             if (auto err = base::Unmarshal(arg_json, arg)) return err;
             Reply reply{};
             if (auto err = fn(arg, reply)) return err;
             return base::Marshal(reply);
           });
  }
  const Handler* Find(std::string_view name) const;
  bool empty() const { return methods_.empty(); }

 private:
  std::map<std::string, Handler, std::less<>> methods_;
};

// The most threads one Serve runs calls on. A call that blocks (a long poll)
// holds one; the window process keeps two long polls open and makes its other
// calls one at a time, so its calls never wait for a thread.
inline constexpr int kMaxCallThreads = 8;

// Serves services on a pair of descriptors: reads requests from in_fd, runs
// each on a thread of a pool that grows up to kMaxCallThreads (a call beyond
// waits for a free thread), writes responses (one at a time) to out_fd.
// Threads: the caller's, which reads, and the pool's, joined before Serve
// returns.
class Dispatcher {
 public:
  // "rpc: service already defined: NAME" for a second registration.
  base::Error RegisterName(std::string name, Service svc);
  // Serves until reading fails (end of stream or undecodable input), then
  // waits for every running call to answer and returns. Does not close the
  // descriptors.
  void Serve(int in_fd, int out_fd);

 private:
  base::Result<std::string> Call(std::string_view method, std::string_view arg_json);
  std::mutex mu_;
  std::map<std::string, Service, std::less<>> services_;
};

// The parent's handle on one started child.
class Server {
 public:
  base::Error RegisterName(std::string name, Service svc) {
    return dispatcher_.RegisterName(std::move(name), std::move(svc));
  }
  // Serves JSON-RPC on the stream until it ends and every running call has
  // answered, then closes the stream (stopping the child).
  void ServeCodec();
  base::Error Close() { return pipe_->Close(); }
  int Getpid() const { return pipe_->proc().Pid(); }
  void Wait() { pipe_->proc().Wait(); }

 private:
  friend base::Result<std::unique_ptr<Server>> StartConsumer(int, const std::string&,
                                                             const std::vector<std::string>&,
                                                             const std::vector<std::string>&);
  explicit Server(std::unique_ptr<ioPipe> p) : pipe_(std::move(p)) {}
  Dispatcher dispatcher_;
  std::unique_ptr<ioPipe> pipe_;
};

// Starts path with args as a child whose standard error is output_fd. Its
// environment is this process's, with the "NAME=value" entries of env added
// (replacing variables of the same name).
base::Result<std::unique_ptr<Server>> StartConsumer(int output_fd, const std::string& path,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env = {});

// ---- the child's client ----

class Client {
 public:
  // A client on the given descriptors (the child passes its standard input
  // and output); owns them when `owns` is set.
  Client(int in_fd, int out_fd, bool owns);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls "service.Method" with the argument's JSON text and returns the
  // reply's JSON text. Fails with the server's error text, "unexpected EOF"
  // when the stream ends while waiting, or "connection is shut down" after
  // Close or the end of the stream.
  base::Result<std::string> CallRaw(std::string_view method, std::string_view arg_json);
  // The same with typed values, (de)coded with the base JSON codecs.
  template <class Arg, class Reply>
  base::Error Call(std::string_view method, const Arg& arg, Reply& reply) {
    auto a = base::Marshal(arg);
    if (!a.ok()) return a.error();
    auto r = CallRaw(method, *a);
    if (!r.ok()) return r.error();
    return base::Unmarshal(*r, reply);
  }
  // Closes the stream: standard input, then standard output.
  base::Error Close();

 private:
  struct Pending;
  void ReadLoop();
  void Fail(const base::Error& err);
  int in_fd_, out_fd_;
  int wake_[2] = {-1, -1};  // self-pipe that ends the reader on Close
  bool owns_;
  std::mutex mu_;
  std::mutex write_mu_;
  uint64_t next_id_ = 0;
  bool shutdown_ = false;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::thread reader_;
};

// The child side: a client on this process's standard input and output.
std::unique_ptr<Client> NewConsumerCodec();

// Splits a byte stream into top-level JSON objects and arrays separated by
// JSON white space.
class JsonStreamSplitter {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // Returns the next complete value, or nothing when more bytes are needed.
  // Bytes that cannot start an object or array are an error.
  base::Result<std::optional<std::string>> Next();

 private:
  std::string buf_;
  size_t scanned_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  size_t start_ = std::string::npos;
};

}  // namespace lm::childrpc
