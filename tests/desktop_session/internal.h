// Helpers shared by the files of the desktop session (not its interface).
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lm::desktop_session::internal {

base::Error WriteFile(const std::string& path, std::string_view data);
base::Error MkdirAll(const std::string& path, mode_t mode);
// An error naming the first program that is not on the search path.
base::Error NeedPrograms(std::initializer_list<const char*> progs);
// A JavaScript string literal of text.
std::string JSString(std::string_view text);

}  // namespace lm::desktop_session::internal
