/*
 * Tests the length-prefixed framing of messages, the JSON and text forms of the notification
 * record, and the client that turns calls into command bodies and decodes incoming notifications.
 * In-memory reader and writer doubles feed WriteMsg and ReadMsg with chunked input, short writes
 * and injected errors, so each frame boundary and failure path is checked without a socket. A
 * Harness wires a BackendClient to vectors that collect sent bodies, log lines and delivered
 * notifications. StdCapture redirects the process-wide logger so tests can check what it printed.
 * Death tests run the environment knob and the fatal decode path in child processes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "ipn/ipn.h"
#include "types/logger/logger.h"
#include "version/version.h"

namespace lm::ipn {
namespace {

using types::key::NodePublic;

// ---- framing ----

// Hands out its input in chunks of at most `chunk` bytes, then reports the
// end of the stream (or `fail`, once the input is used up).
struct MemReader {
  // The default chunk of 3 bytes splits even the 4-byte header across two reads, so ReadMsg must
  // loop over partial reads. An empty `f` means a plain end of stream.
  explicit MemReader(std::string d, size_t c = 3, base::Error f = {})
      : data(std::move(d)), chunk(c), fail(std::move(f)) {}
  std::string data;
  size_t chunk;
  base::Error fail;
  size_t pos = 0;

  base::Result<size_t> Read(std::span<uint8_t> buf) {
    // At the end of the data, a set `fail` replaces ErrEOF. This lets a test tell the reader's own
    // error apart from one made up by ReadMsg.
    if (pos == data.size()) return fail ? fail : base::ErrEOF;
    // Each read is capped by the chunk, the caller's buffer and what is left. For example, chunk
    // 3, a 4-byte buffer and 7 bytes left give 3.
    size_t n = std::min({chunk, buf.size(), data.size() - pos});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Keeps what is written. Write call number `short_at` writes only
// `short_len` bytes; call number `fail_at` fails with `fail`.
struct MemWriter {
  std::string data;
  int calls = 0;
  int short_at = -1;
  size_t short_len = 0;
  int fail_at = -1;
  base::Error fail{"disk on fire"};

  base::Result<size_t> Write(std::span<const uint8_t> b) {
    // Calls are numbered from zero before any outcome is chosen, so fail_at = 0 hits the header
    // write and 1 hits the body write. A failed call still counts.
    int call = calls++;
    if (call == fail_at) return fail;
    // A short write appends only the prefix it reports, so data holds exactly what a partial write
    // would have left.
    size_t n = call == short_at ? std::min(short_len, b.size()) : b.size();
    data.append(reinterpret_cast<const char*>(b.data()), n);
    return n;
  }
};

// Builds the 4-byte little-endian length that comes before each body; Header(5) is the bytes 05 00
// 00 00.
std::string Header(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

TEST(Frame, WritesLittleEndianLengthThenBody) {
  MemWriter w;
  ASSERT_FALSE(WriteMsg(w, "abc"));
  EXPECT_EQ(w.data, std::string("\x03\x00\x00\x00"
                                "abc",
                                7));

  MemWriter big;
  // A length of 0x010203 gives the header 03 02 01 00, which shows the low byte goes first.
  std::string body(0x010203, 'x');
  ASSERT_FALSE(WriteMsg(big, body));
  EXPECT_EQ(big.data.substr(0, 4), std::string("\x03\x02\x01\x00", 4));
}

TEST(Frame, RoundTripsBodiesOfEverySize) {
  // The sizes include an empty body, one no longer than the header, and 1 MiB, which spans many
  // 4096-byte reads.
  for (size_t n : {size_t(0), size_t(1), size_t(4), size_t(1000), size_t(1) << 20}) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; i++) body[i] = static_cast<char>('a' + i % 26);
    MemWriter w;
    ASSERT_FALSE(WriteMsg(w, body));
    // Two copies of the frame in one stream check that ReadMsg stops exactly at the end of a body
    // and leaves the next header unread.
    MemReader r{w.data + w.data, 4096};  // two frames back to back
    for (int frame = 0; frame < 2; frame++) {
      auto got = ReadMsg(r);
      ASSERT_TRUE(got.ok()) << n << ": " << got.error().Text();
      EXPECT_EQ(*got, body);
      // The capacity bound checks that the body lands in one buffer sized from the header rather
      // than a grown one. The floor of 30 allows for std::string's own minimum capacity on short
      // bodies.
      EXPECT_LE(got->capacity(), std::max<size_t>(n, 30)) << "one buffer of the body's size";
    }
    // After both frames the reader has no error set, so a clean frame boundary reports ErrEOF
    // itself.
    EXPECT_EQ(ReadMsg(r).error(), base::ErrEOF);
  }
}

TEST(Frame, LargestAllowedLengthIsReadAndOneMoreIsRefusedUnread) {
  // 10'485'760 bytes is the largest length ReadMsg accepts. The 1 MiB chunks keep the read quick.
  MemReader ok{Header(10'485'760) + std::string(10'485'760, 'z'), 1 << 20};
  auto got = ReadMsg(ok);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), 10'485'760u);

  MemReader over{Header(10'485'761) + std::string(64, 'z'), 1 << 20};
  auto refused = ReadMsg(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "ipn.Read: message too large: 10485761 bytes");
  // A position of 4 means only the header was consumed, because the length is checked before any
  // body byte is asked for.
  EXPECT_EQ(over.pos, 4u) << "no body byte may be read";

  // The largest 32-bit length is refused the same way, with no body behind it at all.
  MemReader huge{Header(0xffffffff), 1 << 20};
  EXPECT_EQ(ReadMsg(huge).error().Text(), "ipn.Read: message too large: 4294967295 bytes");
}

TEST(Frame, WriteRefusesTooLargeBodiesAndWritesNothing) {
  MemWriter w;
  std::string body(10'485'761, 'q');
  EXPECT_EQ(WriteMsg(w, body).Text(), "ipn.Write: message too large: 10485761 bytes");
  // Zero calls shows the size check runs before the header is written, so a body that is too large
  // leaves the stream untouched.
  EXPECT_EQ(w.calls, 0);
  body.pop_back();
  // One byte less is exactly the limit, and it is written as header plus body.
  EXPECT_FALSE(WriteMsg(w, body));
  EXPECT_EQ(w.data.size(), 4 + body.size());
}

TEST(Frame, EndOfStreamInsideAFrameReturnsTheReadersOwnError) {
  struct Case {
    const char* name;
    std::string input;
    base::Error want;
  };
  const base::Error custom("connection reset by peer");
  // If no byte of the part being read arrived, the reader's ErrEOF passes through, even right
  // after a complete header. If some bytes of the header or body arrived, the result is
  // ErrUnexpectedEOF.
  std::vector<Case> cases = {
      {"nothing", "", base::ErrEOF},
      {"half a length", std::string("\x05\x00", 2), base::ErrUnexpectedEOF},
      {"length only", Header(5), base::ErrEOF},
      {"short body", Header(5) + "ab", base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    MemReader r{c.input};
    auto got = ReadMsg(r);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().Text();
  }
  // With its own error set, the reader's error comes back in place of ErrUnexpectedEOF, even after
  // two body bytes were read.
  MemReader failing{Header(5) + "ab", 3, custom};
  EXPECT_EQ(ReadMsg(failing).error(), custom);
}

TEST(Frame, WriteErrorsAndShortWrites) {
  MemWriter header_fails;
  header_fails.fail_at = 0;
  // A failed header write returns the writer's error unchanged.
  EXPECT_EQ(WriteMsg(header_fails, "hello"), header_fails.fail);

  MemWriter header_short;
  header_short.short_at = 0;
  header_short.short_len = 2;
  // A short write that carries no error is reported with the count written and the count wanted,
  // here 2 of the 4 header bytes.
  EXPECT_EQ(WriteMsg(header_short, "hello").Text(), "ipn.Write: short write: 2 bytes (wanted 4)");

  MemWriter body_fails;
  body_fails.fail_at = 1;
  EXPECT_EQ(WriteMsg(body_fails, "hello"), body_fails.fail);

  MemWriter body_short;
  body_short.short_at = 1;
  body_short.short_len = 3;
  // For the body, the count wanted is the body length: 3 of the 5 bytes of "hello".
  EXPECT_EQ(WriteMsg(body_short, "hello").Text(), "ipn.Write: short write: 3 bytes (wanted 5)");
}

// ---- records ----

TEST(State, Names) {
  // 7 and -1 lie outside the named values and map to an empty name.
  const std::map<int, std::string> names = {
      {0, "NoState"}, {1, "InUseOtherUser"}, {2, "NeedsLogin"}, {3, "NeedsMachineAuth"},
      {4, "Stopped"}, {5, "Starting"},       {6, "Running"},    {7, ""},
      {-1, ""}};
  for (const auto& [v, name] : names) EXPECT_EQ(ToString(static_cast<State>(v)), name) << v;
  // %v prints the name and %d the number for the same value.
  EXPECT_EQ(base::Sprintf("%v %d", State::kRunning, State::kRunning), "Running 6");
}

TEST(Version, KnobOrLongVersion) {
  // An empty knob falls back to the long version; any other value replaces it.
  EXPECT_EQ(ipcVersionFrom("", "1.4.0-3-gabc"), "1.4.0-3-gabc");
  EXPECT_EQ(ipcVersionFrom("fake-1", "1.4.0-3-gabc"), "fake-1");
}

TEST(VersionDeathTest, KnobIsReadThroughTheEnvironment) {
  // The threadsafe style re-runs the test binary for each death test, so setenv in the child never
  // reaches the parent or later tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("LM_DEBUG_FAKE_IPC_VERSION", "fake-ipc-9", 1);
        std::_Exit(ipcVersion() == "fake-ipc-9" ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        ::unsetenv("LM_DEBUG_FAKE_IPC_VERSION");
        std::_Exit(ipcVersion() == version::Long() ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

// The raw bytes are all zero except the last, so Key(1) and Key(9) differ and their text forms are
// predictable.
NodePublic Key(uint8_t last) {
  types::key::Raw32 raw{};
  raw[31] = last;
  return NodePublic::FromRaw32(raw);
}

TEST(Notify, JsonLeavesOutOnlyTheLastThreeWhenEmpty) {
  Notify n;
  n.Version = "v1";
  // The first nine keys are always written, as null when unset. FilesWaiting, IncomingFiles and
  // LocalTCPPort are left out until set.
  EXPECT_EQ(*base::Marshal(n),
            R"({"Version":"v1","ErrMessage":null,"LoginFinished":null,"State":null,)"
            R"("Prefs":null,"NetMap":null,"Engine":null,"BrowseToURL":null,"BackendLogID":null})");

  n.LoginFinished = Empty{};
  n.State = State::kStarting;
  n.FilesWaiting = Empty{};
  PartialFile f;
  f.Name = "a.txt";
  f.DeclaredSize = 10;
  f.Received = 4;
  n.IncomingFiles = {f};
  n.LocalTCPPort = 41112;
  // An unset Started time encodes as the zero time. PartialPath and Done are left out of a
  // PartialFile while they are empty and false.
  EXPECT_EQ(
      *base::Marshal(n),
      R"({"Version":"v1","ErrMessage":null,"LoginFinished":{},"State":5,)"
      R"("Prefs":null,"NetMap":null,"Engine":null,"BrowseToURL":null,"BackendLogID":null,)"
      R"("FilesWaiting":{},"IncomingFiles":[{"Name":"a.txt","Started":"0001-01-01T00:00:00Z",)"
      R"("DeclaredSize":10,"Received":4}],"LocalTCPPort":41112})");

  f.PartialPath = "/tmp/a.partial";
  f.Done = true;
  // Once set, PartialPath and Done appear after Received.
  EXPECT_EQ(*base::Marshal(f),
            R"({"Name":"a.txt","Started":"0001-01-01T00:00:00Z","DeclaredSize":10,)"
            R"("Received":4,"PartialPath":"/tmp/a.partial","Done":true})");
}

// Fills every field, including a net map peer with host info and one live engine peer, for the
// round-trip and text-form tests.
Notify FullNotify() {
  Notify n;
  n.Version = "v1";
  n.ErrMessage = "boom";
  n.LoginFinished = Empty{};
  n.State = State::kRunning;
  n.Prefs = NewPrefs();
  n.Prefs->WantRunning = true;
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->Name = "self.example.ts.net";
  nm->Peers = {controlcfg::Node{}};
  nm->Peers[0].Name = "peer.example.ts.net";
  nm->Peers[0].Key = Key(9);
  controlcfg::Hostinfo hi;
  hi.OS = "linux";
  nm->Peers[0].Hostinfo = controlcfg::HostinfoView(hi);
  n.NetMap = nm;
  EngineStatus e;
  e.RBytes = 10;
  e.WBytes = 20;
  e.NumLive = 1;
  e.LiveDERPs = 1;
  ipnstate::PeerStatusLite lite;
  lite.TxBytes = 5;
  lite.RxBytes = 6;
  lite.NodeKey = Key(1);
  e.LivePeers[Key(1)] = lite;
  n.Engine = e;
  n.BrowseToURL = "https://login.example/a/b";
  n.BackendLogID = "abc";
  n.FilesWaiting = Empty{};
  // The positional fields follow the order of the JSON keys above: Name, Started, DeclaredSize,
  // Received, PartialPath, Done.
  n.IncomingFiles = {PartialFile{"f", base::Time::Unix(1700000000), 3, 1, "", false}};
  n.LocalTCPPort = 41112;
  return n;
}

TEST(Notify, RoundTripsThroughJson) {
  Notify n = FullNotify();
  std::string b = *base::Marshal(n);
  // The engine's peer map is keyed by the node key's text form, so the key must survive encoding
  // as a JSON object key.
  EXPECT_NE(
      b.find(
          R"("LivePeers":{"nodekey:0000000000000000000000000000000000000000000000000000000000000001":{"TxBytes":5,)"),
      std::string::npos)
      << b;
  Notify back;
  ASSERT_FALSE(DecodeNotify(b, back)) << b;
  EXPECT_EQ(back, n);
  // Beyond whole-record equality, this checks the net map behind the shared pointer came back with
  // its peer.
  EXPECT_EQ(back.NetMap->Peers.at(0).Name, "peer.example.ts.net");
}

TEST(Notify, DecodeErrors) {
  Notify n;
  // A string where the state number belongs is rejected with a message naming the field and the
  // type.
  EXPECT_EQ(DecodeNotify(R"({"Version":"v","State":"Running"})", n).Text(),
            "json: cannot unmarshal string into Go struct field Notify.State of type ipn.State");
  // An array for LoginFinished, a truncated object and a malformed LivePeers key each return a set
  // error.
  EXPECT_TRUE(DecodeNotify(R"({"Version":"v","LoginFinished":[]})", n));
  EXPECT_TRUE(DecodeNotify(R"({"Version":"v")", n));
  EXPECT_TRUE(DecodeNotify(R"({"Engine":{"LivePeers":{"mkey:00":{}}}})", n));
}

TEST(Notify, TextForm) {
  Notify full = FullNotify();
  struct Case {
    const char* name;
    Notify n;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Notify{}, "Notify}"});
  {
    Notify n;
    n.Version = "v1";
    // The error text is quoted with escapes, while Version never appears in the text form.
    n.ErrMessage = "bad \"thing\"\n";
    cases.push_back({"err", n, R"(Notify{err="bad \"thing\"\n"})"});
  }
  {
    Notify n;
    n.LoginFinished = Empty{};
    n.State = State::kRunning;
    cases.push_back({"login and state", n, "Notify{LoginFinished state=Running}"});
  }
  {
    Notify n;
    n.Prefs = NewPrefs();
    cases.push_back({"prefs", n, "Notify{" + NewPrefs().Pretty() + "}"});
  }
  {
    Notify n;
    n.NetMap = full.NetMap;
    n.BrowseToURL = "https://secret.example/login";
    n.BackendLogID = "logid";
    // The URL prints as <...>, the log id by its name alone, and the net map as NetMap{...}, so
    // none of their contents reach the text.
    cases.push_back({"hidden values", n, "Notify{NetMap{...} URL=<...> BackendLogID}"});
  }
  {
    Notify n;
    n.Engine = EngineStatus{1, 2, 3, 4, {}};
    // The four counters print in field order, RBytes, WBytes, NumLive, LiveDERPs, followed by the
    // peer map.
    cases.push_back({"engine", n, "Notify{wg={1 2 3 4 map[]}}"});
    n.Engine = full.Engine;
    // A peer prints as its key, then TxBytes, RxBytes, a zero time, and the key again.
    cases.push_back({"engine with a peer", n,
                     "Notify{wg={10 20 1 1 map[nodekey:" + std::string(63, '0') + "1:{5 6 " +
                         base::Time().String() + " nodekey:" + std::string(63, '0') + "1}]}}"});
  }
  {
    Notify n;
    n.FilesWaiting = Empty{};
    // An empty but non-nil list is not printed, while one element is enough for IncomingFiles to
    // appear.
    n.IncomingFiles = base::List<PartialFile>::Empty();
    n.LocalTCPPort = 41112;
    cases.push_back({"files and port", n, "Notify{FilesWaiting tcpport=41112}"});
    n.IncomingFiles = {PartialFile{}};
    cases.push_back({"incoming", n, "Notify{FilesWaiting IncomingFiles tcpport=41112}"});
  }
  {
    Notify n;
    n.State = static_cast<State>(42);
    // A state with no name prints nothing after state=.
    cases.push_back({"unnamed state", n, "Notify{state=}"});
  }
  cases.push_back({"everything", full,
                   "Notify{err=\"boom\" LoginFinished state=Running " + full.Prefs->Pretty() +
                       " NetMap{...} wg=" + full.Engine->String() +
                       " URL=<...> BackendLogID FilesWaiting IncomingFiles tcpport=41112}"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.String(), c.want) << c.name;
    // %v must give the same text as String().
    EXPECT_EQ(base::Sprintf("%v", c.n), c.want) << c.name;
  }
}

// ---- BackendClient ----

// Captures the process-wide line logger's output for the test's lifetime.
class StdCapture {
 public:
  // Flags are set to 0 so captured lines carry no prefix. The old flags are saved for the
  // destructor.
  StdCapture() {
    flags_ = types::logger::Std().Flags();
    types::logger::Std().SetFlags(0);
    // Any thread that logs through Std() may call this, hence the mutex.
    types::logger::Std().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return base::Error();
    });
  }
  ~StdCapture() {
    // Output is set back to stderr rather than to the previous writer, since only the flags were
    // saved.
    types::logger::Std().SetOutput(types::logger::FdWriter(STDERR_FILENO));
    types::logger::Std().SetFlags(flags_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int flags_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Harness {
  std::vector<std::string> sent;
  std::vector<std::string> logged;
  std::vector<Notify> got;
  // Each log call is stored as "format|formatted text", so tests can check the format and its
  // result together.
  BackendClient bc{types::logger::Logf([this](std::string_view f, base::Args a) {
                     logged.push_back(std::string(f) + "|" + base::Sprintfv(f, a));
                   }),
                   [this](std::string_view b) { sent.emplace_back(b); }};
  Harness() {
    bc.SetNotifyCallback([this](Notify n) { got.push_back(std::move(n)); });
  }
};

// Builds the expected command body: Version, AllowVersionSkew, then all eight command keys in
// fixed order. Each is null except set_key, which gets set_json as written.
std::string CommandJSON(std::string_view set_key, std::string_view set_json, bool skew) {
  static const char* keys[] = {"Quit",   "Start",    "StartLoginInteractive", "Login",
                               "Logout", "SetPrefs", "RequestEngineStatus",   "RequestStatus"};
  std::string out = R"({"Version":)" + *base::Marshal(ipcVersion()) + R"(,"AllowVersionSkew":)" +
                    (skew ? "true" : "false");
  for (const char* k : keys) {
    // Comparing the C string with a string_view compares text, not pointers.
    out += std::string(",\"") + k + "\":" + (k == set_key ? std::string(set_json) : "null");
  }
  return out + "}";
}

TEST(BackendClient, EachSenderWritesAllTenKeysWithOnlyItsOwnSet) {
  Options opts;
  opts.FrontendLogID = "front";
  opts.Prefs = NewPrefs();
  Prefs p = NewPrefs();
  p.Hostname = "box";
  Oauth2Token tok{"acc", "", "", base::Time()};

  struct Case {
    std::string key;
    std::function<void(BackendClient&)> send;
    std::string sub;
    bool skew;
  };
  // Only RequestStatus sends AllowVersionSkew as true; every other command sends false.
  std::vector<Case> cases = {
      {"Quit", [](BackendClient& c) { c.Quit(); }, "{}", false},
      {"Start", [&](BackendClient& c) { c.Start(opts); }, *base::Marshal(StartArgs{opts}), false},
      {"StartLoginInteractive", [](BackendClient& c) { c.StartLoginInteractive(); }, "{}", false},
      {"Login", [&](BackendClient& c) { c.Login(tok); },
       R"({"access_token":"acc","expiry":"0001-01-01T00:00:00Z"})", false},
      {"Logout", [](BackendClient& c) { c.Logout(); }, "{}", false},
      {"SetPrefs", [&](BackendClient& c) { c.SetPrefs(p); }, *base::Marshal(SetPrefsArgs{p}),
       false},
      {"RequestEngineStatus", [](BackendClient& c) { c.RequestEngineStatus(); }, "{}", false},
      {"RequestStatus", [](BackendClient& c) { c.RequestStatus(); }, "{}", true},
  };
  for (const auto& c : cases) {
    Harness h;
    c.send(h.bc);
    ASSERT_EQ(h.sent.size(), 1u) << c.key;
    EXPECT_EQ(h.sent[0], CommandJSON(c.key, c.sub, c.skew)) << c.key;
    Command back;
    // Every body must also decode back, carrying ipcVersion() as its version.
    ASSERT_FALSE(DecodeCommand(h.sent[0], back)) << c.key;
    EXPECT_EQ(back.Version, ipcVersion());
  }
  // Checks that the helper inserts set_json unquoted.
  EXPECT_NE(CommandJSON("Start", "x", false).find(R"("Start":x)"), std::string::npos);
}

TEST(BackendClient, LoginTokenKeysAndOmissions) {
  Oauth2Token tok{"acc", "Bearer", "ref", base::Time::Unix(1700000000)};
  // A set expiry is written in UTC. Empty token_type and refresh_token are left out, as the Login
  // case above shows.
  EXPECT_EQ(*base::Marshal(tok),
            R"({"access_token":"acc","token_type":"Bearer","refresh_token":"ref",)"
            R"("expiry":"2023-11-14T22:13:20Z"})");
  Oauth2Token back;
  ASSERT_FALSE(base::Unmarshal(*base::Marshal(tok), back));
  EXPECT_EQ(back, tok);
}

TEST(BackendClient, CommandDecodingChecksSubRecordKinds) {
  Command c;
  // Unknown keys inside a sub-record are ignored, and null leaves the sub-record absent.
  EXPECT_FALSE(DecodeCommand(R"({"Version":"v","Quit":{"extra":1},"Start":null})", c));
  EXPECT_TRUE(c.Quit.has_value());
  EXPECT_FALSE(c.Start.has_value());
  // A no-argument sub-record accepts only an object. A number or an array is an error naming the
  // field and the type.
  EXPECT_EQ(DecodeCommand(R"({"Quit":5})", c).Text(),
            "json: cannot unmarshal number into Go struct field Command.Quit of type ipn.NoArgs");
  EXPECT_EQ(DecodeCommand(R"({"Logout":[]})", c).Text(),
            "json: cannot unmarshal array into Go struct field Command.Logout of type ipn.NoArgs");
}

TEST(BackendClient, ZeroByteInACommandIsReportedAndSentAnyway) {
  StdCapture cap;
  Harness h;
  Prefs p = NewPrefs();
  // The explicit length of 3 keeps the NUL inside the hostname.
  p.Hostname = std::string("a\0b", 3);
  h.bc.SetPrefs(p);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_NE(h.sent[0].find(R"("Hostname":"a\u0000b")"), std::string::npos);
  EXPECT_EQ(cap.lines(),
            std::vector<std::string>{"[unexpected] zero byte in BackendClient.send command\n"});
}

// `rest` must begin with a comma, since it is spliced in after the version.
std::string NotifyJSON(std::string_view version, std::string_view rest = "") {
  return R"({"Version":)" + *base::Marshal(std::string(version)) + std::string(rest) + "}";
}

TEST(BackendClient, DeliversNotificationsOfTheSameVersion) {
  Harness h;
  h.bc.GotNotifyMsg("");
  EXPECT_TRUE(h.got.empty()) << "an empty body is ignored";
  h.bc.GotNotifyMsg(NotifyJSON(ipcVersion(), R"(,"State":6,"BrowseToURL":"https://x/y")"));
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].State, State::kRunning);
  EXPECT_EQ(h.got[0].BrowseToURL, "https://x/y");
  // A matching version logs nothing.
  EXPECT_TRUE(h.logged.empty());
}

// Bodies on both sides of the size whose decoding buffers are given back,
// in turns: each one decodes whole, after a large one as after a small one.
TEST(BackendClient, LargeAndSmallBodiesInTurnsDecodeWhole) {
  Harness h;
  // The sizes go back and forth around kKeptParserBytes: a large body after a small one, a small
  // one after a large one, and two large ones in a row.
  const size_t sizes[] = {BackendClient::kKeptParserBytes + 4096, 16,
                          BackendClient::kKeptParserBytes * 2, BackendClient::kKeptParserBytes * 2,
                          100};
  for (size_t n : sizes) {
    std::string url = "https://x/" + std::string(n, 'a');
    // The URL's length sets the body's size, since it makes up nearly all of the JSON.
    h.bc.GotNotifyMsg(NotifyJSON(ipcVersion(), R"(,"State":6,"BrowseToURL":")" + url + "\""));
    ASSERT_FALSE(h.got.empty());
    EXPECT_EQ(h.got.back().BrowseToURL, url) << "a body of " << n << " bytes";
    EXPECT_EQ(h.got.back().State, State::kRunning);
  }
  EXPECT_EQ(h.got.size(), std::size(sizes));
}

TEST(BackendClient, VersionMismatchKeepsOnlyVersionAndAnError) {
  Harness h;
  Notify full = FullNotify();
  full.Version = "0.9-other";
  full.ErrMessage.reset();
  // On a mismatch every field except Version is dropped, and ErrMessage names both versions,
  // quoted.
  h.bc.GotNotifyMsg(*base::Marshal(full));
  ASSERT_EQ(h.got.size(), 1u);
  std::string want = "GotNotify: Version mismatch! frontend=" + base::Quote(ipcVersion()) +
                     " backend=\"0.9-other\"";
  Notify expect;
  expect.Version = "0.9-other";
  expect.ErrMessage = want;
  EXPECT_EQ(h.got[0], expect);
  // The log call uses "%s" with the message as its argument.
  EXPECT_EQ(h.logged, std::vector<std::string>{"%s|" + want});

  h.bc.AllowVersionSkew = true;
  // With skew allowed, the same body is delivered whole and nothing more is logged.
  h.bc.GotNotifyMsg(*base::Marshal(full));
  ASSERT_EQ(h.got.size(), 2u);
  EXPECT_EQ(h.got[1], full);
  EXPECT_EQ(h.logged.size(), 1u);
}

TEST(BackendClient, ZeroByteInANotificationIsReportedWithoutTheBody) {
  StdCapture cap;
  Harness h;
  h.bc.GotNotifyMsg(NotifyJSON(ipcVersion(), R"(,"BackendLogID":"secret\u0000id")"));
  ASSERT_EQ(h.got.size(), 1u);
  // The escaped NUL decodes into the string. The captured line below leaves out the body, so the
  // id stays out of the log.
  EXPECT_EQ(h.got[0].BackendLogID, std::string("secret\0id", 9));
  EXPECT_EQ(cap.lines(), std::vector<std::string>{
                             "[unexpected] zero byte in BackendClient.GotNotifyMsg message\n"});
}

// Without a callback (none yet, or one taken away) a notification is decoded
// and dropped: the earlier callback hears nothing more, and a version skew is
// still logged.
TEST(BackendClient, NoCallbackDropsNotifications) {
  StdCapture cap;
  {
    BackendClient bare({}, nullptr);  // neither callback nor log function
    // Both a matching and a mismatched version must be handled with no callback and no log
    // function.
    bare.GotNotifyMsg(NotifyJSON(ipcVersion()));
    bare.GotNotifyMsg(NotifyJSON("other"));
  }
  Harness h;
  h.bc.GotNotifyMsg(NotifyJSON(ipcVersion()));
  ASSERT_EQ(h.got.size(), 1u);
  h.bc.SetNotifyCallback(nullptr);
  h.bc.GotNotifyMsg(NotifyJSON(ipcVersion()));
  h.bc.GotNotifyMsg(NotifyJSON("other"));
  EXPECT_EQ(h.got.size(), 1u) << "a notification reached the callback taken away";
  // The mismatch is still logged through the client's log function after the callback is removed.
  ASSERT_EQ(h.logged.size(), 1u);
  EXPECT_NE(h.logged[0].find("Version mismatch! frontend=" + base::Quote(ipcVersion()) +
                             " backend=\"other\""),
            std::string::npos)
      << h.logged[0];
  EXPECT_TRUE(cap.lines().empty()) << cap.lines()[0];
}

TEST(BackendClientDeathTest, UndecodableNotificationEndsTheProcessWithoutTheBody) {
  // Runs in the death-test child. Any logger line holding SECRET exits with 3, and exit status 0
  // means decoding returned instead of ending the process.
  auto run = [](std::string body) {
    auto& l = types::logger::Std();
    l.SetFlags(0);
    // Exit status 3 if the body leaks into the fatal line.
    l.SetOutput([](std::string_view line) {
      if (line.find("SECRET") != std::string_view::npos) std::_Exit(3);
      return types::logger::FdWriter(STDERR_FILENO)(line);
    });
    BackendClient bc({}, nullptr);
    bc.GotNotifyMsg(body);
    std::_Exit(0);
  };
  std::string truncated = R"({"Version":"SECRET)";
  // The fatal line gives the body's length, not its text. The anchored pattern makes the line's
  // whole content count.
  EXPECT_EXIT(run(truncated), ::testing::ExitedWithCode(1),
              base::Sprintf("^BackendClient.Notify: cannot decode message \\(length=%d\\): "
                            "json: .+\n$",
                            truncated.size()));
  std::string mistyped = R"({"Version":"SECRET","State":"Running"})";
  // A well-formed body with a mistyped field also ends the process, and the line carries the
  // decoder's error.
  EXPECT_EXIT(run(mistyped), ::testing::ExitedWithCode(1),
              base::Sprintf("BackendClient.Notify: cannot decode message \\(length=%d\\): "
                            "json: cannot unmarshal string into Go struct field Notify.State of "
                            "type ipn.State",
                            mistyped.size()));
}

}  // namespace
}  // namespace lm::ipn
