/*
 * Reads and writes the preferences record under kPrefsKey in the state store, turning a missing
 * entry into first-run preferences and decoding stored bytes with PrefsFromBytes.
 */
#include "cmd/larkmesh-gui/prefs_store.h"

#include "base/fmt.h"

namespace lm::cmd::larkmesh_gui {

ipn::Prefs FirstRunPrefs() {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  return p;
}

base::Result<ipn::Prefs> loadPrefs(ipn::store::StateStore& store, const types::logger::Logf& logf) {
  auto bytes = store.ReadState(kPrefsKey);
  if (!bytes.ok()) {
    // Only a missing key falls back to defaults; any other read error is returned, so a store that
    // cannot be read is never taken for a first run.
    if (base::Is(bytes.error(), ipn::store::ErrStateNotExist)) return FirstRunPrefs();
    return base::Errorf("loading prefs: store.ReadState(%q): %v", kPrefsKey, bytes.error());
  }
  auto [prefs, err] = ipn::PrefsFromBytes(*bytes);
  if (err) {
    logf("using prefs for %q", kPrefsKey);
    return base::Errorf("PrefsFromBytes: %w", err);
  }
  return prefs;
}

base::Error savePrefsLocked(ipn::store::StateStore& store, const ipn::Prefs& prefs) {
  return store.WriteState(kPrefsKey, prefs.ToBytes());
}

}  // namespace lm::cmd::larkmesh_gui
