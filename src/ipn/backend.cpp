/*
 * Implements the frame helpers, the connection writer, the buffered reader, the protocol version,
 * the record text forms and BackendClient. A frame is a 4-byte little-endian length followed by
 * the body. For a connection, WriteMsg copies a small frame into one buffer, and otherwise gathers
 * the header and the body with sendmsg; FrameWriter wraps it in a lock. BackendClient stamps each
 * command with ipcVersion, encodes it and hands it to its send function. Incoming bodies are
 * decoded with a reused parser, checked for version and passed to the callback.
 */
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "base/json_read.h"
#include "envknob/envknob.h"
#include "ipn/ipn.h"
#include "version/version.h"

namespace lm::ipn {

// ---- framing ----

namespace frame_detail {

base::Error TooLargeToWrite(size_t n) {
  return base::Errorf("ipn.Write: message too large: %v bytes", n);
}
base::Error ShortWrite(size_t written, size_t wanted) {
  return base::Errorf("ipn.Write: short write: %v bytes (wanted %v)", written, wanted);
}
base::Error TooLargeToRead(uint32_t n) {
  return base::Errorf("ipn.Read: message too large: %v bytes", n);
}
base::Error ShortRead(size_t wanted, size_t got) {
  return base::Errorf("ipn.Read: expected %v bytes, got %v", wanted, got);
}

// Least significant byte first: 0x01020304 becomes bytes 04 03 02 01.
void PutLength(uint8_t out[4], uint32_t n) {
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n >> 16);
  out[3] = static_cast<uint8_t>(n >> 24);
}

// The inverse of PutLength: bytes 04 03 02 01 give 0x01020304.
uint32_t GetLength(const uint8_t in[4]) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

}  // namespace frame_detail

namespace {
// Bodies up to this size are copied with the header into a stack buffer of 4 + 2048 bytes.
constexpr size_t kSmallFrame = 2048;
}

base::Error WriteMsg(safesocket::Conn& c, std::string_view body) {
  if (body.size() > kMaxMessageSize) return frame_detail::TooLargeToWrite(body.size());
  uint8_t hdr[4];
  frame_detail::PutLength(hdr, static_cast<uint32_t>(body.size()));
  if (body.size() <= kSmallFrame) {
    // One plain send of a copy is cheaper than gathering two parts.
    uint8_t frame[4 + kSmallFrame];
    std::memcpy(frame, hdr, 4);
    std::memcpy(frame + 4, body.data(), body.size());
    base::Result<size_t> n = c.Write(std::span<const uint8_t>(frame, 4 + body.size()));
    return n.ok() ? base::Error() : n.error();
  }
  // done counts the header and body bytes the socket has accepted so far; sendmsg may accept only
  // part of them.
  const size_t total = 4 + body.size();
  size_t done = 0;
  while (done < total) {
    // Checked on every pass so that a closed connection ends the loop instead of sending on its
    // descriptor.
    if (c.closed()) return base::ErrClosed;
    iovec parts[2];
    size_t k = 0;
    // For a 3000-byte body (total 3004): if 2 bytes go out, the next pass sends the last 2 header
    // bytes and the whole body. If done then reaches 1004, the last part starts at body offset
    // 1000 and is 2000 bytes long.
    if (done < 4) {
      parts[k++] = {hdr + done, 4 - done};
      if (!body.empty()) parts[k++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      parts[k++] = {const_cast<char*>(body.data()) + (done - 4), total - done};
    }
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = k;
    // MSG_NOSIGNAL makes a closed peer yield an error return instead of SIGPIPE.
    ssize_t n = ::sendmsg(c.fd(), &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once the connection is closed, ErrClosed is reported in place of the errno.
      if (c.closed()) return base::ErrClosed;
      return base::Error::FromErrno(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

BufferedReader::BufferedReader(safesocket::ConnPtr conn, size_t size)
    : conn_(std::move(conn)), buf_(new uint8_t[size]), cap_(size) {}

base::Result<size_t> BufferedReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  if (start_ == end_) {
    // With nothing buffered, a caller buffer at least as large as the internal one is filled
    // directly, which saves a copy.
    if (buf.size() >= cap_) return conn_->Read(buf);
    base::Result<size_t> n = conn_->Read(std::span(buf_.get(), cap_));
    if (!n.ok()) return n.error();
    start_ = 0;
    end_ = *n;
  }
  // Serves buffered bytes first. For example, after a 100-byte refill, a 4-byte read leaves start_
  // at 4; a following 96-byte read empties the buffer, and the next read refills it.
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.get() + start_, n);
  start_ += n;
  return n;
}

base::Error FrameWriter::Write(std::string_view body) {
  // The lock spans the whole frame, header and body, so frames from different threads never
  // interleave.
  std::lock_guard lock(mu_);
  return WriteMsg(*conn_, body);
}

std::function<void(std::string_view)> FrameSender(safesocket::ConnPtr conn) {
  // Held by shared_ptr, so every copy of the returned function uses the same writer and mutex.
  auto w = std::make_shared<FrameWriter>(std::move(conn));
  return [w](std::string_view body) { (void)w->Write(body); };
}

// ---- the protocol version ----

std::string ipcVersionFrom(std::string_view knob, std::string_view longVersion) {
  // An empty knob falls back to the long version; a knob of "x" gives "x".
  return std::string(knob.empty() ? longVersion : knob);
}

// A function-local static is initialised once, even with concurrent callers, so the knob is read
// only on first use.
const std::string& ipcVersion() {
  static const std::string v =
      ipcVersionFrom(envknob::String("LM_DEBUG_FAKE_IPC_VERSION"), version::Long());
  return v;
}

// ---- records ----

std::string ToString(State s) {
  switch (s) {
    case State::kNoState:
      return "NoState";
    case State::kInUseOtherUser:
      return "InUseOtherUser";
    case State::kNeedsLogin:
      return "NeedsLogin";
    case State::kNeedsMachineAuth:
      return "NeedsMachineAuth";
    case State::kStopped:
      return "Stopped";
    case State::kStarting:
      return "Starting";
    case State::kRunning:
      return "Running";
  }
  // Values outside the enumerators fall through the switch to "".
  return "";
}

void NoArgs::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.EndObject();
}

void Empty::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.EndObject();
}

std::string EngineStatus::String() const {
  return base::Sprintf("{%v %v %v %v %v}", RBytes, WBytes, NumLive, LiveDERPs, LivePeers);
}

std::string Notify::String() const {
  // Each present member appends its text and a trailing space.
  std::string s = "Notify{";
  if (ErrMessage) s += base::Sprintf("err=%q ", *ErrMessage);
  if (LoginFinished) s += "LoginFinished ";
  if (State) s += base::Sprintf("state=%v ", *State);
  if (Prefs) s += Prefs->Pretty() + " ";
  if (NetMap) s += "NetMap{...} ";
  if (Engine) s += base::Sprintf("wg=%v ", *Engine);
  if (BrowseToURL) s += "URL=<...> ";
  if (BackendLogID) s += "BackendLogID ";
  if (FilesWaiting) s += "FilesWaiting ";
  if (!IncomingFiles.empty()) s += "IncomingFiles ";
  if (LocalTCPPort) s += base::Sprintf("tcpport=%v ", *LocalTCPPort);
  // Turns the last space into the closing brace. With State Running and port 123,
  // "Notify{state=Running tcpport=123 " becomes "Notify{state=Running tcpport=123}". With nothing
  // present, "Notify{" becomes "Notify}".
  s.back() = '}';
  return s;
}

base::Error DecodeNotify(std::string_view body, Notify& out, base::JsonParser* parser) {
  return base::Unmarshal(body, out, parser);
}

base::Error DecodeCommand(std::string_view body, Command& out, base::JsonParser* parser) {
  return base::Unmarshal(body, out, parser);
}

// ---- BackendClient ----

namespace {
// The JSON escape of a zero byte; seeing it is only logged, and the message is still processed.
constexpr std::string_view kZeroByteEscape = "\\u0000";
}

BackendClient::BackendClient(types::logger::Logf logf, SendFunc sendCommandMsg)
    : logf(std::move(logf)),
      sendCommandMsg(std::move(sendCommandMsg)),
      parser_(std::make_unique<base::JsonParser>()) {}

BackendClient::~BackendClient() = default;

void BackendClient::SetNotifyCallback(NotifyFunc fn) {
  notify = std::move(fn);
}

void BackendClient::GotNotifyMsg(std::string_view b) {
  if (b.empty()) return;
  auto& std_log = types::logger::Std();
  if (b.find(kZeroByteEscape) != std::string_view::npos) {
    std_log.Printf("[unexpected] zero byte in BackendClient.GotNotifyMsg message");
  }
  Notify n;
  if (base::Error err = DecodeNotify(b, n, parser_.get())) {
    // Only a broken daemon sends this; the body itself may hold secrets and
    // stays out of the log.
    std_log.Fatalf("BackendClient.Notify: cannot decode message (length=%d): %v", b.size(), err);
  }
  // A large map leaves the parser holding buffers of many times its size,
  // which a tray process that lives all day should not keep.
  if (b.size() > kKeptParserBytes) parser_ = std::make_unique<base::JsonParser>();
  // The replacement keeps only Version and ErrMessage, so the callback receives none of the
  // mismatched daemon's state.
  if (n.Version != ipcVersion() && !AllowVersionSkew) {
    std::string vs = base::Sprintf("GotNotify: Version mismatch! frontend=%#v backend=%#v",
                                   ipcVersion(), n.Version);
    logf("%s", vs);
    Notify replaced;
    replaced.Version = std::move(n.Version);
    replaced.ErrMessage = std::move(vs);
    n = std::move(replaced);
  }
  // With no callback set, the decoded notification is dropped.
  if (notify) notify(std::move(n));
}

void BackendClient::send(Command cmd) {
  // Overwrites any Version the caller put in the command.
  cmd.Version = ipcVersion();
  base::Result<std::string> b = base::Marshal(cmd);
  if (!b.ok()) types::logger::Std().Fatalf("Failed json.Marshal(cmd): %v\n", b.error());
  if (b->find(kZeroByteEscape) != std::string::npos) {
    types::logger::Std().Printf("[unexpected] zero byte in BackendClient.send command");
  }
  // With no send function, the encoded command is dropped.
  if (sendCommandMsg) sendCommandMsg(*b);
}

void BackendClient::Quit() {
  // Each sender builds a default Command, sets one member and moves it into send.
  Command c;
  c.Quit = NoArgs{};
  send(std::move(c));
}

void BackendClient::Start(const Options& opts) {
  Command c;
  c.Start = StartArgs{opts};
  send(std::move(c));
}

void BackendClient::StartLoginInteractive() {
  Command c;
  c.StartLoginInteractive = NoArgs{};
  send(std::move(c));
}

void BackendClient::Login(const Oauth2Token& token) {
  Command c;
  c.Login = token;
  send(std::move(c));
}

void BackendClient::Logout() {
  Command c;
  c.Logout = NoArgs{};
  send(std::move(c));
}

void BackendClient::SetPrefs(const ipn::Prefs& new_prefs) {
  Command c;
  c.SetPrefs = SetPrefsArgs{new_prefs};
  send(std::move(c));
}

void BackendClient::RequestEngineStatus() {
  Command c;
  c.RequestEngineStatus = NoArgs{};
  send(std::move(c));
}

void BackendClient::RequestStatus() {
  Command c;
  // RequestStatus is the only sender that sets AllowVersionSkew on its command.
  c.AllowVersionSkew = true;
  c.RequestStatus = NoArgs{};
  send(std::move(c));
}

}  // namespace lm::ipn
