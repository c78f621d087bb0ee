/*
 * Checks that EscapeMarkup turns markup characters into entities, replaces NUL, escape,
 * noncharacters and each invalid UTF-8 byte with U+FFFD, and keeps tabs, newlines and valid
 * multibyte text as they are.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lm::base::utf8 {
namespace {

TEST(EscapeMarkup, EntitiesAndCharactersADocumentCannotHold) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&'", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"},
      {"云雀 /usr/bin/larkmesh-gui", "云雀 /usr/bin/larkmesh-gui"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {std::string("nul\0end", 7), "nul" + r + "end"},
      {"esc\x1b[0m", "esc" + r + "[0m"},
      {"bad\xff\xfe", "bad" + r + r},
      {"cut\xe4\xb8", "cut" + r + r},
      {"nonchar\xef\xbf\xbe", "nonchar" + r},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeMarkup(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lm::base::utf8
