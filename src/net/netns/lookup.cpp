// System look-ups on a small pool of threads that callers can walk away from.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "net/netns/netns.h"

namespace lm::net::netns {

base::Result<std::vector<netaddr::Addr>> GetAddrInfo(const std::string& host, Family family) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = family == Family::k4 ? AF_INET : family == Family::k6 ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<netaddr::Addr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      out.push_back(netaddr::Addr::From4(b));
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      out.push_back(netaddr::Addr::From16(b));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

namespace {

using Answer = base::Result<std::vector<netaddr::Addr>>;

struct Job {
  std::string host;
  Family family;
  BlockingLookupFunc lookup;
  base::Chan<Answer> answer{1};  // room for the one answer: a worker never waits
};

// The pool: a queue of jobs and up to kLookupThreads workers, started when
// work arrives and ended when the queue is empty (none while idle). Workers
// are detached: one stuck in the system resolver holds nobody up, and ends
// when the resolver gives up. The pool is never destroyed, so that a worker
// still running at exit finds it.
class Pool {
 public:
  void Submit(const std::shared_ptr<Job>& job) {
    std::lock_guard l(mu_);
    queue_.push_back(job);
    if (workers_ < kLookupThreads) {
      workers_++;
      std::thread([this] { work(); }).detach();
    }
  }

  // Takes a job that no worker has started out of the queue.
  void Withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard l(mu_);
    std::erase(queue_, job);
  }

  int Workers() {
    std::lock_guard l(mu_);
    return workers_;
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::lock_guard l(mu_);
        if (queue_.empty()) {
          workers_--;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // An answer nobody waits for any more stays in the job and goes with it.
      (void)job->answer.TrySend(job->lookup(job->host, job->family));
    }
  }

  std::mutex mu_;  // guards queue_ and workers_
  std::deque<std::shared_ptr<Job>> queue_;
  int workers_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

base::Result<std::vector<netaddr::Addr>> LookupHost(const base::Context& ctx,
                                                    const std::string& host, Family family,
                                                    const BlockingLookupFunc& lookup) {
  if (base::Error err = ctx.Err()) return err;
  auto job = std::make_shared<Job>();
  job->host = host;
  job->family = family;
  job->lookup = lookup ? lookup : GetAddrInfo;
  pool().Submit(job);
  base::Result<Answer> got = job->answer.Recv(ctx);
  if (!got.ok()) {
    pool().Withdraw(job);
    return got.error();
  }
  return std::move(*got);
}

int LookupWorkers() {
  return pool().Workers();
}

}  // namespace lm::net::netns
