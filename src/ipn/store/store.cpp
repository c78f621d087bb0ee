/*
 * Picks the store implementation for a path through one process-wide registry of prefix providers,
 * and implements MemStore. The first New runs the default registration once: it adds "mem:" and
 * then calls the external hook. After that, New takes the first registered prefix the path starts
 * with, falling back to a file store. Register, the hook setter and New's lookup share the
 * registry's single mutex.
 */
#include "ipn/store/store.h"

#include <utility>
#include <vector>

namespace lm::ipn::store {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::string, Provider>> providers;  // in registration order
  std::function<void()> external_hook;
  std::once_flag defaults_once;
};

Registry& registry() {
  // Never destroyed, so the registry stays valid until the process ends, including during static
  // destruction.
  static Registry* r = new Registry();
  return *r;
}

void RegisterDefaults() {
  Register("mem:", [](const Logf&, std::string_view) -> base::Result<std::shared_ptr<StateStore>> {
    return std::shared_ptr<StateStore>(std::make_shared<MemStore>());
  });
  // The hook is copied under the lock and run after releasing it, because the hook calls Register,
  // which takes the same non-recursive mutex.
  std::function<void()> hook;
  {
    std::lock_guard lock(registry().mu);
    hook = registry().external_hook;
  }
  if (hook) hook();
}

}  // namespace

void Register(std::string_view prefix, Provider provider) {
  if (prefix.empty()) types::logger::Std().Fatalf("prefix is empty");
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [p, _] : r.providers) {
    if (p == prefix) types::logger::Std().Fatalf("%q already registered", prefix);
  }
  r.providers.emplace_back(std::string(prefix), std::move(provider));
}

void SetRegisterExternalStores(std::function<void()> hook) {
  std::lock_guard lock(registry().mu);
  registry().external_hook = std::move(hook);
}

base::Result<std::shared_ptr<StateStore>> New(const Logf& logf, std::string_view path) {
  Registry& r = registry();
  // Concurrent first calls all wait until the defaults and the hook have finished registering.
  std::call_once(r.defaults_once, RegisterDefaults);
  Provider provider;
  {
    std::lock_guard lock(r.mu);
    for (const auto& [prefix, p] : r.providers) {
      // The first match in registration order wins, not the longest. For example, "mem:" shadows a
      // later "mem:x".
      if (path.starts_with(prefix)) {
        provider = p;
        break;
      }
    }
  }
  // The provider runs outside the lock, so a slow provider does not block Register or other New
  // calls.
  if (provider) return provider(logf, path);
  auto fs = NewFileStore(logf, path);
  if (!fs.ok()) return fs.error();
  return std::shared_ptr<StateStore>(std::move(*fs));
}

base::Result<std::string> MemStore::ReadState(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return ErrStateNotExist;
  return it->second;
}

base::Error MemStore::WriteState(std::string_view id, std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Unlike FileStore, there is no same-bytes check; every write simply overwrites.
  cache_.insert_or_assign(std::string(id), std::string(bytes));
  return {};
}

base::Result<std::string> MemStore::ExportToJSON() const {
  std::lock_guard lock(mu_);
  return EncodeStateFile(cache_);
}

base::Error MemStore::LoadFromJSON(std::string_view json) {
  std::lock_guard lock(mu_);
  return DecodeStateFile(json, cache_);
}

}  // namespace lm::ipn::store
