// The instance channel: how a second launch of the program reaches the running
// menu-bar instance. The instance listens on a named pipe,
// <dir>/larkmesh-main-event-<pid> (dir is /tmp/), one JSON GUIControlEvent per
// message; the second launch writes one message and exits.
//
// Both sides accept the pipe only when it is a FIFO owned by this user (never
// through a symbolic link), and create it with mode 0600, so that another user
// of the machine can neither plant a pipe or file there nor send events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace lm::cmd::larkmesh_gui {

// A request to the window: bring it to the front (Focus), or the program was
// launched again by the user (Invoked). ActivationToken is the desktop's
// permission to bring a window to the front that came with the launch (see
// TakeActivationToken), handed on to the window. Absent Focus and
// Invoked are written as null; an absent token is left out, so a message
// without one reads as before.
struct GUIControlEvent {
  std::optional<bool> Focus;
  std::optional<bool> Invoked;
  std::optional<std::string> ActivationToken = std::nullopt;

  static constexpr std::string_view kTypeName = "main.GUIControlEvent";
  // {"Focus":...,"Invoked":...[,"ActivationToken":"..."]}
  static constexpr auto JsonFields() {
    return std::tuple{
        base::JsonMember("Focus", &GUIControlEvent::Focus),
        base::JsonMember("Invoked", &GUIControlEvent::Invoked),
        base::JsonMember("ActivationToken", &GUIControlEvent::ActivationToken, base::kOmitEmpty)};
  }
  bool operator==(const GUIControlEvent&) const = default;
};

// Decodes one JSON value into ev: an object's "Focus", "Invoked" and
// "ActivationToken" members (names matched exactly, else ignoring case)
// overwrite ev's (null clears one; other members are ignored), members that
// are missing keep their value, and null changes nothing. On an error ev is
// unchanged.
base::Error DecodeGUIControlEvent(std::string_view json, GUIControlEvent& ev);

// Whether s can be an activation token: 1 to 512 printable ASCII
// characters. Anything else is not handed to the desktop.
bool IsActivationToken(std::string_view s);

// The activation token this process was launched with: XDG_ACTIVATION_TOKEN
// (Wayland), else DESKTOP_STARTUP_ID (X11 startup notification), "" when
// neither holds one. Both variables are removed from the environment, so
// that the processes this one starts do not use the token again. Call it
// before other threads start and before the user interface starts (which
// would take DESKTOP_STARTUP_ID for itself).
std::string TakeActivationToken();

// Where the first JSON value in a buffer ends.
struct ValueScan {
  enum Status {
    kEmpty,     // only white space so far
    kMore,      // the value may go on past the buffer
    kComplete,  // the value (or the offending byte) ends at `end`
  };
  Status status;
  size_t end = 0;
};
// Finds the first value without validating it; eof says no more bytes follow.
ValueScan ScanFirstValue(std::string_view buf, bool eof);

// The longest message the receiver reads.
inline constexpr size_t kMaxMessage = 64 * 1024;

inline constexpr std::string_view kFifoDir = "/tmp/";

// "larkmesh-main-event-<pid>".
std::string ChannelName(int64_t pid);

struct FifoOptions {
  // The pipes' directory, ending in a slash.
  std::string dir = std::string(kFifoDir);
  // How long a sender waits for the receiver to open the pipe.
  std::chrono::milliseconds send_wait{5000};
  // The receive loop's pause after a failed receive.
  std::chrono::milliseconds retry{2000};
  // Writes one log line; the process-wide line logger when empty.
  std::function<void(const std::string& line)> log;
};

// Sends ev as one JSON text and a newline: opens the pipe for writing (creating
// it if absent) and waits at most opts.send_wait for the receiver; a sender
// that gives up removes the pipe when it made it. Errors are
// "open/create fifo failed: <cause>" or the writing error.
base::Error fifoSendEvent(std::string_view name, const GUIControlEvent& ev,
                          const FifoOptions& opts = {});

// Receives one message into ev: opens the pipe for reading (creating it if
// absent), waits for a sender, decodes the first JSON value it sends (the rest
// is discarded), then closes and removes the pipe. Returns the opening or
// decoding error, "EOF" when the sender wrote nothing, or base::ErrCanceled
// once wake_fd (when given) becomes readable.
base::Error fifoGetEvent(std::string_view name, GUIControlEvent& ev, const FifoOptions& opts = {},
                         int wake_fd = -1);

// Removes the pipe; a missing file is not an error, another failure is "remove
// failed: <cause>".
base::Error fifoRemove(std::string_view name, const FifoOptions& opts = {});

// Whether err is the refusal of something at the pipe's path that is not a
// FIFO of this user.
bool IsRefusedPipe(const base::Error& err);

// Receives messages into ev, one after the other, calling handler after each;
// ends when the handler returns true (stop) or ctx ends. A failed receive is
// logged ("fifoServer fifoGetEvent <name> err: <error>") and tried again after
// opts.retry. A refused file at the pipe's path is logged once while it stays
// there (the same refusal again is not logged; anything else is).
void fifoGetEventLoop(const base::Context& ctx, std::string_view name, GUIControlEvent& ev,
                      const std::function<bool(GUIControlEvent&)>& handler,
                      const FifoOptions& opts = {});

// The running instance's side of the channel, on a thread of its own: receives
// on ChannelName(pid) and, for each message whose Invoked is true, waits until
// the controller takes a request from invoke (a hand-over queue) or ctx ends;
// other messages are ignored. The request is the message's activation token,
// or "" when it has none or one that is no token
// (IsActivationToken). When ctx ends the thread returns and a
// clean-up, counted in shutdown, removes the pipe.
std::jthread StartInstanceChannel(const base::Context& ctx, base::Chan<std::string> invoke,
                                  base::WaitGroup& shutdown, int64_t pid, FifoOptions opts = {});

}  // namespace lm::cmd::larkmesh_gui
