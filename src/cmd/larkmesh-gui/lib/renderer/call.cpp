// The messages the page posts and the outcomes of bound calls.
#include "cmd/larkmesh-gui/lib/renderer/internal.h"

namespace lm::cmd::larkmesh_gui::renderer {

namespace detail {

// A failed encoding becomes a rejection carrying the error's text; otherwise the encoded JSON is
// passed on unchanged as a resolution.
CallOutcome Resolve(base::Result<std::string> json) {
  if (!json.ok()) return Reject(json.error());
  return {false, std::move(*json)};
}

// The error text goes out as a script-safe JSON string; if even that cannot be encoded, the empty
// JSON string "" is sent, so the page's reject still gets a valid argument.
CallOutcome Reject(const base::Error& err) {
  auto text = ScriptJSON(err.Text());
  return {true, text.ok() ? std::move(*text) : std::string("\"\"")};
}

}  // namespace detail

namespace internal {

namespace {

// Only the length can end the comparison early; for equal lengths every byte pair is XORed into
// diff, so the loop always covers the whole string. Example: "ab" and "ax" give diff = 'b' ^ 'x',
// which is not zero, so the result is false.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// A message that fails to parse or is not an object leaves out at its defaults: not fromPage, not
// complete, no outcome. With a repeated key the last one wins, and a later "id" that is not an
// unsigned integer clears have_id.
DecodedCall DecodeCall(std::string_view message, std::string_view secret, const CallRunner& run) {
  DecodedCall out;
  CallMessage& c = out.call;
  base::JsonParser parser;
  (void)parser.Decode(message, [&](base::JsonDecoder& d, base::JsonValue root) {
    if (!root.IsObject()) return;
    base::JsonValue params;
    bool have_params = false, have_id = false;
    std::string given;
    for (auto m : d.Members(root)) {
      std::string_view text;
      if (m.key == "id") {
        have_id = m.value.GetUint64(c.id);
      } else if (m.key == "method" && m.value.IsString() && d.GetString(m.value, text)) {
        c.method = text;
      } else if (m.key == "page" && m.value.IsString() && d.GetString(m.value, text)) {
        c.page = text;
      } else if (m.key == "secret" && m.value.IsString() && d.GetString(m.value, text)) {
        given = text;
      } else if (m.key == "params" && m.value.IsArray()) {
        params = m.value;
        have_params = true;
      }
    }
    // An empty secret rejects every message, even one whose "secret" is also empty.
    c.fromPage = !secret.empty() && SameSecret(given, secret);
    c.complete = have_id && have_params;
    if (!c.fromPage || !c.complete) return;
    base::JsonArray args = d.Elements(params);
    // The elements are counted with a full walk because the runner is given the count beside the
    // array.
    size_t count = 0;
    for (auto a : args) {
      (void)a;
      count++;
    }
    // outcome stays empty when the runner finds nothing bound under the method.
    out.outcome = run(c, d, args, count);
  });
  return out;
}

}  // namespace internal
}  // namespace lm::cmd::larkmesh_gui::renderer
