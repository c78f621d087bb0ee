// The window kit's decoder of the messages a page posts to its handler, with
// typed bound functions behind it: only a complete message with the page's
// secret reaches a function, and every outcome is one JSON value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "cmd/larkmesh-gui/lib/renderer/internal.h"

namespace renderer = lm::cmd::larkmesh_gui::renderer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string secret = "0123456789abcdef0123456789abcdef";
  auto typed = renderer::detail::Typed(
      [](const std::string& s, bool b, int64_t n, const std::vector<std::string>& v) {
        return std::pair<std::string, lm::base::Error>(
            s, b ? lm::base::Errorf("%d %d", n, v.size()) : lm::base::Error());
      },
      static_cast<std::pair<std::string, lm::base::Error> (*)(
          const std::string&, bool, int64_t, const std::vector<std::string>&)>(nullptr));
  bool ran = false;
  auto decoded = renderer::internal::DecodeCall(
      in, secret,
      [&](const renderer::internal::CallMessage& c, lm::base::JsonDecoder& d,
          lm::base::JsonArray params, size_t count) -> std::optional<renderer::CallOutcome> {
        ran = true;
        if (!c.fromPage || !c.complete) std::abort();
        return typed(d, params, count);
      });
  if (ran != decoded.outcome.has_value()) std::abort();
  if (ran && in.find(secret) == std::string_view::npos) std::abort();
  if (decoded.outcome) {
    lm::base::JsonParser parser;
    if (parser.Decode(decoded.outcome->json, [](lm::base::JsonDecoder&, lm::base::JsonValue) {})) {
      std::abort();
    }
  }
  // Without a secret nothing runs.
  auto none = renderer::internal::DecodeCall(
      in, "", [&](const auto&, auto&, auto, size_t) -> std::optional<renderer::CallOutcome> {
        std::abort();
      });
  if (none.call.fromPage) std::abort();
  return 0;
}
