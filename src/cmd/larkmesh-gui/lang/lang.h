// The UI text table. Every text the menu-bar process shows is written in the
// code as an English key and shown through one fixed table, Simplified Chinese
// ("zh_CN"). A key without a translation is shown unchanged, so the key is also
// the fallback text; any other text (an error message, say) passes through as is.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fmt.h"

namespace lm::cmd::larkmesh_gui::lang {

// The one language the table is built for.
inline constexpr std::string_view kLanguage = "zh_CN";

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// English key -> translated text.
using Table = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
// Language tag -> table. Built on first use and never changed afterwards, so
// it is read without locking.
using Languages = std::unordered_map<std::string, Table, TextHash, std::equal_to<>>;

const Languages& languages();

// The translation of key in the kLanguage table, or key itself.
std::string Text(std::string_view key);

// Looks the format up like Text and formats the arguments into the result
// (Go verbs, see base/fmt.h). A format that is not a key is used as it is.
template <class... A>
std::string Textf(std::string_view format, const A&... args) {
  return base::Sprintf(Text(format), args...);
}

}  // namespace lm::cmd::larkmesh_gui::lang
