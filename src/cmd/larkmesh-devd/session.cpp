/*
 * Runs one message-protocol client on two threads. Run reads command frames, checks that each is a
 * JSON object and passes it to the backend. WriteLoop drains a bounded queue of notification
 * bodies and writes each one as a frame. The backend fills that queue through the callback that
 * Run registers. If the queue is full, the callback closes the connection, so Run's next read
 * fails and the session tears itself down. Settings in Faults can delay each write, send an error
 * notification or an oversized frame header after an accepted Start, or drop the client after a
 * set number of notifications.
 */
#include "cmd/larkmesh-devd/session.h"

#include <thread>

#include "base/json_read.h"
#include "base/timer.h"

namespace lm::cmd::larkmesh_devd {

// Anything whose first non-whitespace byte is not '{' is refused before the general decoder runs.
// That covers an all-whitespace body, arrays, strings and numbers. The caller's parser is passed
// through so that it is reused across frames.
base::Result<ipn::Command> DecodeClientCommand(std::string_view body, base::JsonParser* parser) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || body[i] != '{') {
    return base::Error("a command must be a JSON object");
  }
  ipn::Command cmd;
  if (auto err = ipn::DecodeCommand(body, cmd, parser)) return err;
  return cmd;
}

Session::Session(ClientID id, std::shared_ptr<BufReader> reader, Backend& backend,
                 const Faults& faults, std::string version, types::logger::Logf logf)
    : id_(id),
      reader_(std::move(reader)),
      conn_(reader_->conn()),
      backend_(backend),
      faults_(faults),
      version_(std::move(version)),
      logf_(std::move(logf)),
      queue_(kClientQueue) {}

void Session::Run() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<Out> q = queue_;
  // A client that lets its queue fill up is dropped: the backend forgets it
  // and its connection is closed, which ends this session.
  backend_.AddClient(id_, [q, conn = conn_](std::shared_ptr<const std::string> body) {
    if (!q.TrySend(Out{std::move(body), false})) return true;
    conn->Close();
    return false;
  });
  // The writer gets its own copy of ctx, so cancel() below can stop a Recv or Sleep it is blocked
  // in.
  std::jthread writer([this, ctx = ctx] { WriteLoop(ctx); });

  base::JsonParser parser;
  for (;;) {
    auto body = ipn::ReadMsg(*reader_);
    if (!body.ok()) {
      base::Error err = body.error();
      if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrClosed)) {
        logf_("devd: client %d: disconnected", id_);
      } else {
        logf_("devd: client %d: %v; closing its connection", id_, err);
      }
      break;
    }
    // A zero-length frame is skipped and does not count as a decode failure.
    if (body->empty()) {
      logf_("devd: client %d: empty frame ignored", id_);
      continue;
    }
    auto cmd = DecodeClientCommand(*body, &parser);
    if (!cmd.ok()) {
      logf_("devd: client %d: cannot decode its command (%d bytes): %v; closing its connection",
            id_, body->size(), cmd.error());
      break;
    }
    backend_.HandleCommand(id_, *cmd);
    // The fault follow-ups run only when the Start would be accepted: the client's version equals
    // ours, or the client allows skew.
    if (cmd->Start && (cmd->Version == version_ || cmd->AllowVersionSkew)) AfterStart();
  }
  // Teardown order matters. Removing the client first stops further pushes into the queue. Closing
  // the connection and the queue, then cancelling, wakes WriteLoop wherever it waits, so the join
  // below cannot hang.
  backend_.RemoveClient(id_);
  conn_->Close();
  queue_.Close();
  cancel();
  writer.join();
}

void Session::AfterStart() {
  if (!faults_.error_message.empty()) {
    ipn::Notify n;
    n.Version = version_;
    n.ErrMessage = faults_.error_message;
    if (auto body = base::Marshal(n); body.ok()) {
      logf_("devd: fault: error message to client %d", id_);
      (void)queue_.TrySend(Out{std::make_shared<const std::string>(std::move(*body)), false});
    }
  }
  if (faults_.oversized_frame) {
    // The raw item is only a 4-byte little-endian length header for one byte more than the
    // maximum, with no body. WriteLoop writes it as is and then closes.
    uint32_t n = ipn::kMaxMessageSize + 1;
    std::string hdr{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
    (void)queue_.TrySend(Out{std::make_shared<const std::string>(std::move(hdr)), true});
  }
}

void Session::WriteLoop(base::Context ctx) {
  int sent = 0;
  for (;;) {
    auto item = queue_.Recv(ctx);
    if (!item.ok()) return;
    if (faults_.slow.count() > 0) {
      if (base::Sleep(ctx, faults_.slow)) return;
    }
    if (item->raw) {
      (void)conn_->Write(*item->body);
      logf_("devd: fault: sent client %d a frame header of %d bytes; closing its connection", id_,
            ipn::kMaxMessageSize + 1);
      conn_->Close();
      return;
    }
    if (auto err = ipn::WriteMsg(*conn_, *item->body)) {
      if (!base::Is(err, base::ErrClosed)) logf_("devd: client %d: write: %v", id_, err);
      conn_->Close();
      return;
    }
    // The count covers only notifications that were written successfully. With drop_after at 3,
    // the connection closes right after the third successful write.
    if (faults_.drop_after > 0 && ++sent >= faults_.drop_after) {
      logf_("devd: fault: dropping client %d after %d notifications", id_, sent);
      conn_->Close();
      return;
    }
  }
}

}  // namespace lm::cmd::larkmesh_devd
