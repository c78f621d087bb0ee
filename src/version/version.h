// The program's version strings and its command name.
//
// The command name comes from the build record of the program's main package:
// a program states it once, in one of its own source files, with
//
//   LM_VERSION_MAIN_PACKAGE("larkmesh.com/cmd/larkmesh-gui");
//
// A program without the record (a test, say) is named after its executable file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lm::version {

// The release number, e.g. "1.4.0".
std::string_view Short();
// The release number, the commits since the release, a one-letter tag and nine
// hexadecimal digits of the source revision, e.g. "1.4.0-12-g0123456789a".
std::string_view Long();

// The program's short lower-case name (it names the log files). Fixed for the
// process: worked out on the first call.
const std::string& CmdName();

// The pieces of CmdName, pure so they can be checked on their own.
//
// The name taken from the executable: its absolute path in lower case, a
// trailing ".exe" removed, reduced to its last element; "cmd" when the path is
// empty (could not be determined).
std::string fallbackName(std::string_view exePath);
// The command name from the recorded main package path (nullopt: no readable
// record) and the executable's path.
std::string cmdNameFrom(std::optional<std::string_view> recordedPath, std::string_view exePath);

// The last slash-separated element of a path, trailing slashes ignored; "" when
// nothing but slashes (or nothing) is left.
std::string_view lastElement(std::string_view path);

// The absolute path of the running executable, "" when it cannot be read.
std::string executablePath();

}  // namespace lm::version

// The build record: a function the program defines (strongly) and the version
// library looks for (weakly); absent in programs that do not state it.
extern "C" const char* lm_version_main_package();

#define LM_VERSION_MAIN_PACKAGE(path)                \
  extern "C" const char* lm_version_main_package() { \
    return path;                                     \
  }
