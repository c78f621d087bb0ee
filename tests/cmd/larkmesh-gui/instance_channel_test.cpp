/*
 * Tests the named-pipe channel through which other processes reach a running instance.
 * fifoSendEvent and fifoGetEvent meet on a FIFO at opts_.dir plus the channel name; the receiver
 * removes the pipe after each message, and the first JSON value of a message updates the caller's
 * GUIControlEvent field by field. fifoGetEventLoop repeats receives, logging a new failure once
 * and pausing opts_.retry after it, until its handler returns true or its context ends.
 * StartInstanceChannel runs that loop for instance 77 and hands each invocation's token over a
 * channel. RawWriter and OrderedSender drive the pipe as a sender would.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "types/logger/logger.h"

#include "cmd/larkmesh-gui/instance_channel.h"

namespace lm::cmd::larkmesh_gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The instance tests start StartInstanceChannel with 77 and reach it through this name and path_.
constexpr std::string_view kName = "larkmesh-main-event-77";

class FifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test keeps the pipes of separate runs apart.
    char tmpl[] = "/tmp/fifo-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Ends in a slash; the tests find the pipe at dir_/kName, so the name is placed right after
    // it.
    opts_.dir = dir_.string() + "/";
    // Bounds how long a sender waits for a receiver; tests that expect no receiver lower it.
    opts_.send_wait = 3s;
    path_ = dir_ / kName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw bytes as a sender would, once the pipe exists.
  std::jthread RawWriter(std::string data) {
    if (!fs::exists(path_)) {
      // The writer makes the FIFO (mode 0600, owned by this user) when the receiver has not yet
      // made it, so its open waits for the receiver instead of failing on a missing path.
      EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }
    return std::jthread([path = path_, data] {
      // The receiver may stop reading early; that must not kill the test.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      // SIGPIPE is blocked in this thread only, so writing to a pipe whose reader has gone fails
      // with EPIPE instead of ending the test process.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // Blocks until a reader opens the FIFO.
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Empty data only opens and closes the pipe, which the reader sees as EOF.
      if (!data.empty()) (void)!write(fd, data.data(), data.size());
      close(fd);
    });
  }

  fs::path dir_, path_;
  FifoOptions opts_;
};

TEST_F(FifoTest, SendThenReceive) {
  GUIControlEvent got;
  auto receiver = std::async(std::launch::async, [&] { return fifoGetEvent(kName, got, opts_); });
  base::Error sent = fifoSendEvent(kName, {.Focus = std::nullopt, .Invoked = true}, opts_);
  EXPECT_FALSE(sent) << sent.Text();
  base::Error err = receiver.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, (GUIControlEvent{.Focus = std::nullopt, .Invoked = true}));
  // The receiver removes the pipe once it has read the message.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(FifoTest, SenderFirstCreatesPipeAndWaits) {
  auto sender = std::async(std::launch::async, [&] {
    return fifoSendEvent(kName, {.Focus = true, .Invoked = std::nullopt}, opts_);
  });
  // The sender creates the pipe (mode 0600) and waits for a receiver.
  while (!fs::exists(fs::symlink_status(path_))) std::this_thread::sleep_for(1ms);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Still waiting 50 ms later, because no receiver has opened the pipe.
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);

  GUIControlEvent got;
  base::Error err = fifoGetEvent(kName, got, opts_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(got, (GUIControlEvent{.Focus = true, .Invoked = std::nullopt}));
}

TEST_F(FifoTest, SenderWaitIsBounded) {
  opts_.send_wait = 200ms;
  auto start = std::chrono::steady_clock::now();
  base::Error err = fifoSendEvent(kName, {.Focus = std::nullopt, .Invoked = true}, opts_);
  ASSERT_TRUE(err);
  // The sender waits out send_wait before it gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(err.Text().rfind("open/create fifo failed: no receiver opened ", 0), 0u) << err.Text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << "the sender made the pipe and gave up";

  // A pipe that was there before the sender stays when it gives up.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  // The pipe already there when this send starts is not one the sender made, so it is left in
  // place.
  err = fifoSendEvent(kName, {.Focus = std::nullopt, .Invoked = true}, opts_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path_))) << "someone else's pipe was removed";
}

TEST_F(FifoTest, ReceiverKeepsRecordBetweenMessages) {
  GUIControlEvent ev;
  struct Step {
    std::string message;
    GUIControlEvent want;
  };
  // ev is reused, and each message changes only the fields it names. Traced: the first message
  // gives {true, true}; {"Focus":null} clears Focus only, giving {nullopt, true}; {"Invoked":null}
  // clears the other, giving {}; of two values only the first is read, so Invoked is false.
  const Step steps[] = {
      {R"({"Focus":true,"Invoked":true})"
       "\n",
       {.Focus = true, .Invoked = true}},
      {R"({"Focus":null})"
       "\n",
       {.Focus = std::nullopt, .Invoked = true}},
      {R"({"Invoked":null})", {}},
      // Only the first value counts.
      {R"({"Invoked":false}{"Invoked":true})", {.Focus = std::nullopt, .Invoked = false}},
  };
  for (const Step& s : steps) {
    auto writer = RawWriter(s.message);
    base::Error err = fifoGetEvent(kName, ev, opts_);
    EXPECT_FALSE(err) << s.message << ": " << err.Text();
    EXPECT_EQ(ev, s.want) << s.message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  }
}

TEST_F(FifoTest, BadMessagesAreErrorsAndPipeIsRemoved) {
  struct Case {
    std::string message, error;
  };
  // Empty input or whitespace alone reads as EOF, and a value cut off midway as unexpected EOF.
  // The run of kMaxMessage + 10 bytes is refused with its own error.
  const Case cases[] = {
      {"", "EOF"},
      {"   \n", "EOF"},
      {R"({"Invoked":tr)", "unexpected EOF"},
      {"not json at all\n", ""},
      {R"({"Invoked":"yes"})",
       "json: cannot unmarshal string into Go struct field GUIControlEvent.Invoked of type bool"},
      {std::string(kMaxMessage + 10, '['), "message longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // Each case starts with Focus set, so an error that had changed the record would show.
    GUIControlEvent ev{.Focus = true, .Invoked = std::nullopt};
    auto writer = RawWriter(c.message);
    base::Error err = fifoGetEvent(kName, ev, opts_);
    // Joined before the next case, so the writer has finished (or failed with EPIPE) before the
    // pipe is made again.
    writer.join();
    ASSERT_TRUE(err) << c.message;
    // An empty expected text accepts any error.
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_EQ(ev, (GUIControlEvent{.Focus = true, .Invoked = std::nullopt})) << c.message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << c.message;
  }
}

TEST_F(FifoTest, WakeEndsTheWait) {
  // The counter starts at 0; writing 1 below makes the eventfd readable, which fifoGetEvent takes
  // as a wake.
  int wake = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  GUIControlEvent ev;
  auto receiver =
      std::async(std::launch::async, [&] { return fifoGetEvent(kName, ev, opts_, wake); });
  // Still blocked, since no sender has come.
  EXPECT_EQ(receiver.wait_for(50ms), std::future_status::timeout);
  uint64_t one = 1;
  ASSERT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
  EXPECT_EQ(receiver.get(), base::ErrCanceled);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  close(wake);
}

// Anything at the pipe's path that is not a FIFO of this user is refused by
// both sides and left where it is.
TEST_F(FifoTest, ForeignFilesAreRefused) {
  struct Case {
    std::string what;
    std::function<bool()> plant;  // false: cannot be set up here
    std::string reason;
  };
  fs::path target = dir_ / "target";
  const Case cases[] = {
      {"regular file",
       [&] {
         std::ofstream(path_) << R"({"Invoked":true})";
         return true;
       },
       "not a named pipe"},
      {"symlink to a FIFO",
       [&] {
         // The target is a real FIFO, yet the path itself is refused because it is a link.
         return mkfifo(target.c_str(), 0600) == 0 && symlink(target.c_str(), path_.c_str()) == 0;
       },
       "not a named pipe"},
      {"symlink to nowhere", [&] { return symlink("/nonexistent", path_.c_str()) == 0; },
       "not a named pipe"},
      {"directory", [&] { return mkdir(path_.c_str(), 0700) == 0; }, "not a named pipe"},
      {"FIFO of another user",
       [&] {
         // Only root can give a file to another uid; for other users this case is skipped below.
         return geteuid() == 0 && mkfifo(path_.c_str(), 0666) == 0 &&
                chown(path_.c_str(), 65534, 65534) == 0;
       },
       "owned by user 65534, not by this user"},
  };
  // Bounds the sender's wait so no case can cost the full 3 s.
  opts_.send_wait = 300ms;
  for (const Case& c : cases) {
    // Both the planted path and the symlink's target are cleared before each case.
    fs::remove_all(path_);
    fs::remove_all(target);
    if (!c.plant()) {
      // Another user's file can only be made by root.
      if (geteuid() != 0 && c.what == "FIFO of another user") continue;
      ADD_FAILURE() << "cannot plant: " << c.what;
      continue;
    }
    GUIControlEvent ev;
    base::Error got = fifoGetEvent(kName, ev, opts_);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got.Text(), "open/create fifo failed: refusing " + path_.string() + ": " + c.reason)
        << c.what;
    base::Error sent = fifoSendEvent(kName, {.Focus = std::nullopt, .Invoked = true}, opts_);
    ASSERT_TRUE(sent) << c.what;
    // Both sides refuse with the same text.
    EXPECT_EQ(sent.Text(), got.Text()) << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_))) << c.what;
  }
}

TEST_F(FifoTest, InvalidNames) {
  // The last name is three bytes with a NUL in the middle.
  const std::string names[] = {"", ".", "..", "a/b", "../../etc/passwd", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    GUIControlEvent ev;
    base::Error err = fifoGetEvent(name, ev, opts_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("invalid channel name"), std::string::npos) << err.Text();
    EXPECT_TRUE(fifoSendEvent(name, ev, opts_));
    EXPECT_TRUE(fifoRemove(name, opts_));
  }
  // No call, not even a failed one, created anything in the directory.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FifoTest, Remove) {
  // Removing a pipe that is not there is not an error.
  EXPECT_FALSE(fifoRemove(kName, opts_));  // nothing there
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(fifoRemove(kName, opts_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  // A non-empty directory at the path cannot be removed, so fifoRemove reports it.
  fs::create_directories(path_ / "x");
  base::Error err = fifoRemove(kName, opts_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("remove failed: ", 0), 0u) << err.Text();
}

// Lines logged by the loop, with the time each was written.
struct LogCapture {
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
  // Each line is stored with the time it arrived, so tests can measure the pause between a failure
  // and the next attempt.
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line, std::chrono::steady_clock::now());
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

// Polls symlink_status, so a link or a pipe counts as present without being followed or opened.
void WaitForPipe(const fs::path& p) {
  while (!fs::exists(fs::symlink_status(p))) std::this_thread::sleep_for(1ms);
}

// Sends each message on a pipe other than the one the previous message went
// through. A sender that opens the pipe while the receiver is still finishing
// the previous message may lose its message, which tests must not leave to
// chance. Holding the last pipe open keeps its inode number from being reused.
class OrderedSender {
 public:
  OrderedSender(fs::path path, FifoOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {}
  ~OrderedSender() {
    if (last_ >= 0) close(last_);
  }
  base::Error Send(const GUIControlEvent& ev) {
    struct stat last {};
    // The inode of the pipe the last message went through, to tell a new pipe from it.
    if (last_ >= 0) fstat(last_, &last);
    int fd = -1;
    for (;;) {
      // O_PATH opens the entry without opening the FIFO for reading or writing, so it neither
      // blocks nor counts as a sender; O_NOFOLLOW keeps it on the entry itself.
      fd = open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      // The first message takes whatever pipe is there; later ones wait for a different inode,
      // that is, until the receiver has removed the last pipe and made a new one.
      if (fd >= 0 && fstat(fd, &st) == 0 && (last_ < 0 || st.st_ino != last.st_ino)) break;
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(1ms);
    }
    // fifoSendEvent opens the path by name itself; fd only records which pipe was there.
    base::Error err = fifoSendEvent(kName, ev, opts_);
    if (err) {
      // On failure last_ keeps the earlier pipe, so the next Send still waits for a new one.
      close(fd);
      return err;
    }
    if (last_ >= 0) close(last_);
    last_ = fd;
    return {};
  }

  // Waits until the receiver has removed the pipe of the last message.
  void WaitRemoved() {
    for (;;) {
      struct stat st {};
      // st_nlink falls to 0 once the receiver unlinks the pipe, and fstat still works through the
      // held descriptor. With no message sent yet, fstat on -1 fails and this returns at once.
      if (fstat(last_, &st) != 0 || st.st_nlink == 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  fs::path path_;
  FifoOptions opts_;
  int last_ = -1;
};

TEST_F(FifoTest, LoopLogsFailureAndRetriesAfterPause) {
  LogCapture log;
  opts_.log = log.fn();
  opts_.retry = 300ms;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  GUIControlEvent ev;
  std::vector<GUIControlEvent> seen;
  std::jthread loop([&, ctx = ctx] {
    fifoGetEventLoop(
        ctx, kName, ev,
        [&](GUIControlEvent& e) {
          seen.push_back(e);
          // Stops the loop at the first event with Invoked true.
          return e.Invoked == true;
        },
        opts_);
  });

  WaitForPipe(path_);
  // Not JSON: the receive fails, is logged, and its pipe is removed.
  RawWriter("this is not JSON\n").join();
  while (log.size() == 0) std::this_thread::sleep_for(1ms);
  // The failed receive removed its pipe; the next attempt makes a new one.
  WaitForPipe(path_);
  // Taken when the new pipe appears. The gap from the logged failure must be at least the 300 ms
  // retry.
  auto reopened = std::chrono::steady_clock::now();
  OrderedSender sender(path_, opts_);
  ASSERT_FALSE(sender.Send({.Focus = true, .Invoked = std::nullopt}));
  ASSERT_FALSE(sender.Send({.Focus = std::nullopt, .Invoked = true}));
  loop.join();  // the handler said stop

  // One failure gives exactly one line.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.lines[0].first.rfind("fifoServer fifoGetEvent larkmesh-main-event-77 err: ", 0), 0u)
      << log.lines[0].first;
  EXPECT_GE(reopened - log.lines[0].second, 300ms);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (GUIControlEvent{.Focus = true, .Invoked = std::nullopt}));
  EXPECT_EQ(seen[1], (GUIControlEvent{.Focus = std::nullopt, .Invoked = true}));
  cancel();
}

// A file that is refused at the pipe's path stays there until someone removes
// it; the loop logs the refusal once, not once per retry, and logs the next
// different failure again.
TEST_F(FifoTest, LoopLogsARefusedFileOnce) {
  LogCapture log;
  opts_.log = log.fn();
  opts_.retry = 10ms;
  // A regular file at the pipe's path, which the receiver refuses on every attempt.
  std::ofstream(path_) << R"({"Invoked":true})";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  GUIControlEvent ev;
  std::jthread loop([&, ctx = ctx] {
    fifoGetEventLoop(ctx, kName, ev, [](GUIControlEvent& e) { return e.Invoked == true; }, opts_);
  });
  while (log.size() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);  // some thirty retries
  // Though there were about thirty refused attempts, the refusal is logged only once.
  EXPECT_EQ(log.size(), 1u);

  // With the file gone, the next attempt makes a pipe, and the different failure that follows is
  // logged again.
  fs::remove(path_);
  WaitForPipe(path_);
  RawWriter("not JSON\n").join();
  while (log.size() < 2) std::this_thread::sleep_for(1ms);
  WaitForPipe(path_);
  OrderedSender sender(path_, opts_);
  ASSERT_FALSE(sender.Send({.Focus = std::nullopt, .Invoked = true}));
  loop.join();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log.lines[0].first.find("refusing " + path_.string() + ": not a named pipe"),
            std::string::npos)
      << log.lines[0].first;
  EXPECT_EQ(log.lines[1].first.find("refusing"), std::string::npos) << log.lines[1].first;
  cancel();
}

TEST_F(FifoTest, LoopEndsWithContext) {
  LogCapture log;
  opts_.log = log.fn();
  // A 10 s retry, so a loop that stayed in its pause would miss the 5 s bound below.
  opts_.retry = 10s;
  // The first round cancels while waiting for a sender; the second cancels during the pause after
  // a failure.
  for (bool in_retry : {false, true}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    GUIControlEvent ev;
    std::jthread loop([&, ctx = ctx] {
      fifoGetEventLoop(
          ctx, kName, ev, [](GUIControlEvent&) { return false; }, opts_);
    });
    WaitForPipe(path_);
    if (in_retry) {
      RawWriter("").join();  // EOF: logged, then a 10 s pause
      while (log.size() == 0) std::this_thread::sleep_for(1ms);
    }
    auto start = std::chrono::steady_clock::now();
    cancel();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // Only the second round's EOF was logged; cancelling itself logs nothing.
  EXPECT_EQ(log.size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(FifoTest, LoopLogsThroughLineLoggerByDefault) {
  std::mutex mu;
  std::vector<std::string> lines;
  // opts_.log is left unset, so the loop writes to the process-wide line logger. Its output is
  // captured here.
  types::logger::LineLogger& std_log = types::logger::Std();
  std_log.SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return base::Error();
  });
  opts_.retry = 10s;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  GUIControlEvent ev;
  std::jthread loop([&, ctx = ctx] {
    fifoGetEventLoop(
        ctx, kName, ev, [](GUIControlEvent&) { return false; }, opts_);
  });
  WaitForPipe(path_);
  RawWriter("").join();
  for (;;) {
    std::lock_guard lock(mu);
    if (!lines.empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  cancel();
  loop.join();
  // Restored to fd 2 only after join, when the loop can no longer write through the lambda that
  // refers to these locals.
  std_log.SetOutput(types::logger::FdWriter(2));
  ASSERT_EQ(lines.size(), 1u);
  // ends_with ignores anything the logger puts before the message.
  EXPECT_TRUE(lines[0].ends_with("fifoServer fifoGetEvent larkmesh-main-event-77 err: EOF\n"))
      << lines[0];
}

TEST_F(FifoTest, InstanceHandsInvocationsOverOneAtATime) {
  LogCapture log;
  opts_.log = log.fn();
  auto [run, cancel] = base::WithCancel(base::Background());
  // Capacity 0: a send completes only when the controller receives it, so the task hands over one
  // invocation at a time.
  base::Chan<std::string> invoke(0);
  base::WaitGroup shutdown;
  std::jthread task = StartInstanceChannel(run, invoke, shutdown, 77, opts_);

  // Messages without Invoked true are ignored.
  OrderedSender sender(path_, opts_);
  ASSERT_FALSE(sender.Send({.Focus = std::nullopt, .Invoked = std::nullopt}));
  ASSERT_FALSE(sender.Send({.Focus = true, .Invoked = false}));
  ASSERT_FALSE(sender.Send({.Focus = std::nullopt, .Invoked = true}));
  // The task now waits for the controller, and nobody reads the pipe.
  FifoOptions quick = opts_;
  quick.send_wait = 300ms;
  // Waits until the task has read the third message and removed its pipe. The task is then blocked
  // handing it over, so the quick sender finds no receiver and fails after 300 ms.
  sender.WaitRemoved();
  EXPECT_TRUE(fifoSendEvent(kName, {.Focus = std::nullopt, .Invoked = true}, quick));

  auto [wait, stop_wait] = base::WithTimeout(base::Background(), 10s);
  EXPECT_TRUE(invoke.Recv(wait).ok());
  // Only the third message was handed over; the quick send never reached the task.
  EXPECT_EQ(invoke.TryRecv().error(), base::ErrWouldBlock);
  ASSERT_FALSE(sender.Send({.Focus = std::nullopt, .Invoked = true}));
  EXPECT_TRUE(invoke.Recv(wait).ok());
  stop_wait();

  // A pending invocation is dropped when the run ends; the clean-up removes the pipe.
  ASSERT_FALSE(sender.Send({.Focus = std::nullopt, .Invoked = true}));
  // The last message is read but never handed over, and cancelling drops it.
  cancel();
  shutdown.Wait();
  task.join();
  // Once shutdown is done, the pipe has been removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  // Neither the ignored messages nor the dropped one logged anything.
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(FifoTest, InstanceHandsOnEachLaunchsOwnActivationToken) {
  auto [run, cancel] = base::WithCancel(base::Background());
  base::Chan<std::string> invoke(0);
  base::WaitGroup shutdown;
  std::jthread task = StartInstanceChannel(run, invoke, shutdown, 77, opts_);
  auto [wait, stop_wait] = base::WithTimeout(base::Background(), 10s);
  OrderedSender sender(path_, opts_);
  struct Case {
    std::optional<std::string> sent;
    std::string handed;
  };
  // An absent token is handed on as empty, not as the one before it. "not a token" and a
  // 600-character string are also handed on as empty.
  const Case cases[] = {
      {"launch-1_TIME100", "launch-1_TIME100"},
      // A launch without a token does not get the one before it.
      {std::nullopt, ""},
      {"launch-2_TIME200", "launch-2_TIME200"},
      {"not a token", ""},
      {std::string(600, 't'), ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(sender.Send({.Focus = std::nullopt, .Invoked = true, .ActivationToken = c.sent}));
    auto got = invoke.Recv(wait);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.handed) << c.sent.value_or("(none)");
  }
  stop_wait();
  cancel();
  shutdown.Wait();
  task.join();
}

TEST_F(FifoTest, InstanceReceivesSenderThatCameFirst) {
  // The sender makes the pipe and waits before any instance exists.
  auto sender = std::async(std::launch::async, [&] {
    return fifoSendEvent(kName, {.Focus = std::nullopt, .Invoked = true}, opts_);
  });
  WaitForPipe(path_);
  auto [run, cancel] = base::WithCancel(base::Background());
  base::Chan<std::string> invoke(0);
  base::WaitGroup shutdown;
  std::jthread task = StartInstanceChannel(run, invoke, shutdown, 77, opts_);
  auto [wait, stop_wait] = base::WithTimeout(base::Background(), 10s);
  // The instance receives through the waiting sender's pipe, well within the sender's 3 s
  // send_wait.
  EXPECT_TRUE(invoke.Recv(wait).ok());
  EXPECT_FALSE(sender.get());
  cancel();
  shutdown.Wait();
  stop_wait();
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
