#include "version/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

namespace lm::version {
namespace {

TEST(Version, Strings) {
  EXPECT_EQ(Short(), "1.4.0");
  std::string longVersion(Long());
  EXPECT_TRUE(std::regex_match(longVersion, std::regex(R"(1\.4\.0-[0-9]+-[a-z][0-9a-f]{9})")))
      << longVersion;
}

TEST(Version, CmdNameFrom) {
  struct Case {
    std::optional<std::string_view> recorded;
    std::string_view exe;
    std::string_view want;
  };
  const Case cases[] = {
      // A readable record names the program whatever the file is called.
      {"larkmesh.com/cmd/larkmesh-gui", "/opt/Larkmesh/Foo.EXE", "larkmesh-gui"},
      {"larkmesh.com/cmd/larkmesh-gui", "/usr/bin/larkmesh-gui", "larkmesh-gui"},
      {"larkmesh.com/cmd/larkmesh-gui//", "/usr/bin/x", "larkmesh-gui"},
      {"larkmesh-devd", "/usr/bin/x", "larkmesh-devd"},
      // Without one, the file's name in lower case, without ".exe".
      {std::nullopt, "/opt/Larkmesh/Foo.EXE", "foo"},
      {std::nullopt, "/usr/bin/larkmesh-gui.exe", "larkmesh-gui"},
      {std::nullopt, "/usr/bin/Tool.exe.bak", "tool.exe.bak"},
      {std::nullopt, "/usr/bin/larkmesh-gui/", "larkmesh-gui"},
      // A record holding no path counts as none.
      {"", "/usr/bin/Foo", "foo"},
      {"///", "/usr/bin/Foo", "foo"},
      // A "wg" element gives way to the product's own file name only.
      {"larkmesh.io/win/wg64", "/opt/larkmesh-gui.exe", "larkmesh-gui"},
      {"larkmesh.io/win/wg64", "/opt/LARKMESH-GUI", "larkmesh-gui"},
      {"larkmesh.io/win/wg64", "/opt/other", "wg64"},
      // No executable path at all.
      {std::nullopt, "", "cmd"},
      {"", "", "cmd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmdNameFrom(c.recorded, c.exe), c.want)
        << "record=" << c.recorded.value_or("<none>") << " exe=" << c.exe;
  }
}

TEST(Version, CmdNameWithoutRecordIsTheExecutable) {
  // This test program states no build record.
  EXPECT_EQ(CmdName(), "version_test");
  EXPECT_EQ(lastElement(executablePath()), "version_test");
  EXPECT_EQ(executablePath().front(), '/');
}

}  // namespace
}  // namespace lm::version
