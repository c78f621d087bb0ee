// File-system helpers.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace lm::base {

// Creates dir and each missing parent with `mode` (less the umask). An
// existing directory is fine; anything else in the way, or a failed mkdir, is
// "mkdir <path>: <reason>" naming the path that could not be made.
Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace lm::base
