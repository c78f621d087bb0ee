/*
 * Checks the translation table against a reference list kept as text in the test. ReferencePairs
 * parses each row of kReferenceTable into a number, a key and the expected text, and Unescape
 * turns the two-character escapes into real line breaks and tabs. Every key is then looked up
 * through Text and compared byte for byte. Further tests check that unknown strings pass through
 * unchanged and that Textf translates the format before it fills in the arguments. languages() is
 * expected to hold exactly one table, zh_CN, with 38 entries.
 */
#include "cmd/larkmesh-gui/lang/lang.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lm::cmd::larkmesh_gui::lang {
namespace {

// The translation table as written down in the product's text list: number,
// key, zh_CN text, place of use. In the texts, \n stands for a line break and
// \t for a tab; everything else is literal.
constexpr std::string_view kReferenceTable = R"TABLE(
| 1 | "Open GUI" | "打开主界面" | tray item |
| 2 | "Larkmesh" | "云雀" | notification title after a failed copy from the device list |
| 3 | "Larkmesh network" | "云雀网络" | none |
| 4 | "Log in..." | "登录云雀网络" | tray item, changing with the connection state |
| 5 | "Connecting..." | "正在连接..." | title of the Connect item while connecting, changing with the connection state |
| 6 | "Exit" | "退出" | tray item |
| 7 | "Connect" | "连接网络" | tray item, changing with the connection state |
| 8 | "Disconnect" | "断开网络" | tray item |
| 9 | "Network Devices" | "设备列表" | tray sub-menu holding the device list |
| 10 | "This device" | "本机" | tray item and notification title of the device list |
| 11 | "Admin Console..." | "网络管理中心" | tray item |
| 12 | "My Devices" | "我的设备" | none |
| 13 | "Larkmesh: Connected" | "云雀网络: 已连接" | none |
| 14 | "Preferences" | "选项设置" | tray sub-menu |
| 15 | "Allow incoming connections" | "允许连接进入" | tray check item |
| 16 | "Use Larkmesh DNS Setting" | "使用云雀网络DNS设置" | tray check item |
| 17 | "Use Larkmesh subnets" | "使用云雀子网络子网路由" | tray check item |
| 18 | "Start on login" | "系统登录自动运行" | tray check item |
| 19 | "Copy the IP address (%s) to the Clipboard" | "复制IP地址(%s)到剪切板" | notification text after a copy from the tray menu or the device list |
| 20 | "Version %s" | "版本 %s" | tray item |
| 21 | "Larkmesh tray tooltips %s" | "云雀网络 %s" | status-item tooltip |
| 22 | "This device: %s (%s)" | "当前设备: %s - %s" | title of the this-device item |
| 23 | "Exit Node" | "网络出口节点" | tray sub-menu |
| 24 | "None" | "无" | exit-node choice in the tray menu |
| 25 | "Run exit node" | "允许本机作为网络出口" | tray check item |
| 26 | "Select exit nodes" | "——选择出口节点——" | disabled heading in the exit-node sub-menu |
| 27 | "Error" | "错误" | title of error dialogs |
| 28 | "Larkmesh socket connecting" | "正在连接服务..." | disabled tray item while the daemon is unreachable, changing with the connection state |
| 29 | "Larkmesh service connecting" | "正在连接服务...，或检查Windows Larkmesh服务是否在运行" | none |
| 30 | "Run exit node?" | "允许本机作为网络出口节点？" | confirmation dialog title |
| 31 | "Log out" | "退出登录" | tray item |
| 32 | "Log in to a different account" | "登录其他帐户" | tray item |
| 33 | "Larkmesh mesh network" | "云雀智能组网" | desktop window title |
| 34 | "Run unattended" | "无人值守模式" | tray check item |
| 35 | "Allow local network access" | "允许访问本地局域网网络" | tray check item |
| 36 | "Run exit node confirm message" | "您确定要将本机作为出口节点运行吗?\n\t\t\n作为出口节点意味着您的网络中其他设备可以通过这台计算机的 IP网络 地址传输所有流量。." | confirmation dialog text |
| 37 | "Run unattended?" | "确认启用无人值守模式?" | confirmation dialog title |
| 38 | "Confirm unattended mode" | "\n您确定要启用无人值守模式吗？\n\n启用无人值守模式， 开机后无需登录进入系统 云雀网络即可工作。\n\n在无人值守模式下，云雀 会在您退出或注销系统 时继续运行，即使机器重新启动或其他用户登录也会继续运行。\n\t\t" | confirmation dialog text |
)TABLE";

// One parsed row; the number is checked against the row's position, which catches a gap or a
// reordering.
struct Pair {
  int number;
  std::string key, text;
};

// Only \n and \t become control characters. Any other backslash is copied together with the
// character after it, and a final lone backslash stays, so the 4 characters a\nb become 3.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The i + 1 bound keeps a trailing backslash from reading past the end.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 't')) {
      out.push_back(s[i + 1] == 'n' ? '\n' : '\t');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Each row is `| N | "key" | "text" | where |`; neither column holds a quote.
std::vector<Pair> ReferencePairs() {
  std::vector<Pair> pairs;
  size_t pos = 0;
  // Each "\n| " starts a row. The raw string's leading newline gives row 1 the same start as the
  // others, and the closing )TABLE line holds no "| ", so the loop stops after the last row.
  while ((pos = kReferenceTable.find("\n| ", pos)) != std::string_view::npos) {
    size_t end = kReferenceTable.find('\n', pos + 1);
    // The row excludes both of its newlines; pos moves to the closing one, which is also the "\n"
    // of the next row.
    std::string_view row = kReferenceTable.substr(pos + 1, end - pos - 1);
    pos = end;
    // The first four quotes open and close the key, then the text; the place-of-use column is
    // never read.
    size_t q[4];
    size_t from = 0;
    for (size_t& qi : q) {
      qi = row.find('"', from);
      from = qi + 1;
    }
    // Skipping "| " lets stoi read the number and stop at the space after it, e.g. "| 12 | ..."
    // gives 12.
    pairs.push_back({std::stoi(std::string(row.substr(2))),
                     Unescape(row.substr(q[0] + 1, q[1] - q[0] - 1)),
                     Unescape(row.substr(q[2] + 1, q[3] - q[2] - 1))});
  }
  return pairs;
}

TEST(LangTest, EveryKeyYieldsItsTextByteForByte) {
  std::vector<Pair> pairs = ReferencePairs();
  ASSERT_EQ(pairs.size(), 38u);
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(Text(pairs[i].key), pairs[i].text) << "row " << pairs[i].number;
  }
  const Table& zh = languages().at("zh_CN");
  // The table size is checked as well, so it holds no key beyond the 38 listed.
  EXPECT_EQ(zh.size(), 38u);
  EXPECT_EQ(languages().size(), 1u);
}

TEST(LangTest, SpotChecks) {
  EXPECT_EQ(Text("Open GUI"), "打开主界面");
  // Full-width full stop, then an ASCII one.
  std::string confirm = Text("Run exit node confirm message");
  // The full-width full stop is three bytes in UTF-8, so the last four bytes are that stop and the
  // ASCII one.
  EXPECT_EQ(confirm.substr(confirm.size() - 4), "。.");
  // Row 38's text begins with an escaped line break.
  EXPECT_EQ(Text("Confirm unattended mode").substr(0, 1), "\n");
}

// Lookup is exact: a lowercase key, a trailing space, an empty string, a bare "%s" and a daemon
// error message all come back as given.
TEST(LangTest, UnknownTextComesBackUnchanged) {
  for (std::string_view s : {"dial unix /var/run/larkmesh.socket: connect: no such file", "",
                             "open gui", "Open GUI ", "%s"}) {
    EXPECT_EQ(Text(s), s);
  }
}

// Textf translates the format first and then substitutes, so the arguments land in the translated
// layout; row 22 puts " - " where the key has parentheses. A format that is no key is still
// formatted, %d included, and with no arguments Textf acts as Text.
TEST(LangTest, Textf) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Textf("Version %s", "1.4.0-t1a2b3c"), "版本 1.4.0-t1a2b3c"},
      {Textf("This device: %s (%s)", "laptop", "100.64.0.7"), "当前设备: laptop - 100.64.0.7"},
      {Textf("Copy the IP address (%s) to the Clipboard", "100.64.0.7"),
       "复制IP地址(100.64.0.7)到剪切板"},
      {Textf("Larkmesh tray tooltips %s", "Running"), "云雀网络 Running"},
      {Textf("Not a key: %s=%d", "n", 3), "Not a key: n=3"},
      {Textf("Exit Node"), "网络出口节点"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui::lang
