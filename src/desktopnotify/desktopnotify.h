// Desktop notifications through the session's notification service.
#pragma once

#include <string_view>

#include "base/error.h"

namespace lm::desktopnotify {

// Shows a notification with a title and a text, and returns once the
// notification service has taken it. The text is shown as given (markup in it
// is not interpreted). Fails when there is no session bus or no service.
base::Error Notify(std::string_view title, std::string_view text);

}  // namespace lm::desktopnotify
