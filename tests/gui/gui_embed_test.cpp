// The program carries the built page byte for byte, whatever its size or
// content (multi-byte text, NUL bytes would cut a C string short).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "gui/gui.h"

namespace {

std::string ReadDist(const char* name) {
  std::ifstream in(std::string(LM_GUI_DIST) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GuiEmbed, TextsAreTheBuiltFiles) {
  struct Case {
    const char* file;
    std::string_view embedded;
  } cases[] = {
      {"index.html", lm::gui::AppDesktopIndex()},
      {"app.js", lm::gui::AppJs()},
      {"app.css", lm::gui::AppCss()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string want = ReadDist(c.file);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(c.embedded, want);
  }
}

}  // namespace
