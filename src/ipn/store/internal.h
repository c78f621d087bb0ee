// Private to the store and its tests.
#pragma once

#include <sys/stat.h>

#include <string>

namespace lm::ipn::store::internal {

// The rename WriteFile uses; tests replace it to make the last step fail.
extern int (*rename_fn)(const char* from, const char* to);

// A file mode printed as "drwx------" (type letters, then permissions).
struct FileMode {
  mode_t mode;
  std::string String() const;
};

}  // namespace lm::ipn::store::internal
