/*
 * Starts child processes with posix_spawn and tracks each one through a pidfd. The constructor
 * starts a reaper thread that blocks in waitid on the pidfd, then records the exit error under the
 * mutex and wakes Wait and WaitFor. Signal checks the exited flag under that same mutex, so no
 * signal goes out once the exit has been recorded. StartConsumer makes two pipes, spawns the child
 * on their far ends and keeps the near ends in an ioPipe. ioPipe::Close closes both descriptors
 * and then stops the child with closeProc: interrupt, wait, kill.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/sync.h"
#include "childrpc/childrpc.h"

extern char** environ;

namespace lm::childrpc {

const base::Error errProcStopTimeout{"process killed after timeout waiting for process to stop"};

namespace {

const base::Error kProcessDone{"os: process already finished"};

// The pidfd system calls (glibc's declarations lack C linkage in C++).
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int pidfd, int sig) {
  // No siginfo and no flags; Signal reads an ESRCH failure as the child having finished.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string LowerFirst(std::string s) {
  // Only an ASCII capital is lowered, so strsignal's "Interrupt" becomes "interrupt".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Turns waitid's result into the error Wait reports: exit code 3 gives "exit status 3", and
// SIGKILL gives "signal: killed".
base::Error WaitError(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return info.si_status == 0 ? base::Error() : base::Errorf("exit status %d", info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED:
      return base::Errorf("signal: %s", LowerFirst(::strsignal(info.si_status)));
    default:
      return base::Errorf("wait: unexpected child state %d", info.si_code);
  }
}

}  // namespace

Process::Process(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {
  // The reaper starts at construction, so the child is collected even when nobody calls Wait.
  reaper_ = std::thread([this] {
    base::SetThreadName("lm-rpc-reaper");
    Reap();
  });
}

Process::~Process() {
  {
    std::unique_lock lock(mu_);
    // Killing a still-running child makes the reaper's waitid return, so the join below can
    // finish. The lock orders this check against Reap setting exited_.
    if (!exited_) PidfdSendSignal(pidfd_, SIGKILL);
  }
  // The pidfd is closed only after the reaper has returned, because waitid reads it.
  reaper_.join();
  ::close(pidfd_);
}

void Process::Reap() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  // EINTR is retried; any other waitid failure is recorded as a "wait" error in place of an exit
  // status.
  base::Error err = rc < 0 ? base::Error::FromErrno(errno, "wait") : WaitError(info);
  std::lock_guard lock(mu_);
  // exited_ and wait_err_ change together under mu_, and notify_all wakes every Wait and WaitFor.
  exited_ = true;
  wait_err_ = err;
  cv_.notify_all();
}

base::Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (exited_) return kProcessDone;
  if (PidfdSendSignal(pidfd_, sig) < 0) {
    if (errno == ESRCH) return kProcessDone;
    return base::Error::FromErrno(errno, "signal");
  }
  return {};
}

base::Error Process::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return exited_; });
  return wait_err_;
}

bool Process::WaitFor(std::chrono::milliseconds d, base::Error* result) {
  std::unique_lock lock(mu_);
  // Returns false only on time-out with the child still running; *result is then left untouched.
  if (!cv_.wait_for(lock, d, [&] { return exited_; })) return false;
  if (result) *result = wait_err_;
  return true;
}

base::Result<std::shared_ptr<Process>> Process::Spawn(const std::string& path,
                                                      const std::vector<std::string>& args,
                                                      int stdin_fd, int stdout_fd, int stderr_fd,
                                                      const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A descriptor of -1 skips the dup2, so the child keeps the parent's own standard stream.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stderr_fd, STDERR_FILENO);
  // Nothing else reaches the child, not even descriptors that a library
  // opened without close-on-exec (accepted connections, for one).
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  // The child starts with the default signal dispositions and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  // The pointers borrow from path and args, which outlive posix_spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) {
    std::string_view entry(*e);
    // An inherited entry is dropped when an extra entry has the same name before '='. For example,
    // env {"LANG=C"} drops "LANG=en_US", and "LANG=C" is appended after the inherited entries.
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& extra) {
      size_t eq = extra.find('=');
      return entry.substr(0, entry.find('=')) == std::string_view(extra).substr(0, eq);
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return base::Error::FromErrno(rc, "fork/exec", path);
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // The pid cannot be tracked without a pidfd, so the child is killed and reaped right away
    // rather than left running.
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Error::FromErrno(e, "pidfd_open");
  }
  return std::shared_ptr<Process>(new Process(pid, pidfd));
}

base::Error closeProc(Process& p, std::chrono::milliseconds timeout) {
  // A failed interrupt, such as on an already finished child, returns at once without waiting.
  if (auto err = p.Signal(SIGINT)) return err;
  base::Error wait_err;
  // A child that ends from the interrupt reports "signal: interrupt" here.
  if (p.WaitFor(timeout, &wait_err)) return wait_err;
  // There is no wait after the kill; the reaper collects the child.
  if (auto err = p.Kill())
    return base::Errorf("error killing process after timeout: %s", err.Text());
  return errProcStopTimeout;
}

ioPipe::~ioPipe() {
  std::lock_guard lock(mu_);
  // Closes whichever descriptors Close has not already taken.
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

base::Error ioPipe::Close() {
  int r, w;
  {
    std::lock_guard lock(mu_);
    // Both descriptors become -1 under the lock. A second Close therefore reports "file already
    // closed" and never closes a number that has since been reused.
    r = std::exchange(read_fd_, -1);
    w = std::exchange(write_fd_, -1);
  }
  auto close_fd = [](int fd, const char* name) -> base::Error {
    if (fd < 0) return base::Errorf("close %s: file already closed", name);
    if (::close(fd) < 0) return base::Error::FromErrno(errno, "close", name);
    return {};
  };
  base::Error rerr = close_fd(r, "|0");
  base::Error werr = close_fd(w, "|1");
  base::Error stop = closeProc(*proc_);
  // The stop error takes precedence over the write side's error, which takes precedence over the
  // read side's.
  if (stop) return stop;
  if (werr) return werr;
  return rerr;
}

base::Result<std::unique_ptr<Server>> StartConsumer(int output_fd, const std::string& path,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env) {
  int in[2], out[2];  // child's standard input and output
  // Close-on-exec keeps these ends out of other children. The dup2 in Spawn gives this child
  // copies that stay open.
  if (::pipe2(in, O_CLOEXEC) < 0) return base::Error::FromErrno(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Error::FromErrno(e, "pipe");
  }
  auto proc = Process::Spawn(path, args, in[0], out[1], output_fd, env);
  ::close(in[0]);
  ::close(out[1]);
  if (!proc.ok()) {
    ::close(in[1]);
    ::close(out[0]);
    return proc.error();
  }
  // The ioPipe reads the child's standard output and writes its standard input; it shares
  // ownership of the Process.
  return std::unique_ptr<Server>(new Server(std::make_unique<ioPipe>(out[0], in[1], *proc)));
}

}  // namespace lm::childrpc
