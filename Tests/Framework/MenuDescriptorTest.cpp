// Menu descriptors: the tree BuildFromPaths makes of dotted paths, the item
// operations, deep copies, and a tree that frees itself.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ControlBase/MenuDescriptor.h"

namespace {

using ZQ::LMenuDescriptor;
using ZQ::LMenuItemDescriptor;
using ZQ::RCPtr;
using ZQ::WString;

// The std::string is copied before the temporary narrow string is destroyed, so the result can be
// kept.
std::string Narrow(const WString& s) { return s.ToNarrow().GetString(); }

// "label=command{status}" per item, "-" for a separator, a submenu in
// parentheses after its label; items separated by spaces.
std::string Tree(const LMenuDescriptor& menu) {
  std::string out;
  for (int i = 0; i < menu.GetItemCount(); ++i) {
    // An item is itself a menu descriptor, which lets Tree call itself on a submenu. What is
    // printed for an item leaves out its shortcut, its enabled and checked state and, for a
    // submenu, its command.
    const LMenuItemDescriptor& item = *menu.GetItem(i);
    std::string s;
    if (item.separator) {
      s = "-";
    } else if (item.HasItems()) {
      s = Narrow(item.label) + "(" + Tree(item) + ")";
    } else {
      s = Narrow(item.label) + "=" + Narrow(item.command);
    }
    if (!item.statusText.IsEmpty()) s += "{" + Narrow(item.statusText) + "}";
    out += (out.empty() ? "" : " ") + s;
  }
  return out;
}

// A vector keeps the order of the entries and any repeated keys, and BuildFromPaths depends on
// that order.
std::vector<LMenuDescriptor::PathEntry> Paths(
    const std::vector<std::pair<const char16_t*, const char16_t*>>& in) {
  std::vector<LMenuDescriptor::PathEntry> out;
  for (const auto& [k, v] : in) out.emplace_back(WString(k), WString(v));
  return out;
}

// A key is "position.command" at the top level and "group.position.command" inside a group. A key
// ending in a dot, such as "0.Edit.", opens the group Edit as a submenu. The value is the label,
// with a status text after "|" if there is one, and a command of "-" makes a separator.
TEST(MenuDescriptor, BuildFromPathsGivesTheTree) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char16_t*, const char16_t*>> paths;
    const char* tree;
  };
  // Eleven entries in the order a string table gives them: "10" after "1".
  std::vector<std::pair<const char16_t*, const char16_t*>> eleven = {
      {u"0.c0", u"C0"}, {u"1.c1", u"C1"}, {u"10.c10", u"C10"}, {u"2.c2", u"C2"},
      {u"3.c3", u"C3"}, {u"4.c4", u"C4"}, {u"5.c5", u"C5"},    {u"6.c6", u"C6"},
      {u"7.c7", u"C7"}, {u"8.c8", u"C8"}, {u"9.c9", u"C9"}};
  // Positions must follow on from each other: after A at 0 the next one due is 1, so B at 2 is
  // dropped and C at 1 is taken. An entry that would open a group from inside itself is left out
  // but still uses up its position, so "Edit.1.Cut" stays. The same group under two separate
  // entries is no loop and is built twice.
  const Row rows[] = {
      {"items, a separator and a status text",
       {{u"0.Copy", u"Copy"}, {u"1.-", u""}, {u"2.Paste", u"Paste|Pastes the clipboard"}},
       "Copy=Copy - Paste=Paste{Pastes the clipboard}"},
      {"a submenu",
       {{u"0.Edit.", u"Edit"}, {u"Edit.0.Cut", u"Cut"}, {u"Edit.1.Paste", u"Paste"}},
       "Edit(Cut=Cut Paste=Paste)"},
      {"the opening entry's status text",
       {{u"0.Edit.", u"Edit|Editing"}, {u"Edit.0.Cut", u"Cut"}},
       "Edit(Cut=Cut){Editing}"},
      {"keys without positions: a group nobody opens",
       {{u"File.Open", u"Open"}, {u"File.Close", u"Close"}},
       ""},
      {"an index out of sequence is dropped", {{u"0.A", u"A"}, {u"2.B", u"B"}, {u"1.C", u"C"}}, "A=A C=C"},
      {"an opening entry whose group has no entries", {{u"0.Edit.", u"Edit"}}, ""},
      {"a level keeps its first ten entries", eleven,
       "C0=c0 C1=c1 C2=c2 C3=c3 C4=c4 C5=c5 C6=c6 C7=c7 C8=c8 C9=c9"},
      {"a group that opens itself",
       {{u"0.Edit.", u"Edit"}, {u"Edit.0.Edit.", u"Again"}, {u"Edit.1.Cut", u"Cut"}},
       "Edit(Cut=Cut)"},
      {"groups that open each other",
       {{u"0.A.", u"A"}, {u"A.0.B.", u"B"}, {u"B.0.A.", u"back"}, {u"B.1.x", u"X"}},
       "A(B(X=x))"},
      {"one group under two entries",
       {{u"0.E.", u"E1"}, {u"1.E.", u"E2"}, {u"E.0.c", u"C"}},
       "E1(C=c) E2(C=c)"},
      {"keys of one piece and an empty first piece",
       {{u"Lonely", u"x"}, {u".0.x", u"y"}, {u"0.ok", u"Ok"}},
       "Ok=ok"},
      {"no entries", {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RCPtr<LMenuDescriptor> menu = LMenuDescriptor::BuildFromPaths(Paths(r.paths));
    // An empty list or one with no usable entry still gives a menu, just without items, and never
    // null.
    ASSERT_TRUE(menu);
    EXPECT_EQ(Tree(*menu), r.tree);
    for (int i = 0; i < menu->GetItemCount(); ++i) EXPECT_EQ(menu->GetItem(i)->GetParent(), menu.Get());
  }
}

TEST(MenuDescriptor, ItemsInfoAndCopies) {
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  EXPECT_EQ(menu->AddItem(0, u"B", u"NID_B", false, true), 0);
  // AddItem returns the position used. Inserting at 0 again moves B to 1, and the separator at 2,
  // equal to the count, is appended.
  EXPECT_EQ(menu->AddItem(0, u"A", u"NID_A", true, false), 0);
  EXPECT_EQ(menu->InsertSeparator(2), 2);
  EXPECT_LT(menu->AddItem(7, u"X", u"NID_X", true, false), 0);  // no such position: nothing changes
  EXPECT_EQ(Tree(*menu), "A=NID_A B=NID_B -");
  bool enabled = true, checked = true;
  WString label = u"old";
  EXPECT_EQ(menu->GetItemInfo(1, enabled, checked, label), 0);
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(checked);
  EXPECT_EQ(label, u"B");
  // With three items index 3 is one past the end. A failed call still writes its outputs, so
  // checked and the label, true and "B" from the call before, are reset.
  EXPECT_EQ(menu->GetItemInfo(3, enabled, checked, label), ZQ::ZQ_E_INVALIDARG);
  EXPECT_FALSE(enabled || checked);
  EXPECT_TRUE(label.IsEmpty());
  EXPECT_EQ(menu->GetItemInfo(-1, enabled, checked, label), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(Narrow(menu->GetItem(0)->ToString()), "A");

  RCPtr<LMenuDescriptor> tree = LMenuDescriptor::BuildFromPaths(
      Paths({{u"0.Edit.", u"Edit|e"}, {u"Edit.0.Cut", u"Cut|c"}, {u"1.Quit", u"Quit"}}));
  // Tree does not print the shortcut, so the copy's shortcut is checked on its own below.
  tree->GetItem(0)->GetItem(0)->shortcutText = u"Ctrl+X";
  RCPtr<LMenuDescriptor> copy = LMenuDescriptor::CopyItems(*tree);
  EXPECT_EQ(Tree(*copy), Tree(*tree));
  EXPECT_EQ(copy->GetParent(), nullptr);
  ASSERT_EQ(copy->GetItemCount(), 2);
  EXPECT_NE(copy->GetItem(0).Get(), tree->GetItem(0).Get());
  // Parent links in the copy must lead to the copied objects and not back into the source tree.
  EXPECT_EQ(copy->GetItem(0)->GetParent(), copy.Get());
  const RCPtr<LMenuItemDescriptor>& cut = copy->GetItem(0)->GetItem(0);
  EXPECT_EQ(cut->GetParent(), copy->GetItem(0).Get());
  EXPECT_EQ(cut->shortcutText, u"Ctrl+X");
  RCPtr<LMenuItemDescriptor> single = LMenuItemDescriptor::Copy(*tree->GetItem(0));
  EXPECT_EQ(single->GetParent(), nullptr);
  // Tree prints what is inside an item, so the label "Edit" of the copied item itself does not
  // appear.
  EXPECT_EQ(Tree(*single), "Cut=Cut{c}");

  EXPECT_EQ(tree->ReleaseItems(), 0);
  EXPECT_EQ(tree->GetItemCount(), 0);
  // The source is empty by now, so this passes just when the copy shares no items with it.
  EXPECT_EQ(Tree(*copy), "Edit(Cut=Cut{c}){e} Quit=Quit");
}

// Items whose destruction is counted.
int gItemsAlive = 0;
class CountedItem : public LMenuItemDescriptor {
 public:
  explicit CountedItem(const char16_t* label) : LMenuItemDescriptor(label, label, true, false, false) {
    ++gItemsAlive;
  }
  // The items are held through handles to the base class, so the count relies on the base
  // destructor being virtual.
  ~CountedItem() override { --gItemsAlive; }
};

TEST(MenuDescriptor, ATreeHeldOnlyByItsItemsIsFreed) {
  {
    RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
    RCPtr<LMenuItemDescriptor> sub(new CountedItem(u"sub"));
    menu->InsertItem(0, sub);
    sub->InsertItem(0, RCPtr<LMenuItemDescriptor>(new CountedItem(u"leaf")));
    menu->InsertItem(1, RCPtr<LMenuItemDescriptor>(new CountedItem(u"other")));
    // From here the menu is the one holder of the submenu, and the submenu the one holder of its
    // leaf.
    sub = nullptr;
    EXPECT_EQ(gItemsAlive, 3);
    EXPECT_EQ(Tree(*menu), "sub(leaf=leaf) other=other");  // the submenu lives while its menu holds it
  }
  // If the links from item to parent owned their target, menu and items would keep each other
  // alive and the count would not return to 0.
  EXPECT_EQ(gItemsAlive, 0);
}

}  // namespace
