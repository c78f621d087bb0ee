// The message protocol between the front end and the daemon: frames, the
// records they carry (Command from the front end, Notify from the daemon),
// the backend state, and BackendClient, the front end's side of the exchange.
//
// Part of the ipn interface: include "ipn/ipn.h".
//
// Frames. Each message is a 4-byte little-endian length and exactly that many
// bytes of JSON. Lengths up to kMaxMessageSize are allowed; a longer one is
// refused before its body is read.
//
//   ipn::WriteMsg(conn, body);                    // one frame
//   base::Result<std::string> b = ipn::ReadMsg(conn);
//
// Any reader with `base::Result<size_t> Read(std::span<uint8_t>)` (end of
// stream reported as base::ErrEOF) and any writer with
// `base::Result<size_t> Write(std::span<const uint8_t>)` will do;
// safesocket::Conn is both. A receive loop reads through a BufferedReader,
// which saves read calls when small frames come in bursts.
//
// Sending from several threads. WriteMsg writes a frame as two writes (length,
// body); whoever shares a connection between writers must serialise whole
// frames. FrameWriter does: give BackendClient a FrameSender(conn) as its send
// function, and every command goes out as one uninterrupted frame.
//
// Receiving. One task reads frames (ReadMsg) and hands each body to
// BackendClient::GotNotifyMsg, which decodes it, checks its version and calls
// the notification callback on that same task. A body that cannot be decoded
// ends the process (it can only come from a broken daemon); DecodeNotify is
// the same decoding without that exit.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/io.h"
#include "base/json.h"
#include "base/list.h"
#include "base/time.h"
#include "ipn/ipn.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/uninit_string.h"
#include "safesocket/safesocket.h"
#include "types/key/key.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace lm::base {
class JsonParser;
}

namespace lm::ipn {

// ---- framing ----

// The largest frame body: 10 MiB.
inline constexpr size_t kMaxMessageSize = 10 << 20;

template <class R>
concept MsgReader = base::Reader<R>;
template <class W>
concept MsgWriter = requires(W& w, std::span<const uint8_t> b) {
  { w.Write(b) } -> std::same_as<base::Result<size_t>>;
};

namespace frame_detail {
base::Error TooLargeToWrite(size_t n);
base::Error ShortWrite(size_t written, size_t wanted);
base::Error TooLargeToRead(uint32_t n);
base::Error ShortRead(size_t wanted, size_t got);
void PutLength(uint8_t out[4], uint32_t n);
uint32_t GetLength(const uint8_t in[4]);
}  // namespace frame_detail

// Writes one frame: the length, then the body. Errors: "ipn.Write: message too
// large: %v bytes" (nothing written), the writer's own error, or "ipn.Write:
// short write: %v bytes (wanted %v)".
template <MsgWriter W>
base::Error WriteMsg(W& w, std::string_view body) {
  if (body.size() > kMaxMessageSize) return frame_detail::TooLargeToWrite(body.size());
  uint8_t hdr[4];
  frame_detail::PutLength(hdr, static_cast<uint32_t>(body.size()));
  base::Result<size_t> n = w.Write(std::span<const uint8_t>(hdr, 4));
  if (!n.ok()) return n.error();
  if (*n != 4) return frame_detail::ShortWrite(*n, 4);
  n = w.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!n.ok()) return n.error();
  if (*n != body.size()) return frame_detail::ShortWrite(*n, body.size());
  return {};
}

// Reads one frame and returns its body, in a buffer of exactly its length.
// Errors: the reader's own (end of stream included, unchanged), "ipn.Read:
// message too large: %v bytes" (the body is not read), "ipn.Read: expected %v
// bytes, got %v".
template <MsgReader R>
base::Result<std::string> ReadMsg(R& r) {
  uint8_t hdr[4];
  if (base::Error err = base::ReadFull(r, std::span<uint8_t>(hdr, 4))) return err;
  uint32_t n = frame_detail::GetLength(hdr);
  if (n > kMaxMessageSize) return frame_detail::TooLargeToRead(n);
  // The body is read straight into the string, which is not cleared first.
  struct Fill {
    R* r;
    base::Error err;
  } fill{&r, {}};
  std::string body = frame_detail::UninitializedString(
      n,
      [](void* ctx, char* data, size_t size) {
        auto* f = static_cast<Fill*>(ctx);
        size_t got = 0;
        f->err = base::ReadFull(*f->r, std::span(reinterpret_cast<uint8_t*>(data), size), &got);
        return got;
      },
      &fill);
  if (fill.err) return fill.err;
  if (body.size() != n) return frame_detail::ShortRead(n, body.size());
  return body;
}

// WriteMsg for a connection: the same results, with the length and the body
// handed to the socket in one call (sendmsg with two parts) rather than two.
base::Error WriteMsg(safesocket::Conn& c, std::string_view body);

// Reads a connection through a buffer, for ReadMsg: small frames that arrive
// together cost one read call between them, and a body larger than the
// buffer is read straight into its own buffer. For one reading thread.
//
//   ipn::BufferedReader in(conn);
//   for (;;) { auto body = ipn::ReadMsg(in); ... }
class BufferedReader {
 public:
  explicit BufferedReader(safesocket::ConnPtr conn, size_t size = 64 << 10);
  // Up to buf.size() bytes (at least one); the connection's errors as they
  // are (base::ErrEOF at the end).
  base::Result<size_t> Read(std::span<uint8_t> buf);

 private:
  safesocket::ConnPtr conn_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Writes whole frames on a connection shared by several threads: each Write
// holds the lock for the length and the body, so frames never interleave.
class FrameWriter {
 public:
  explicit FrameWriter(safesocket::ConnPtr conn) : conn_(std::move(conn)) {}
  base::Error Write(std::string_view body);

 private:
  std::mutex mu_;
  safesocket::ConnPtr conn_;
};

// A send function for BackendClient over conn: one FrameWriter shared by every
// copy of the function. A failed write is dropped here; it shows on the
// receive side, which then drops the connection.
std::function<void(std::string_view)> FrameSender(safesocket::ConnPtr conn);

// ---- the protocol version ----

// The front end's protocol version, fixed for the process on first use: the
// knob LM_DEBUG_FAKE_IPC_VERSION when set and non-empty, else the long
// version. Daemon and front end must carry byte-identical versions.
const std::string& ipcVersion();
// The rule behind ipcVersion.
std::string ipcVersionFrom(std::string_view knob, std::string_view longVersion);

// ---- records ----

// The backend state: an integer on the wire.
enum class State : int64_t {
  kNoState = 0,
  kInUseOtherUser = 1,
  kNeedsLogin = 2,
  kNeedsMachineAuth = 3,
  kStopped = 4,
  kStarting = 5,
  kRunning = 6,
};
// "NoState", "InUseOtherUser", "NeedsLogin", "NeedsMachineAuth", "Stopped",
// "Starting", "Running"; "" for values outside 0 to 6, which have no name.
std::string ToString(State s);

// A record with no members: {} in JSON.
struct NoArgs {
  static constexpr std::string_view kTypeName = "ipn.NoArgs";
  static std::string typeName() { return std::string(kTypeName); }
  void WriteJSON(base::JsonWriter& w) const;
  // Decoder/Value: base::JsonDecoder and base::JsonValue (kept as parameters
  // so that simdjson stays out of this header). Anything but an object or
  // null is a type error.
  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    std::string raw;
    (void)d.GetRawObject(v, raw, &typeName);  // anything but an object is a type error
  }
  bool operator==(const NoArgs&) const = default;
};

// The empty message of LoginFinished and FilesWaiting: {} in JSON.
struct Empty {
  static constexpr std::string_view kTypeName = "empty.Message";
  static std::string typeName() { return std::string(kTypeName); }
  void WriteJSON(base::JsonWriter& w) const;
  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    std::string raw;
    (void)d.GetRawObject(v, raw, &typeName);  // anything but an object is a type error
  }
  bool operator==(const Empty&) const = default;
};

// Start options.
struct Options {
  static constexpr std::string_view kTypeName = "ipn.Options";

  std::string FrontendLogID;
  std::string StateKey;  // a state key name
  std::optional<ipn::Prefs> Prefs;
  std::optional<ipn::Prefs> UpdatePrefs;
  std::string AuthKey;

  static constexpr auto JsonFields() {
    using T = Options;
    return std::tuple{JsonMember("FrontendLogID", &T::FrontendLogID),
                      JsonMember("StateKey", &T::StateKey), JsonMember("Prefs", &T::Prefs),
                      JsonMember("UpdatePrefs", &T::UpdatePrefs),
                      JsonMember("AuthKey", &T::AuthKey)};
  }
  bool operator==(const Options&) const = default;
};

struct StartArgs {
  static constexpr std::string_view kTypeName = "ipn.StartArgs";
  Options Opts;
  static constexpr auto JsonFields() { return std::tuple{JsonMember("Opts", &StartArgs::Opts)}; }
  bool operator==(const StartArgs&) const = default;
};

struct SetPrefsArgs {
  static constexpr std::string_view kTypeName = "ipn.SetPrefsArgs";
  ipn::Prefs New;
  static constexpr auto JsonFields() { return std::tuple{JsonMember("New", &SetPrefsArgs::New)}; }
  bool operator==(const SetPrefsArgs&) const = default;
};

// A log-in token. AccessToken and RefreshToken are credentials: nothing here
// prints them.
struct Oauth2Token {
  static constexpr std::string_view kTypeName = "oauth2.Token";

  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  base::Time Expiry;

  static constexpr auto JsonFields() {
    using T = Oauth2Token;
    return std::tuple{JsonMember("access_token", &T::AccessToken),
                      JsonMember("token_type", &T::TokenType, kOmitEmpty),
                      JsonMember("refresh_token", &T::RefreshToken, kOmitEmpty),
                      JsonMember("expiry", &T::Expiry)};
  }
  bool operator==(const Oauth2Token&) const = default;
};

// A command from the front end. Every key is always written (null for the
// sub-records that are not set); each command sets exactly one of them.
struct Command {
  static constexpr std::string_view kTypeName = "ipn.Command";

  std::string Version;  // overwritten with ipcVersion() when sent
  bool AllowVersionSkew = false;
  std::optional<NoArgs> Quit;
  std::optional<StartArgs> Start;
  std::optional<NoArgs> StartLoginInteractive;
  std::optional<Oauth2Token> Login;
  std::optional<NoArgs> Logout;
  std::optional<SetPrefsArgs> SetPrefs;
  std::optional<NoArgs> RequestEngineStatus;
  std::optional<NoArgs> RequestStatus;

  static constexpr auto JsonFields() {
    using T = Command;
    return std::tuple{JsonMember("Version", &T::Version),
                      JsonMember("AllowVersionSkew", &T::AllowVersionSkew),
                      JsonMember("Quit", &T::Quit),
                      JsonMember("Start", &T::Start),
                      JsonMember("StartLoginInteractive", &T::StartLoginInteractive),
                      JsonMember("Login", &T::Login),
                      JsonMember("Logout", &T::Logout),
                      JsonMember("SetPrefs", &T::SetPrefs),
                      JsonMember("RequestEngineStatus", &T::RequestEngineStatus),
                      JsonMember("RequestStatus", &T::RequestStatus)};
  }
  bool operator==(const Command&) const = default;
};

// Traffic and peer counters of the daemon's engine.
struct EngineStatus {
  static constexpr std::string_view kTypeName = "ipn.EngineStatus";

  int64_t RBytes = 0;  // bytes received
  int64_t WBytes = 0;  // bytes sent
  int64_t NumLive = 0;
  int64_t LiveDERPs = 0;  // live relay connections
  ipnstate::TextKeyMap<types::key::NodePublic, ipnstate::PeerStatusLite> LivePeers;

  static constexpr auto JsonFields() {
    using T = EngineStatus;
    return std::tuple{JsonMember("RBytes", &T::RBytes), JsonMember("WBytes", &T::WBytes),
                      JsonMember("NumLive", &T::NumLive), JsonMember("LiveDERPs", &T::LiveDERPs),
                      JsonMember("LivePeers", &T::LivePeers)};
  }
  // The members in order, as a record prints with %v:
  // "{10 20 1 1 map[nodekey:...:{...}]}".
  std::string String() const;
  bool operator==(const EngineStatus&) const = default;
};

// A file transfer in progress.
struct PartialFile {
  static constexpr std::string_view kTypeName = "ipn.PartialFile";

  std::string Name;
  base::Time Started;
  int64_t DeclaredSize = 0;  // the sender's declared size
  int64_t Received = 0;      // bytes so far
  std::string PartialPath;
  bool Done = false;

  static constexpr auto JsonFields() {
    using T = PartialFile;
    return std::tuple{JsonMember("Name", &T::Name),
                      JsonMember("Started", &T::Started),
                      JsonMember("DeclaredSize", &T::DeclaredSize),
                      JsonMember("Received", &T::Received),
                      JsonMember("PartialPath", &T::PartialPath, kOmitEmpty),
                      JsonMember("Done", &T::Done, kOmitEmpty)};
  }
  bool operator==(const PartialFile&) const = default;
};

// A read-only record shared by everyone who holds the notification (a network
// map is large and passes from the receive task to the controller, the tray
// and the window): null in JSON when absent.
template <class T>
class Shared : public std::shared_ptr<const T> {
 public:
  Shared() = default;
  Shared(std::shared_ptr<const T> p) : std::shared_ptr<const T>(std::move(p)) {}  // NOLINT
  Shared(std::shared_ptr<T> p) : std::shared_ptr<const T>(std::move(p)) {}        // NOLINT

  void WriteJSON(base::JsonWriter& w) const {
    if (*this)
      base::Encode(w, **this);
    else
      w.Null();
  }
  template <class Decoder, class Value>
  void ReadJSON(Decoder& d, Value& v) {
    if (d.IsNull(v)) {
      this->reset();
      return;
    }
    auto p = std::make_shared<T>();
    Decode(d, v, *p);  // base::Decode, found through Decoder's namespace
    *this = Shared(std::move(p));
  }
  // Equal when both are absent or both hold equal records.
  bool operator==(const Shared& o) const {
    if (!*this || !o) return !*this && !o;
    return this->get() == o.get() || **this == *o;
  }
};

// A notification from the daemon. Every member but Version is optional; an
// absent one carries no news. FilesWaiting, IncomingFiles and LocalTCPPort
// are left out of the JSON when empty, the others written as null.
struct Notify {
  static constexpr std::string_view kTypeName = "ipn.Notify";

  std::string Version;                    // the daemon's protocol version
  std::optional<std::string> ErrMessage;  // an error the front end must show
  std::optional<Empty> LoginFinished;     // a log-in has just completed
  std::optional<ipn::State> State;
  std::optional<ipn::Prefs> Prefs;
  Shared<types::netmap::NetworkMap> NetMap;
  std::optional<EngineStatus> Engine;
  std::optional<std::string> BrowseToURL;  // to open in the browser to log in
  std::optional<std::string> BackendLogID;
  std::optional<Empty> FilesWaiting;
  base::List<PartialFile> IncomingFiles;
  std::optional<uint16_t> LocalTCPPort;

  static constexpr auto JsonFields() {
    using T = Notify;
    return std::tuple{JsonMember("Version", &T::Version),
                      JsonMember("ErrMessage", &T::ErrMessage),
                      JsonMember("LoginFinished", &T::LoginFinished),
                      JsonMember("State", &T::State),
                      JsonMember("Prefs", &T::Prefs),
                      JsonMember("NetMap", &T::NetMap),
                      JsonMember("Engine", &T::Engine),
                      JsonMember("BrowseToURL", &T::BrowseToURL),
                      JsonMember("BackendLogID", &T::BackendLogID),
                      JsonMember("FilesWaiting", &T::FilesWaiting, kOmitEmpty),
                      JsonMember("IncomingFiles", &T::IncomingFiles, kOmitEmpty),
                      JsonMember("LocalTCPPort", &T::LocalTCPPort, kOmitEmpty)};
  }

  // The text form for log lines: "Notify{state=Running tcpport=123}", naming
  // the members present (never the URL, the network map or the log id).
  std::string String() const;
  bool operator==(const Notify&) const = default;
};

// Decodes one notification body onto out (members absent from the body keep
// their values). Pass a parser to reuse its buffers across bodies.
base::Error DecodeNotify(std::string_view body, Notify& out, base::JsonParser* parser = nullptr);
// Decodes one command body (the daemon's side).
base::Error DecodeCommand(std::string_view body, Command& out, base::JsonParser* parser = nullptr);

// ---- the front end's client ----

class BackendClient {
 public:
  // The largest notification body whose decoding buffers are kept for the
  // next one (a network map of a few hundred peers).
  static constexpr size_t kKeptParserBytes = size_t{1} << 20;

  // Delivers one encoded command (sendCommandMsg); its outcome is not reported.
  using SendFunc = std::function<void(std::string_view jsonb)>;
  using NotifyFunc = std::function<void(Notify)>;

  BackendClient(types::logger::Logf logf, SendFunc sendCommandMsg);
  ~BackendClient();
  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  // When true, notifications of another version are accepted as they are.
  bool AllowVersionSkew = false;

  // Processes one received frame body: an empty body is ignored; a body that
  // cannot be decoded ends the process; a notification of another version is
  // replaced by one that keeps only its Version and an ErrMessage beginning
  // "GotNotify: Version mismatch! ". The callback runs on the caller's
  // thread. Called by one receive task at a time.
  void GotNotifyMsg(std::string_view b);

  // Replaces the notification callback; set it before frames arrive.
  void SetNotifyCallback(NotifyFunc fn);

  // Command senders: each sends one Command with only its member set.
  void Quit();
  void Start(const Options& opts);
  void StartLoginInteractive();
  void Login(const Oauth2Token& token);
  void Logout();
  void SetPrefs(const ipn::Prefs& new_prefs);
  void RequestEngineStatus();
  void RequestStatus();  // with AllowVersionSkew

 private:
  // Stamps a copy of cmd with ipcVersion(), encodes it and hands it to
  // sendCommandMsg.
  void send(Command cmd);

  types::logger::Logf logf;
  SendFunc sendCommandMsg;
  NotifyFunc notify;
  // Reused across bodies; GotNotifyMsg runs on one task at a time. Its
  // buffers grow to many times the largest body read; after a body larger
  // than kKeptParserBytes they are given back.
  std::unique_ptr<base::JsonParser> parser_;
};

}  // namespace lm::ipn
