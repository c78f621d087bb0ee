/*
 * Reads environment knobs: String gives the raw value, parseBool maps the accepted spellings, and
 * boolOr combines them into a default, a value or the end of the process.
 */
#include "envknob/envknob.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fmt.h"

namespace lm::envknob {

std::string String(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::optional<bool> parseBool(std::string_view value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

namespace {

// Writes straight to descriptor 2, retrying on EINTR and after partial writes. It then exits with
// _Exit, which runs no exit handlers and flushes no stdio buffers.
[[noreturn]] void fatalBadBool(std::string_view name, std::string_view value) {
  std::string msg =
      base::Sprintf("invalid boolean environment variable %s value %q\n", name, value);
  std::string_view rest = msg;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::_Exit(1);
}

}  // namespace

bool boolOr(std::string_view name, bool def) {
  std::string v = String(name);
  // An unset and an empty variable both reach here as "".
  if (v.empty()) return def;
  if (auto b = parseBool(v)) return *b;
  fatalBadBool(name, v);
}

}  // namespace lm::envknob
