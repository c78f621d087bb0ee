// The kit's pure parts, shared by its files (and its fuzz target): the
// decoding of the messages the page posts, and the outcomes of bound calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/larkmesh-gui/lib/renderer/renderer.h"

namespace lm::cmd::larkmesh_gui::renderer::internal {

// What one message to the kit's handler says:
// {"id":n,"method":name,"params":[...],"page":token,"secret":secret}.
struct CallMessage {
  uint64_t id = 0;
  std::string method, page;
  bool fromPage = false;  // it carries the page's secret
  bool complete = false;  // it has an id and an array of params
};

// Runs a call: its params (valid during the call only) and their count; no
// outcome when nothing is bound under the method.
using CallRunner = std::function<std::optional<CallOutcome>(
    const CallMessage& call, base::JsonDecoder& d, base::JsonArray params, size_t count)>;

struct DecodedCall {
  CallMessage call;
  std::optional<CallOutcome> outcome;  // set when run ran
};

// Decodes message and hands a complete call with the secret to run. An empty
// secret matches no message. Secrets are compared in a time that does not
// depend on where they differ.
DecodedCall DecodeCall(std::string_view message, std::string_view secret, const CallRunner& run);

}  // namespace lm::cmd::larkmesh_gui::renderer::internal
