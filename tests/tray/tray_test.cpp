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

// Each test gets a new MemoryBridge and a Facility over it. The facility's log lines are formatted
// with base::Sprintfv and appended to logged, so tests can check what was reported, such as clicks
// for unknown ids.
struct Fixture : ::testing::Test {
  std::shared_ptr<MemoryBridge> bridge = std::make_shared<MemoryBridge>();
  std::vector<std::string> logged;
  // Members are initialised in declaration order, so bridge and logged already exist when f is
  // built with them; moving f above them would hand it an empty pointer and a logger writing to an
  // unconstructed vector.
  Facility f{bridge, [this](std::string_view format, base::Args args) {
               logged.push_back(base::Sprintfv(format, args));
             }};

  // Flattens one level of items into their titles, with "---" for separators, so a whole level's
  // order can be compared as one vector.
  std::vector<std::string> Titles(const std::vector<Item>& menu) {
    std::vector<std::string> out;
    for (const Item& it : menu) out.push_back(it.separator ? "---" : it.title);
    return out;
  }
};

using TrayIDs = Fixture;

// Items and separators draw ids from one counter starting at 1, and sub-items share it: Open GUI
// 1, separator 2, Exit 3, Sub 4, separator 5, Last 6.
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

  // Five top-level entries, not six, because Sub sits in Exit's submenu.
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

// String puts the title in quotes with quotes and newlines escaped, and names the parent only for
// sub-items; "%v" formatting gives the same text.
TEST_F(TrayIDs, TextForms) {
  MenuItem* a = f.AddMenuItem("Connect", "");
  MenuItem* b = a->AddSubMenuItem("say \"hi\"\n", "");
  EXPECT_EQ(a->String(), "MenuItem[1, \"Connect\"]");
  EXPECT_EQ(b->String(), "MenuItem[2, parent 1, \"say \\\"hi\\\"\\n\"]");
  EXPECT_EQ(base::Sprintf("%v", *a), "MenuItem[1, \"Connect\"]");
}

using TrayItems = Fixture;

// A new item starts enabled, unchecked, not checkable and visible, both in the bridge's copy and
// in the MenuItem's own state, with no parent.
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

// Updates change fields of the existing bridge entry: B keeps its place between A and C through
// retitling, disabling and checking.
TEST_F(TrayItems, UpdatesChangeTheItemInPlace) {
  MenuItem* top = f.AddMenuItem("Preferences", "");
  MenuItem* a = top->AddSubMenuItem("A", "");
  MenuItem* b = top->AddSubMenuItemCheckbox("B", "", false);
  top->AddSubMenuItem("C", "");

  b->SetTitle("B2");
  b->SetTooltip("tip");
  b->Disable();
  b->Check();
  EXPECT_TRUE(b->Disabled());
  EXPECT_TRUE(b->Checked());
  // Reads the children of the first top-level item, Preferences.
  std::vector<Item> menu = bridge->Menu()[0].submenu;
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"A", "B2", "C"}));
  EXPECT_EQ(menu[1].tooltip, "tip");
  EXPECT_TRUE(menu[1].disabled);
  EXPECT_TRUE(menu[1].checked);

  b->Enable();
  b->Uncheck();
  a->SetTitle("A2");
  menu = bridge->Menu()[0].submenu;
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"A2", "B2", "C"}));
  EXPECT_FALSE(menu[1].disabled);
  EXPECT_FALSE(menu[1].checked);
  EXPECT_FALSE(b->Disabled());
  EXPECT_FALSE(b->Checked());
}

// Check and radio items show their mark, on or off; a plain item never shows
// one, whatever the program sets. An item keeps the kind it was made with.
TEST_F(TrayItems, KindsAndMarks) {
  MenuItem* parent = f.AddMenuItem("Preferences", "");
  MenuItem* plain = parent->AddSubMenuItem("plain", "");
  MenuItem* check = parent->AddSubMenuItemCheckbox("check", "", false);
  MenuItem* radio = parent->AddSubMenuItemRadio("radio", "", true);
  EXPECT_EQ(plain->Kind(), ItemKind::kPlain);
  EXPECT_EQ(check->Kind(), ItemKind::kCheck);
  EXPECT_EQ(radio->Kind(), ItemKind::kRadio);

  struct Want {
    bool checkable, radio, checked;
  };
  // What the bridge shows for an item; an id the bridge does not hold reads as all false.
  auto shows = [&](MenuItem* m) {
    std::optional<Item> it = bridge->Get(m->ID());
    return it ? Want{it->isCheckable, it->isRadio, it->checked} : Want{};
  };
  auto same = [](Want a, Want b) {
    return a.checkable == b.checkable && a.radio == b.radio && a.checked == b.checked;
  };
  EXPECT_TRUE(same(shows(plain), {false, false, false}));
  EXPECT_TRUE(same(shows(check), {true, false, false}));
  EXPECT_TRUE(same(shows(radio), {true, true, true}));

  // Check is recorded on the plain MenuItem itself, which Checked reports below, while the bridge
  // still shows no mark for it.
  plain->Check();
  check->Check();
  radio->Uncheck();
  EXPECT_TRUE(plain->Checked());
  EXPECT_TRUE(same(shows(plain), {false, false, false})) << "a plain item shows no mark";
  EXPECT_TRUE(same(shows(check), {true, false, true}));
  EXPECT_TRUE(same(shows(radio), {true, true, false}));

  // A bridge asked to update an item as another kind keeps the first one.
  bridge->add_or_update_menu_item(check->ID(), parent->ID(), "check", "", false, true,
                                  ItemKind::kPlain);
  EXPECT_TRUE(same(shows(check), {true, false, true}));
}

// The starting state given to AddSubMenuItemCheckbox reaches both the MenuItem and the bridge, and
// the sub-item keeps a pointer to its parent.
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

// The parent has no submenu until its first sub-item is added; later sub-items are appended after
// it in order.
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
  // Ids run in creation order here: Network Devices 1, alpha 2, so alpha's text names parent 1.
  EXPECT_EQ(a->String(), "MenuItem[2, parent 1, \"alpha\"]");

  // Two levels down, found by hide, show and update alike.
  deep->Hide();
  EXPECT_TRUE(bridge->Get(deep->ID())->hidden);
  deep->SetTitle("deeper");
  deep->Disable();
  std::optional<Item> it = bridge->Get(deep->ID());
  EXPECT_EQ(it->title, "deeper");
  EXPECT_TRUE(it->disabled);
  EXPECT_TRUE(it->hidden);  // an update leaves the hidden flag alone
  deep->Show();
  EXPECT_FALSE(bridge->Get(deep->ID())->hidden);
  // Nothing was duplicated on the way.
  EXPECT_EQ(bridge->Menu()[0].submenu[1].submenu.size(), 1u);
}

// Whole menus are compared, so a repeated Hide or an extra Show must leave every field of every
// item as it was, not only the hidden flag.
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

// Text is cut at the first NUL byte even when the string_view length covers more: "abc\0def" of
// length 7 becomes "abc", and the status tooltip follows the same rule.
TEST_F(TrayItems, TitlesEndAtANulByte) {
  MenuItem* a = f.AddMenuItem(std::string_view("abc\0def", 7), std::string_view("t\0ip", 4));
  EXPECT_EQ(bridge->Get(a->ID())->title, "abc");
  EXPECT_EQ(bridge->Get(a->ID())->tooltip, "t");
  f.SetTooltip(std::string_view("Lark\0mesh", 9));
  EXPECT_EQ(bridge->Tooltip(), "Lark");
}

// SetIcon hands the image bytes to the bridge unchanged, and SetTemplateIcon stores its first
// image (IconOnline) marked as a template.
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
  // Ten bytes that are no image clear the item's icon rather than keep the IconActive set before.
  a->SetIcon(junk);
  EXPECT_TRUE(bridge->Get(a->ID())->icon.empty());

  f.SetStatusIcon(assets::IconOfflineWarn(), true);
  EXPECT_EQ(bridge->StatusIcon().size(), assets::IconOfflineWarn().size());
  EXPECT_TRUE(bridge->StatusIconTemplate());
  EXPECT_TRUE(bridge->Title().empty());  // the image is shown alone
}

// Only id 1 exists, so 99 and the parent 49 are unknown, and each request must leave the menu
// equal to before.
TEST_F(TrayItems, RequestsForUnknownIDsAreIgnored) {
  f.AddMenuItem("A", "");
  std::vector<Item> before = bridge->Menu();
  bridge->hide_menu_item(99);
  bridge->show_menu_item(99);
  bridge->setMenuItemIcon(assets::IconActive(), 99, false);
  // A sub-item whose parent the menu does not hold goes nowhere.
  bridge->add_or_update_menu_item(50, 49, "orphan", "", false, false, ItemKind::kPlain);
  EXPECT_EQ(bridge->Menu(), before);
}

using TrayClicks = Fixture;

using Clicked = MemoryBridge::Clicked;

// With nobody receiving on ClickedCh the click is dropped rather than queued: TryRecv finds
// nothing, the item stays registered and nothing is logged.
TEST_F(TrayClicks, ClickWithNobodyWaitingIsLost) {
  MenuItem* a = f.AddMenuItem("A", "");
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kLost);
  EXPECT_TRUE(base::Is(a->ClickedCh.TryRecv().error(), base::ErrWouldBlock));
  EXPECT_EQ(f.Find(a->ID()), a);
  EXPECT_TRUE(logged.empty());
}

// Only a click for an id the facility does not hold is logged, and it still counts as lost.
TEST_F(TrayClicks, UnknownIDIsLogged) {
  f.AddMenuItem("A", "");
  EXPECT_EQ(bridge->Click(42), Clicked::kLost);
  EXPECT_EQ(logged, (std::vector<std::string>{"No menu item with ID 42"}));
  EXPECT_EQ(f.Find(42), nullptr);
}

// Disabled, hidden and submenu-owning items are refused; after Show the click passes those checks
// and is merely lost for lack of a listener.
TEST_F(TrayClicks, DisabledHiddenAndSubMenuItemsCannotBeClicked) {
  MenuItem* a = f.AddMenuItem("A", "");
  a->Disable();
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kRefused);
  a->Enable();
  a->Hide();
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kRefused);
  a->Show();
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kLost);
  // An item with a sub-menu only opens it, also once its sub-items are gone.
  MenuItem* sub = a->AddSubMenuItem("sub", "");
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kRefused);
  sub->Remove();
  // Removing the only sub-item leaves hasSubmenu set, so the parent keeps refusing clicks.
  EXPECT_TRUE(bridge->Get(a->ID())->hasSubmenu);
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kRefused);
  EXPECT_TRUE(logged.empty());
}

// Items made with a click queue send their ids there, without a listener;
// their own ClickedCh stays silent. A full queue loses the click.
TEST_F(TrayClicks, SharedClickQueue) {
  // A queue of capacity 2: clicks on b then a fill it, so the next click on a is lost, and
  // receives come back in click order, b then a.
  ClickQueue clicks(2);
  MenuItem* list = f.AddMenuItem("Network Devices", "");
  MenuItem* a = list->AddSubMenuItem("a", "a", ItemKind::kPlain, false, clicks);
  MenuItem* b = list->AddSubMenuItem("b", "b", ItemKind::kRadio, false, clicks);
  MenuItem* own = list->AddSubMenuItem("own", "");
  EXPECT_EQ(bridge->Click(b->ID()), Clicked::kTaken);
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kTaken);
  EXPECT_EQ(bridge->Click(a->ID()), Clicked::kLost) << "the queue is full";
  EXPECT_EQ(bridge->Click(own->ID()), Clicked::kLost) << "nobody waits on its own queue";
  EXPECT_EQ(*clicks.TryRecv(), b->ID());
  EXPECT_EQ(*clicks.TryRecv(), a->ID());
  EXPECT_TRUE(base::Is(clicks.TryRecv().error(), base::ErrWouldBlock));
  EXPECT_TRUE(base::Is(a->ClickedCh.TryRecv().error(), base::ErrWouldBlock));
  // Passing a queue does not change the kind given with it; b is still shown as a radio item.
  EXPECT_TRUE(bridge->Get(b->ID())->isRadio);
}

using TrayRemove = Fixture;

// ItemCount counts facility items (list, a, b, c, deep = 5) while the bridge Count also counts the
// separator (6); removing a, and c with deep, leaves 2 and 3.
TEST_F(TrayRemove, RemovedItemsLeaveTheMenuAndTheRegistry) {
  MenuItem* list = f.AddMenuItem("Network Devices", "");
  MenuItem* a = list->AddSubMenuItem("a", "");
  MenuItem* b = list->AddSubMenuItem("b", "");
  MenuItem* c = list->AddSubMenuItem("c", "");
  MenuItem* deep = c->AddSubMenuItem("deep", "");
  f.AddSeparator();
  const uint32_t aID = a->ID(), cID = c->ID(), deepID = deep->ID();
  EXPECT_EQ(f.ItemCount(), 5u);
  EXPECT_EQ(bridge->Count(), 6u);

  a->Remove();
  c->Remove();  // with its own sub-menu
  EXPECT_EQ(Titles(bridge->Menu()[0].submenu), std::vector<std::string>{"b"});
  EXPECT_EQ(f.Find(aID), nullptr);
  EXPECT_EQ(f.Find(deepID), nullptr);
  EXPECT_EQ(f.ItemCount(), 2u);
  EXPECT_EQ(bridge->Count(), 3u);
  EXPECT_FALSE(bridge->Get(deepID));

  // A click still on its way to a removed item is one for an unknown id.
  bridge->Click(aID);
  bridge->Click(cID);
  EXPECT_EQ(logged, (std::vector<std::string>{"No menu item with ID 2", "No menu item with ID 4"}));

  // New items take new ids and go to the end; the others stay in place.
  MenuItem* d = list->AddSubMenuItem("d", "");
  // Ids of removed items are not reused: list 1, a 2, b 3, c 4, deep 5, separator 6, so d takes 7.
  EXPECT_EQ(d->ID(), 7u);
  EXPECT_EQ(Titles(bridge->Menu()[0].submenu), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(f.Find(b->ID()), b);
}

using TrayBatch = Fixture;

// A batch hands its changes over at its end, in one go and in order; a change
// of the status item meanwhile hands over what came before it first.
TEST_F(TrayBatch, OneHandOverInOrder) {
  MenuItem* list = f.AddMenuItem("Network Devices", "");
  MenuItem* gone = list->AddSubMenuItem("gone", "");
  // HandOvers counts deliveries from the facility to the bridge, so the test measures differences
  // from this value.
  int before = bridge->HandOvers();
  {
    MenuBatch batch(f);
    MenuItem* a = list->AddSubMenuItem("a", "");
    a->SetIcon(assets::IconActive());
    a->SetTitle("a2");
    a->Hide();
    f.AddSeparator();
    gone->Remove();
    {
      MenuBatch nested(f);
      MenuItem* b = list->AddSubMenuItem("b", "");
      b->SetIcon(assets::IconActive());
      b->Hide();
      b->Show();
    }
    // The nested batch ended without handing anything over; only the outermost batch's end does.
    EXPECT_EQ(bridge->HandOvers(), before) << "nothing handed over before the batch ends";
    // The bridge still holds only gone, while the facility already counts list, a and b after
    // gone's removal.
    EXPECT_EQ(bridge->Menu()[0].submenu.size(), 1u);
    EXPECT_EQ(f.ItemCount(), 3u) << "the registry follows at once";
  }
  EXPECT_EQ(bridge->HandOvers(), before + 1);
  std::vector<Item> menu = bridge->Menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[1].separator);
  ASSERT_EQ(menu[0].submenu.size(), 2u);
  const Item &a = menu[0].submenu[0], &b = menu[0].submenu[1];
  EXPECT_EQ(a.title, "a2");
  EXPECT_TRUE(a.hidden);
  EXPECT_FALSE(b.hidden);
  EXPECT_EQ(a.icon, std::vector<uint8_t>(assets::IconActive().begin(), assets::IconActive().end()));
  // b was hidden then shown within the nested batch, so its final state is visible with the icon
  // it was given.
  EXPECT_EQ(b.icon, a.icon);

  before = bridge->HandOvers();
  {
    MenuBatch batch(f);
    list->SetTitle("Devices");
    f.SetStatusIcon(assets::IconOnline(), true);
    EXPECT_EQ(bridge->Menu()[0].title, "Devices") << "handed over before the status image";
    list->Hide();
  }
  // Three hand-overs: the pending retitle before the status image, the status image itself, and
  // the Hide at the batch's end.
  EXPECT_EQ(bridge->HandOvers(), before + 3);
  EXPECT_TRUE(bridge->Menu()[0].hidden);
  {
    // A batch with no changes ends without calling the bridge, so the count is unchanged.
    MenuBatch empty(f);
  }
  EXPECT_EQ(bridge->HandOvers(), before + 3) << "an empty batch hands over nothing";
}

}  // namespace
}  // namespace lm::tray
