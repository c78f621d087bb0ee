// The controller's preferences in the state store: loaded once at start,
// saved after each edit, under the key "_prefs" as the tab-indented JSON of the
// record.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ipn/ipn.h"
#include "ipn/store/store.h"
#include "types/logger/logger.h"

namespace lm::cmd::larkmesh_gui {

inline constexpr std::string_view kPrefsKey = "_prefs";

// The preferences of a first run: a new record that wants to run.
ipn::Prefs FirstRunPrefs();

// The stored preferences, or FirstRunPrefs when the store has none (nothing is
// written then). Fails with "loading prefs: store.ReadState(%q): %v" when the
// store cannot be read, and with "PrefsFromBytes: %v" (after logging "using
// prefs for %q" through logf) when the stored bytes cannot be decoded.
base::Result<ipn::Prefs> loadPrefs(ipn::store::StateStore& store, const types::logger::Logf& logf);

// Writes prefs under "_prefs"; the store's error. The store skips identical
// bytes, so saving unchanged preferences does not touch the file. Called with
// the controller's lock held.
base::Error savePrefsLocked(ipn::store::StateStore& store, const ipn::Prefs& prefs);

}  // namespace lm::cmd::larkmesh_gui
