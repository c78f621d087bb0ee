/*
 * Builds and serves one fixed translation table for the zh_CN language. Two parallel arrays hold
 * the English keys and their texts, matched by index. The table is built once, on the first call
 * to languages(), and never changes afterwards. Text looks a key up in that table and returns the
 * key itself when no entry matches.
 */
#include "cmd/larkmesh-gui/lang/lang.h"

#include <array>

namespace lm::cmd::larkmesh_gui::lang {
namespace {

// Sizes both arrays. A new key needs its text at the same index in kZhCN and this count raised by
// one.
constexpr size_t kPairs = 38;

// Keys and their zh_CN texts, in the same order.
constexpr std::array<std::string_view, kPairs> kKeys = {
    "Open GUI",
    "Larkmesh",
    "Larkmesh network",
    "Log in...",
    "Connecting...",
    "Exit",
    "Connect",
    "Disconnect",
    "Network Devices",
    "This device",
    "Admin Console...",
    "My Devices",
    "Larkmesh: Connected",
    "Preferences",
    "Allow incoming connections",
    "Use Larkmesh DNS Setting",
    "Use Larkmesh subnets",
    "Start on login",
    "Copy the IP address (%s) to the Clipboard",
    "Version %s",
    "Larkmesh tray tooltips %s",
    "This device: %s (%s)",
    "Exit Node",
    "None",
    "Run exit node",
    "Select exit nodes",
    "Error",
    "Larkmesh socket connecting",
    "Larkmesh service connecting",
    "Run exit node?",
    "Log out",
    "Log in to a different account",
    "Larkmesh mesh network",
    "Run unattended",
    "Allow local network access",
    "Run exit node confirm message",
    "Run unattended?",
    "Confirm unattended mode",
};

// Adjacent string literals join into one element, so each confirmation message written over
// several literals still counts as a single entry.
constexpr std::array<std::string_view, kPairs> kZhCN = {
    "打开主界面",
    "云雀",
    "云雀网络",
    "登录云雀网络",
    "正在连接...",
    "退出",
    "连接网络",
    "断开网络",
    "设备列表",
    "本机",
    "网络管理中心",
    "我的设备",
    "云雀网络: 已连接",
    "选项设置",
    "允许连接进入",
    "使用云雀网络DNS设置",
    "使用云雀子网络子网路由",
    "系统登录自动运行",
    "复制IP地址(%s)到剪切板",
    "版本 %s",
    "云雀网络 %s",
    "当前设备: %s - %s",
    "网络出口节点",
    "无",
    "允许本机作为网络出口",
    "——选择出口节点——",
    "错误",
    "正在连接服务...",
    "正在连接服务...，或检查Windows Larkmesh服务是否在运行",
    "允许本机作为网络出口节点？",
    "退出登录",
    "登录其他帐户",
    "云雀智能组网",
    "无人值守模式",
    "允许访问本地局域网网络",
    "您确定要将本机作为出口节点运行吗?"
    "\n\t\t\n作为出口节点意味着您的网络中其他设备可以通过这台计算机的 IP网络 地址传输所有流量。.",
    "确认启用无人值守模式?",
    "\n您确定要启用无人值守模式吗？\n\n启用无人值守模式， 开机后无需登录进入系统 "
    "云雀网络即可工作。\n\n在无人值守模式下，云雀 会在您退出或注销系统 "
    "时继续运行，即使机器重新启动或其他用户登录也会继续运行。\n\t\t",
};

Languages Build() {
  Table zh;
  zh.reserve(kPairs);
  // emplace keeps the first value for a repeated key, so a duplicate key later in kKeys would have
  // its text silently ignored.
  for (size_t i = 0; i < kPairs; ++i) zh.emplace(kKeys[i], kZhCN[i]);
  Languages langs;
  langs.emplace(kLanguage, std::move(zh));
  return langs;
}

}  // namespace

const Languages& languages() {
  // The function-local static is initialised once, even under concurrent first calls, and is only
  // read after that.
  static const Languages langs = Build();
  return langs;
}

std::string Text(std::string_view key) {
  const Languages& langs = languages();
  // The transparent hash together with std::equal_to<> lets find take a string_view without
  // building a std::string for each lookup.
  if (auto t = langs.find(kLanguage); t != langs.end()) {
    if (auto it = t->second.find(key); it != t->second.end()) return it->second;
  }
  // A miss at either level returns a copy of the key, so an untranslated key is shown as written.
  return std::string(key);
}

}  // namespace lm::cmd::larkmesh_gui::lang
