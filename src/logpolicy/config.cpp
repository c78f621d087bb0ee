// The log identity file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json_read.h"
#include "ipn/store/store.h"
#include "logpolicy/logpolicy.h"
#include "types/logger/logger.h"

namespace lm::logpolicy {

namespace {
// An identity file is about 200 bytes; anything this large is not one.
constexpr size_t kMaxConfigFileSize = 64 << 10;
}  // namespace

std::string ToJSON(const Config& cfg) {
  base::JsonOptions opts;
  // The identity file is indented with tabs, unlike the state file's two spaces.
  opts.indent = "\t";
  auto out = base::Marshal(cfg, opts);
  // A marshal failure ends the process instead of returning an error, so callers always get a
  // string.
  if (!out.ok()) types::logger::Std().Fatalf("logpolicy.Config marshal: %v", out.error());
  return std::move(*out);
}

Config NewConfig(std::string_view collection) {
  auto priv = logtail::NewPrivateID();
  if (!priv.ok()) types::logger::Std().Fatalf("logtail.NewPrivateID should never fail");
  Config cfg;
  cfg.Collection = std::string(collection);
  cfg.PrivateID = *priv;
  cfg.PublicID = priv->Public();
  return cfg;
}

base::Error Config::Save(const std::string& path) {
  // PublicID is recomputed from PrivateID before writing, so the saved file always passes
  // Validate's PrivateID/PublicID match.
  PublicID = PrivateID.Public();
  size_t slash = path.find_last_of('/');
  // slash > 0 skips "/name" and bare names, which need no directory to be created.
  if (slash != std::string::npos && slash > 0) {
    // The parent directories are created with mode 0750, while the file itself is written as 0600.
    if (base::Error err = base::MkdirAll(path.substr(0, slash), 0750)) return err;
  }
  // The replacement is atomic, so a crash mid-save leaves the previous identity file intact.
  return ipn::store::WriteFile(path, ToJSON(*this), 0600);
}

base::Result<Config> ConfigFromBytes(std::string_view data) {
  Config cfg;
  if (base::Error err = base::Unmarshal(data, cfg)) return err;
  return cfg;
}

base::Result<Config> ConfigFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  std::string data;
  base::Error err;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Error::FromErrno(errno, "read", path);
      break;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
    // The size is checked after each chunk, so reading stops once more than 65536 bytes have
    // arrived. A file of exactly 65536 bytes is still accepted.
    if (data.size() > kMaxConfigFileSize) {
      err = base::Errorf("read %s: file too large", path);
      break;
    }
  }
  ::close(fd);
  // The descriptor is already closed here, on both the error and the success path.
  if (err) return err;
  return ConfigFromBytes(data);
}

base::Error Validate(const Config* cfg, std::string_view collection) {
  // A null config is reported as an error instead of being dereferenced.
  if (!cfg) return base::Error("config is nil");
  if (cfg->Collection != collection) {
    return base::Errorf("config collection %q does not match %q", cfg->Collection, collection);
  }
  if (cfg->PrivateID.IsZero()) return base::Error("config has zero PrivateID");
  // The public ID is derived again from PrivateID, so a file with a stored PublicID from a
  // different key is rejected.
  if (!(cfg->PrivateID.Public() == cfg->PublicID)) {
    return base::Error("config PrivateID does not match PublicID");
  }
  return {};
}

}  // namespace lm::logpolicy
