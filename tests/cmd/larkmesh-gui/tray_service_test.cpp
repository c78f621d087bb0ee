// The status menu's pure helpers: exit-node titles, first IPv4 addresses, the
// admin console page, the event's debug form and the frame interval.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/larkmesh-gui/tray_service.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using net::netaddr::Prefix;

TEST(TrayHelpers, SanitizeHostname) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"My-Laptop.local", "my-laptop"},
      {"Tom's iMac", "toms-imac"},
      {"_srv_", "srv"},
      {"build.localdomain", "build"},
      {"router.lan", "router"},
      {"box.local.lan", "box-local"},  // only one of each, in order: .local, .localdomain, .lan
      {"box.lan.local", "box"},        // .local first, then .lan
      {"a.b@c_d e", "a-b-c-d-e"},
      {"--x--", "x"},
      {"UPPER", "upper"},
      {"ünïcode-pc", "ncode-pc"},  // non-ASCII bytes are not letters: trimmed, then dropped
      {".local", ""},              // longer than 5 bytes: stripped to nothing
      {"local", "local"},
      {".lan", ""},
      {"lan", "lan"},
      {"", ""},
      {"!!!", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeHostname(c.in), c.want) << c.in;
  }
}

TEST(TrayHelpers, SanitizeHostnameKeepsAtMost63Bytes) {
  std::string name(70, 'a');
  EXPECT_EQ(sanitizeHostname(name), std::string(63, 'a'));
  // The cut comes before the trimming: a dot at byte 63 is trimmed away.
  std::string dotted = std::string(62, 'b') + ".c";
  EXPECT_EQ(sanitizeHostname(dotted), std::string(62, 'b'));
}

TEST(TrayHelpers, FirstIpv4String) {
  auto list = [](std::initializer_list<std::string_view> texts) {
    base::List<Prefix> out;
    for (auto t : texts) out.push_back(Prefix::MustParse(t));
    return out;
  };
  EXPECT_EQ(firstIpv4String(list({"fd00::5/128", "100.64.0.5/32", "100.64.0.6/32"})), "100.64.0.5");
  EXPECT_EQ(firstIpv4String(list({"10.1.2.3/8"})), "10.1.2.3");  // the address as written
  EXPECT_EQ(firstIpv4String(list({"fd00::5/128"})), "");
  EXPECT_EQ(firstIpv4String(base::List<Prefix>()), "");
}

TEST(TrayHelpers, AdminMachineListURL) {
  EXPECT_EQ(adminMachineListURL("https://login.larkmesh.com/admin/machines"),
            "https://login.larkmesh.com/#/machine?tab=machineList");
  EXPECT_EQ(adminMachineListURL("http://example.net:8080"),
            "https://example.net:8080/#/machine?tab=machineList");
  EXPECT_EQ(adminMachineListURL("console.example.org/x?y#z"),
            "https://console.example.org/#/machine?tab=machineList");
}

TEST(TrayHelpers, TrayEventDebugForm) {
  TrayEvent open{.OpenGUI = true};
  EXPECT_EQ(base::Sprintf("onTrayEvent %#v\n", open),
            "onTrayEvent main.TrayEvent{MaskedPrefs:(*ipn.MaskedPrefs)(nil), Login:false, "
            "OpenGUI:true, Autostartup:false, AutostartupSet:false, LogoutSet:false, "
            "LoginDifferent:false, ExitSet:false}\n");
  EXPECT_EQ(base::Sprintf("%T", open), "main.TrayEvent");

  TrayEvent edit{.Autostartup = true, .AutostartupSet = true, .ExitSet = true};
  edit.MaskedPrefs = ipn::MaskedPrefs{};
  EXPECT_THAT(base::Sprintf("%#v", edit),
              ::testing::MatchesRegex(
                  "main\\.TrayEvent\\{MaskedPrefs:\\(\\*ipn\\.MaskedPrefs\\)\\(0x[0-9a-f]+\\), "
                  "Login:false, OpenGUI:false, Autostartup:true, AutostartupSet:true, "
                  "LogoutSet:false, LoginDifferent:false, ExitSet:true\\}"));
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
