// The facility core over the memory bridge, on one thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "tray/tray.h"

namespace lm::tray {
namespace {

using Item = MemoryBridge::Item;

struct Fixture : ::testing::Test {
  std::shared_ptr<MemoryBridge> bridge = std::make_shared<MemoryBridge>();
  std::vector<std::string> logged;
  Facility f{bridge, [this](std::string_view format, base::Args args) {
               logged.push_back(base::Sprintfv(format, args));
             }};

  std::vector<std::string> Titles(const std::vector<Item>& menu) {
    std::vector<std::string> out;
    for (const Item& it : menu) out.push_back(it.separator ? "---" : it.title);
    return out;
  }
};

using TrayIDs = Fixture;

TEST_F(TrayIDs, FirstItemIsOneAndSeparatorsConsumeIDs) {
  MenuItem* a = f.AddMenuItem("Open GUI", "");
  f.AddSeparator();
  MenuItem* b = f.AddMenuItem("Exit", "");
  MenuItem* c = b->AddSubMenuItem("Sub", "");
  f.AddSeparator();
  MenuItem* d = f.AddMenuItem("Last", "");
  EXPECT_EQ(a->ID(), 1u);
  EXPECT_EQ(b->ID(), 3u);
  EXPECT_EQ(c->ID(), 4u);
  EXPECT_EQ(d->ID(), 6u);

  std::vector<Item> menu = bridge->Menu();
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[1].id, 2u);
  EXPECT_TRUE(menu[3].separator);
  EXPECT_EQ(menu[3].id, 5u);
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"Open GUI", "---", "Exit", "---", "Last"}));
  EXPECT_EQ(f.Find(1), a);
  EXPECT_EQ(f.Find(4), c);
  EXPECT_EQ(f.Find(2), nullptr);  // a separator is no item
}

TEST_F(TrayIDs, TextForms) {
  MenuItem* a = f.AddMenuItem("Connect", "");
  MenuItem* b = a->AddSubMenuItem("say \"hi\"\n", "");
  EXPECT_EQ(a->String(), "MenuItem[1, \"Connect\"]");
  EXPECT_EQ(b->String(), "MenuItem[2, parent 1, \"say \\\"hi\\\"\\n\"]");
  EXPECT_EQ(base::Sprintf("%v", *a), "MenuItem[1, \"Connect\"]");
}

using TrayItems = Fixture;

TEST_F(TrayItems, NewItemDefaults) {
  MenuItem* a = f.AddMenuItem("A", "tip");
  std::optional<Item> it = bridge->Get(a->ID());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->title, "A");
  EXPECT_EQ(it->tooltip, "tip");
  EXPECT_FALSE(it->disabled);
  EXPECT_FALSE(it->checked);
  EXPECT_FALSE(it->isCheckable);
  EXPECT_FALSE(it->hidden);
  EXPECT_FALSE(a->Disabled());
  EXPECT_FALSE(a->Checked());
  EXPECT_EQ(a->Parent(), nullptr);
}

TEST_F(TrayItems, UpdatesChangeTheItemInPlace) {
  MenuItem* a = f.AddMenuItem("A", "");
  MenuItem* b = f.AddMenuItem("B", "");
  f.AddMenuItem("C", "");

  b->SetTitle("B2");
  b->SetTooltip("tip");
  b->Disable();
  b->Check();
  EXPECT_TRUE(b->Disabled());
  EXPECT_TRUE(b->Checked());
  std::vector<Item> menu = bridge->Menu();
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"A", "B2", "C"}));
  EXPECT_EQ(menu[1].tooltip, "tip");
  EXPECT_TRUE(menu[1].disabled);
  EXPECT_TRUE(menu[1].checked);

  b->Enable();
  b->Uncheck();
  a->SetTitle("A2");
  menu = bridge->Menu();
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"A2", "B2", "C"}));
  EXPECT_FALSE(menu[1].disabled);
  EXPECT_FALSE(menu[1].checked);
  EXPECT_FALSE(b->Disabled());
  EXPECT_FALSE(b->Checked());
}

TEST_F(TrayItems, CheckboxSubItems) {
  MenuItem* parent = f.AddMenuItem("Exit Node", "");
  MenuItem* on = parent->AddSubMenuItemCheckbox("Run exit node", "", true);
  MenuItem* off = parent->AddSubMenuItemCheckbox("Allow local network access", "", false);
  EXPECT_TRUE(on->Checked());
  EXPECT_FALSE(off->Checked());
  std::optional<Item> it = bridge->Get(on->ID());
  ASSERT_TRUE(it);
  EXPECT_TRUE(it->checked);
  EXPECT_TRUE(it->isCheckable);
  EXPECT_EQ(on->Parent(), parent);
}

TEST_F(TrayItems, SubMenusAreMadeOnFirstUseAndAppendedTo) {
  MenuItem* top = f.AddMenuItem("Network Devices", "");
  EXPECT_FALSE(bridge->Menu()[0].hasSubmenu);
  MenuItem* a = top->AddSubMenuItem("alpha", "alpha");
  MenuItem* b = top->AddSubMenuItem("beta", "beta");
  MenuItem* deep = b->AddSubMenuItem("deep", "");

  std::vector<Item> menu = bridge->Menu();
  ASSERT_EQ(menu.size(), 1u);
  ASSERT_TRUE(menu[0].hasSubmenu);
  EXPECT_EQ(Titles(menu[0].submenu), (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_TRUE(menu[0].submenu[1].hasSubmenu);
  EXPECT_EQ(menu[0].submenu[1].submenu[0].id, deep->ID());
  EXPECT_EQ(a->String(), "MenuItem[2, parent 1, \"alpha\"]");

  // Two levels down, found by hide, show and update alike.
  deep->Hide();
  EXPECT_TRUE(bridge->Get(deep->ID())->hidden);
  deep->SetTitle("deeper");
  deep->Check();
  std::optional<Item> it = bridge->Get(deep->ID());
  EXPECT_EQ(it->title, "deeper");
  EXPECT_TRUE(it->checked);
  EXPECT_TRUE(it->hidden);  // an update leaves the hidden flag alone
  deep->Show();
  EXPECT_FALSE(bridge->Get(deep->ID())->hidden);
  // Nothing was duplicated on the way.
  EXPECT_EQ(bridge->Menu()[0].submenu[1].submenu.size(), 1u);
}

TEST_F(TrayItems, HideAndShowAreIdempotent) {
  MenuItem* a = f.AddMenuItem("A", "");
  f.AddMenuItem("B", "");
  std::vector<Item> before = bridge->Menu();
  a->Show();  // already visible
  EXPECT_EQ(bridge->Menu(), before);
  a->Hide();
  std::vector<Item> hidden = bridge->Menu();
  a->Hide();
  EXPECT_EQ(bridge->Menu(), hidden);
  EXPECT_TRUE(hidden[0].hidden);
  a->Show();
  EXPECT_EQ(bridge->Menu(), before);
}

TEST_F(TrayItems, TitlesEndAtANulByte) {
  MenuItem* a = f.AddMenuItem(std::string_view("abc\0def", 7), std::string_view("t\0ip", 4));
  EXPECT_EQ(bridge->Get(a->ID())->title, "abc");
  EXPECT_EQ(bridge->Get(a->ID())->tooltip, "t");
  f.SetTooltip(std::string_view("Lark\0mesh", 9));
  EXPECT_EQ(bridge->Tooltip(), "Lark");
}

TEST_F(TrayItems, Images) {
  MenuItem* a = f.AddMenuItem("peer", "");
  MenuItem* b = f.AddMenuItem("other", "");
  a->SetIcon(assets::IconActive());
  std::optional<Item> it = bridge->Get(a->ID());
  EXPECT_EQ(it->icon,
            std::vector<uint8_t>(assets::IconActive().begin(), assets::IconActive().end()));
  EXPECT_FALSE(it->iconTemplate);

  b->SetTemplateIcon(assets::IconOnline(), assets::IconOffline());
  it = bridge->Get(b->ID());
  EXPECT_EQ(it->icon,
            std::vector<uint8_t>(assets::IconOnline().begin(), assets::IconOnline().end()));
  EXPECT_TRUE(it->iconTemplate);

  // Bytes that are no image leave the item without one.
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  a->SetIcon(junk);
  EXPECT_TRUE(bridge->Get(a->ID())->icon.empty());

  f.SetStatusIcon(assets::IconOfflineWarn(), true);
  EXPECT_EQ(bridge->StatusIcon().size(), assets::IconOfflineWarn().size());
  EXPECT_TRUE(bridge->StatusIconTemplate());
  EXPECT_TRUE(bridge->Title().empty());  // the image is shown alone
}

TEST_F(TrayItems, RequestsForUnknownIDsAreIgnored) {
  f.AddMenuItem("A", "");
  std::vector<Item> before = bridge->Menu();
  bridge->hide_menu_item(99);
  bridge->show_menu_item(99);
  bridge->setMenuItemIcon(assets::IconActive(), 99, false);
  // A sub-item whose parent the menu does not hold goes nowhere.
  bridge->add_or_update_menu_item(50, 49, "orphan", "", false, false, false);
  EXPECT_EQ(bridge->Menu(), before);
}

using TrayClicks = Fixture;

TEST_F(TrayClicks, ClickWithNobodyWaitingIsLost) {
  MenuItem* a = f.AddMenuItem("A", "");
  EXPECT_TRUE(bridge->Click(a->ID()));
  EXPECT_TRUE(base::Is(a->ClickedCh.TryRecv().error(), base::ErrWouldBlock));
  EXPECT_EQ(f.Find(a->ID()), a);
  EXPECT_TRUE(logged.empty());
}

TEST_F(TrayClicks, UnknownIDIsLogged) {
  f.AddMenuItem("A", "");
  bridge->Click(42);
  EXPECT_EQ(logged, (std::vector<std::string>{"No menu item with ID 42"}));
  EXPECT_EQ(f.Find(42), nullptr);
}

TEST_F(TrayClicks, DisabledAndHiddenItemsCannotBeClicked) {
  MenuItem* a = f.AddMenuItem("A", "");
  a->Disable();
  EXPECT_FALSE(bridge->Click(a->ID()));
  a->Enable();
  a->Hide();
  EXPECT_FALSE(bridge->Click(a->ID()));
  a->Show();
  EXPECT_TRUE(bridge->Click(a->ID()));
}

}  // namespace
}  // namespace lm::tray
