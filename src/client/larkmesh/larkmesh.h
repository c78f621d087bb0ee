// The client of the daemon's local HTTP API: requests go to the fixed host
// "local-larkmesh.sock", carried over the daemon socket or, when the
// sandboxed daemon's port and token can be found, over loopback TCP with the
// token as the basic-authentication password.
//
//   base::Result<ipnstate::Status> st = client::larkmesh::Status(ctx);
//
// Errors are shaped for people: a daemon that does not answer gives "Failed
// to connect to local Larkmesh daemon for <path>; not running? Error: ...",
// a refusal (403) "Access denied: <message>", another unexpected status the
// daemon's JSON error text or "<status line>: <body>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "ipn/ipnstate/ipnstate.h"
#include "safesocket/safesocket.h"

namespace lm::client::larkmesh {

namespace ipnstate = ipn::ipnstate;

// The host every request names; the dialer refuses any other address.
inline constexpr std::string_view kLocalHost = "local-larkmesh.sock";
inline constexpr std::string_view kLocalAddress = "local-larkmesh.sock:80";

// The error body the daemon may send.
struct errorJSON {
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{base::JsonMember("Error", &errorJSON::Error)};
  }
};

// The daemon refused the request (status 403): "Access denied: <err>". As a
// base::Error it unwraps (Cause) to err.
struct AccessDeniedError {
  base::Error err;

  std::string Text() const;
  base::Error Unwrap() const { return err; }
  base::Error AsError() const;
};
// Whether err or an error it wraps is an AccessDeniedError.
bool IsAccessDenied(const base::Error& err);

// One request, and its response read whole.
struct Request {
  base::Context ctx;  // ends the request early when it ends
  std::string Method = "GET";
  std::string URL;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Header;
};
struct Response {
  int StatusCode = 0;
  std::string Status;  // the status line without the protocol: "200 OK"
  std::string Body;
};

class httpClient;

// A local API client. Its fields are set before the first request; the HTTP
// client behind it is made on the first request and is safe for concurrent
// requests from several threads.
class LocalClient {
 public:
  // Opens a connection for the HTTP client (scope, network, address);
  // replaces defaultDialer when set.
  using DialFunc = std::function<base::Result<safesocket::ConnPtr>(
      const base::Context& ctx, std::string_view network, std::string_view address)>;

  DialFunc Dial;
  std::string Socket;          // daemon socket path; empty: the default path
  bool UseSocketOnly = false;  // never try the sandboxed daemon's TCP port

  LocalClient();
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  // GET /localapi/v0/status followed by queryString, decoded.
  base::Result<ipnstate::Status> status(const base::Context& ctx, std::string_view queryString);

  // Sends method path (with body) to the daemon and returns the response
  // body when the status is wantStatus.
  base::Result<std::string> send(const base::Context& ctx, std::string_view method,
                                 std::string_view path, int wantStatus, std::string_view body);

  // DoLocalRequest with the errors shaped: a failed dial becomes "Failed to
  // connect ...; not running? ...", a 403 an AccessDeniedError.
  base::Result<Response> doLocalRequestNiceError(const Request& req);

  // Performs req as it is, adding basic authentication when the sandboxed
  // daemon's token is found (never on the socket-only route).
  base::Result<Response> DoLocalRequest(const Request& req);

  // Connects to the daemon for the address "local-larkmesh.sock:80": over
  // loopback TCP when the sandboxed daemon's port is found (unless
  // UseSocketOnly), else over the socket.
  base::Result<safesocket::ConnPtr> defaultDialer(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address);
  // The same with the sandboxed daemon's port already looked up (a request
  // looks it up once, for its dialer and its Authorization header alike).
  base::Result<safesocket::ConnPtr> defaultDialer(
      const base::Context& ctx, std::string_view network, std::string_view address,
      const base::Result<safesocket::PortAndToken>& pt);

 private:
  // DoLocalRequest; *dialErr is set when the request failed while dialing.
  base::Result<Response> doLocalRequest(const Request& req, base::Error* dialErr);

  base::Once once_;
  std::unique_ptr<httpClient> hc_;
};

// The daemon's status record, fetched with the process-wide client.
base::Result<ipnstate::Status> Status(const base::Context& ctx);

}  // namespace lm::client::larkmesh
