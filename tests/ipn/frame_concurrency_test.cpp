// Frames over a real socket: several senders sharing one connection, and the
// whole command/notification exchange between a BackendClient and a stand-in
// daemon on the other end.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ipn/ipn.h"

namespace lm::ipn {
namespace {

std::pair<safesocket::ConnPtr, safesocket::ConnPtr> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_shared<safesocket::Conn>(fds[0]), std::make_shared<safesocket::Conn>(fds[1])};
}

// Body of frame `seq` from sender `id`: its header line, then filler whose
// size varies so that frames straddle socket buffer boundaries.
std::string Body(int id, int seq) {
  std::string b = std::to_string(id) + ":" + std::to_string(seq) + ":";
  b.append(static_cast<size_t>((seq * 7919 + id * 104729) % 70000), static_cast<char>('a' + id));
  return b;
}

TEST(FrameConcurrency, SendersSharingAConnectionNeverInterleaveFrames) {
  auto [a, b] = SocketPair();
  constexpr int kSenders = 4, kFrames = 150;
  auto send = FrameSender(a);

  std::vector<std::jthread> senders;
  for (int id = 0; id < kSenders; id++) {
    senders.emplace_back([&send, id] {
      for (int seq = 0; seq < kFrames; seq++) send(Body(id, seq));
    });
  }
  std::vector<int> next(kSenders, 0);
  BufferedReader in(b, 4096);  // bodies both smaller and larger than its buffer
  for (int i = 0; i < kSenders * kFrames; i++) {
    auto got = ReadMsg(in);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    int id = 0, seq = 0;
    ASSERT_EQ(std::sscanf(got->c_str(), "%d:%d:", &id, &seq), 2);
    ASSERT_TRUE(id >= 0 && id < kSenders);
    EXPECT_EQ(seq, next[id]++) << "frames of one sender arrive in order";
    EXPECT_EQ(*got, Body(id, seq));
  }
  senders.clear();
  a->Close();
  EXPECT_EQ(ReadMsg(in).error(), base::ErrEOF);
}

TEST(FrameConcurrency, WritingOnAClosedConnection) {
  auto [a, b] = SocketPair();
  b->Close();
  b.reset();
  base::Error err = WriteMsg(*a, std::string(100000, 'x'));
  EXPECT_EQ(err.Errno(), EPIPE) << err.Text();
  EXPECT_EQ(err.Text(), "write: broken pipe");
  a->Close();
  EXPECT_EQ(WriteMsg(*a, "{}"), base::ErrClosed);
  EXPECT_EQ(WriteMsg(*a, std::string(5000, 'x')), base::ErrClosed);
}

TEST(FrameConcurrency, ClientAndStandInDaemonExchangeCommandsAndNotifications) {
  auto [front, daemon] = SocketPair();
  std::vector<Notify> got;
  BackendClient bc({}, FrameSender(front));
  bc.SetNotifyCallback([&](Notify n) { got.push_back(std::move(n)); });

  // The stand-in daemon answers each command with one notification, and
  // sends nothing back for Quit but closes the connection.
  std::jthread daemon_task([d = daemon] {
    FrameWriter w(d);
    for (;;) {
      auto body = ReadMsg(*d);
      if (!body.ok()) return;
      Command c;
      if (DecodeCommand(*body, c)) return;
      Notify n;
      n.Version = c.Version;
      if (c.Quit) {
        d->Close();
        return;
      }
      if (c.Start) n.Prefs = c.Start->Opts.Prefs;
      if (c.SetPrefs) n.Prefs = c.SetPrefs->New;
      if (c.StartLoginInteractive) n.BrowseToURL = "http://127.0.0.1:1/login";
      if (c.Logout) n.State = State::kNeedsLogin;
      if (c.RequestStatus && c.AllowVersionSkew) n.State = State::kRunning;
      (void)w.Write(*base::Marshal(n));
    }
  });

  std::jthread receive([&, f = front] {
    for (;;) {
      auto body = ReadMsg(*f);
      if (!body.ok()) return;
      bc.GotNotifyMsg(*body);
    }
  });

  Options opts;
  opts.Prefs = NewPrefs();
  opts.Prefs->WantRunning = true;
  bc.Start(opts);
  Prefs p = NewPrefs();
  p.Hostname = "box";
  bc.SetPrefs(p);
  bc.StartLoginInteractive();
  bc.Logout();
  bc.RequestStatus();
  bc.Quit();
  receive.join();
  daemon_task.join();

  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].Prefs && got[0].Prefs->WantRunning);
  EXPECT_EQ(got[1].Prefs->Hostname, "box");
  EXPECT_EQ(got[2].BrowseToURL, "http://127.0.0.1:1/login");
  EXPECT_EQ(got[3].State, State::kNeedsLogin);
  EXPECT_EQ(got[4].State, State::kRunning);
  for (const auto& n : got) EXPECT_FALSE(n.ErrMessage) << n.String();
}

}  // namespace
}  // namespace lm::ipn
