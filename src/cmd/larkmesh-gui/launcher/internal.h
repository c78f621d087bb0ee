// Helpers shared by the launcher's files.
#pragma once

#include <string>
#include <string_view>

namespace lm::cmd::larkmesh_gui::launcher::internal {

// dir and rel joined by exactly one slash.
std::string JoinPath(std::string_view dir, std::string_view rel);

}  // namespace lm::cmd::larkmesh_gui::launcher::internal
