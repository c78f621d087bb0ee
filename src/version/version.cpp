/*
 * Supplies the version strings from generated macros and works out the command name once, from the
 * weakly linked build record's package path when present, otherwise from the executable's file
 * name.
 */
#include "version/version.h"

#include <algorithm>
#include <cctype>

#include "version/version_gen.h"

// Weak: programs without a build record leave it undefined (a null address).
extern "C" const char* lm_version_main_package() __attribute__((weak));

namespace lm::version {

std::string_view Short() {
  return LM_VERSION_SHORT;
}
std::string_view Long() {
  return LM_VERSION_LONG;
}

std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string fallbackName(std::string_view exePath) {
  if (exePath.empty()) return "cmd";
  std::string lower(exePath);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view p = lower;
  // The suffix test runs after lowercasing, so "/usr/bin/Larkmesh.EXE" gives "larkmesh".
  if (p.ends_with(".exe")) p.remove_suffix(4);
  return std::string(lastElement(p));
}

std::string cmdNameFrom(std::optional<std::string_view> recordedPath, std::string_view exePath) {
  std::string fallback = fallbackName(exePath);
  if (!recordedPath) return fallback;
  std::string_view recorded = lastElement(*recordedPath);
  if (recorded.empty()) return fallback;
  // A recorded name starting with "wg" gives way only to an executable named "larkmesh-gui"; any
  // other executable name leaves the recorded name in place.
  if (recorded.starts_with("wg") && fallback == "larkmesh-gui") return fallback;
  return std::string(recorded);
}

const std::string& CmdName() {
  // A function-local static is initialised once, even under concurrent first calls, and every
  // later call returns the same string.
  static const std::string name = [] {
    std::optional<std::string_view> recorded;
    // The weak symbol's address is null when no program defines the record; a defined record
    // returning null also falls back to the executable name.
    if (lm_version_main_package != nullptr) {
      if (const char* p = lm_version_main_package()) recorded = p;
    }
    return cmdNameFrom(recorded, executablePath());
  }();
  return name;
}

}  // namespace lm::version
