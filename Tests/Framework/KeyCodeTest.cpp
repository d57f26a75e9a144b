/*
 * Checks how key presses and characters are packed into a 32-bit code, how two codes are compared,
 * and how shortcut texts are turned into codes and back. The binding tests build on this: a table
 * maps codes to command names and finds them by matching, not by plain equality, and the hot-key
 * manager sends the command found to its receiver. Codes parsed from text and codes built from
 * simulated input must therefore agree, which many of the tests check from both sides.
 */
#include "Application/KeyCode.h"

#include <gtest/gtest.h>

#include "Application/KeyBindings.h"
#include "Notification/NotificationDistributor.h"
#include "Skins/StringTable.h"

using ZQ::KeyCode;
using ZQ::ParseShortcut;
using ZQ::WString;
using ZQ::ZQ_E_FAIL;
using ZQ::ZQ_E_INVALIDARG;
using ZQ::ZQ_S_FALSE;
using ZQ::ZQ_S_OK;
using ZQ::ZQRESULT;

namespace {

// Modifier masks as FromKey and FromChar take them. KeyCode::kCtrl and KeyCode::kAlt, used further
// down, are bits of the finished code and must not be mixed up with these.
constexpr int32_t kCtrl = KeyCode::kModCtrl, kShift = KeyCode::kModShift, kAlt = KeyCode::kModAlt;

KeyCode Parse(const char16_t* text) { return ParseShortcut(WString(text)); }

}  // namespace

TEST(KeyCode, KeysAndCharactersCarryTheirModifiers) {
  EXPECT_EQ(KeyCode::FromKey(0x21, true, false, 0).code, KeyCode::kPageUp);
  EXPECT_EQ(KeyCode::FromKey(0x28, true, false, 0).code, KeyCode::kDown);
  // The top byte holds the flags, 0x20 for a press and 0x01 for Ctrl, and the next byte the key,
  // 0x53. A release with Ctrl, Shift and Alt has no 0x20 and gets 1 + 2 + 4 = 0x07.
  EXPECT_EQ(KeyCode::FromKey(0x53, true, false, kCtrl).code, 0x21530000u);
  EXPECT_EQ(KeyCode::FromKey(0x53, false, true, kCtrl | kShift | kAlt).code, 0x07530000u);
  EXPECT_EQ(KeyCode::FromKey(0x153, true, false, 0x200 | 0x1000).code, 0x38530000u);  // key masked to 8 bits
  EXPECT_TRUE(KeyCode::FromKey(0x41, false, true, 0).previousState);
  EXPECT_EQ(KeyCode::FromChar(u'a', kShift).code, 0x02000061u);
  // Characters take the low 16 bits, so 0x1F600 loses its upper part and cannot spill into the key
  // byte.
  EXPECT_EQ(KeyCode::FromChar(0x1F600, 0).code, 0xF600u);  // one UTF-16 unit
  EXPECT_EQ(KeyCode::NoKey().code, 0x80000000u);
  EXPECT_EQ(KeyCode::NoKey().modifierPairs, 0u);
}

// A pair bit is set when a shared bit meets one of its two partners: 0x8 with 0x10 gives 0x1, with
// 0x20 gives 0x2. Either bit alone gives nothing, and all twelve bits together give all eight
// pairs.
TEST(KeyCode, ModifierPairsNeedBothBits) {
  struct Case {
    int32_t modifiers;
    uint32_t pairs;
  } cases[] = {{0x8 | 0x10, 0x1},     {0x8 | 0x20, 0x2},     {0x10, 0},           {0x8, 0},
               {0x1 | 0x2, 0x4},      {0x1 | 0x4, 0x8},      {0x40 | 0x80, 0x10}, {0x40 | 0x100, 0x20},
               {0x200 | 0x400, 0x40}, {0x200 | 0x800, 0x80}, {0xFFF, 0xFF}};
  for (const auto& c : cases) EXPECT_EQ(KeyCode::ComputeModifierPairs(c.modifiers), c.pairs) << c.modifiers;
}

TEST(KeyCode, CharactersMatchIgnoringCtrlAndShiftAndEverythingElseExactly) {
  const KeyCode z = KeyCode::FromChar(u'Z', 0);
  EXPECT_TRUE(z.Matches(KeyCode::FromChar(u'Z', kCtrl)));
  EXPECT_TRUE(z.Matches(KeyCode::FromChar(u'Z', kCtrl | kShift)));
  EXPECT_FALSE(z.Matches(KeyCode::FromChar(u'Z', kAlt)));
  EXPECT_FALSE(z.Matches(KeyCode::FromChar(u'z', 0)));
  // Virtual keys: Ctrl matters, so do press and release; pairs and previous
  // state never do.
  const KeyCode ctrlS = KeyCode::FromKey(0x53, true, false, kCtrl);
  EXPECT_TRUE(ctrlS.Matches(KeyCode::FromKey(0x53, true, true, kCtrl | 0x2)));
  EXPECT_FALSE(ctrlS.Matches(KeyCode::FromKey(0x53, true, false, 0)));
  EXPECT_FALSE(ctrlS.Matches(KeyCode::FromKey(0x53, false, true, kCtrl)));
  // A key and a character never match, whichever side asks.
  KeyCode keyAsChar;
  // A code with a virtual key but a zero character half. Compared as a character, with Ctrl
  // ignored, it would equal character 0, so both argument orders check that the kinds are told
  // apart first.
  keyAsChar.code = 0x00530000u | KeyCode::kCtrl;
  EXPECT_FALSE(KeyCode::Matches(keyAsChar, KeyCode::FromChar(0, 0)));
  EXPECT_FALSE(KeyCode::Matches(KeyCode::FromChar(0, 0), keyAsChar));
  // The no-key record matches only itself.
  EXPECT_TRUE(KeyCode::NoKey().Matches(KeyCode::NoKey()));
  EXPECT_FALSE(KeyCode::NoKey().Matches(KeyCode::FromChar(0, 0)));
  KeyCode noKeyCtrl = KeyCode::NoKey();
  // Ctrl is ignored between characters but not here: one extra bit is enough to stop a match with
  // the no-key record.
  noKeyCtrl.code |= KeyCode::kCtrl;
  EXPECT_FALSE(KeyCode::NoKey().Matches(noKeyCtrl));
}

// A virtual key's text always yields a press, hence the 0x20 in the top byte. An unknown key name
// and an unclosed bracket both give 0x20000000, a press of key 0 with the modifiers dropped, which
// is not the same code as NoKey().
TEST(KeyCode, ShortcutTexts) {
  struct Case {
    const char16_t* text;
    uint32_t code;
  } cases[] = {
      {u"ctrl+vkey_s", 0x21530000u},  // pressing Ctrl+S gives the same code
      {u"CTRL+SHIFT+VKEY_F5", 0x23740000u},
      {u"Alt+VKEY_PAGEDN", 0x24220000u},
      {u"VKEY_SHIFT", 0x22100000u},  // the key's name also names Shift
      {u"VKEY_LSHIFT", 0x22A00000u},
      {u"VKEY_NOSUCHKEY", 0x20000000u},  // no key
      {u"Ctrl+Z", u'Z'},                 // characters keep only Alt
      {u"Shift+a", u'a'},
      {u"ALT+[13]", 13u | KeyCode::kAlt},
      {u"[65]", 65u},
      {u"[x]", 0u},
      {u"ALT+[13", 0x20000000u},  // no closing bracket: nothing
      {u"Ctrl+VKEY_OEM_FJ_JISHO", 0x21920000u},
      {u"VKEY_NUMPAD9", 0x20690000u},
      {u"VKEY_F24", 0x20870000u},
      {u"VKEY_9", 0x20390000u},
  };
  for (const Case& c : cases) {
    const KeyCode k = Parse(c.text);
    EXPECT_EQ(k.code, c.code) << std::hex << k.code;
    EXPECT_FALSE(k.previousState);
  }
  EXPECT_EQ(Parse(u"CTRL+SHIFT+VKEY_F5").modifierPairs, 0u);  // no side named
  EXPECT_TRUE(Parse(u"ctrl+vkey_s").Matches(KeyCode::FromKey(0x53, true, false, kCtrl)));
  // The parsed code carries the press flag, so letting the key go does not trigger the shortcut a
  // second time.
  EXPECT_FALSE(Parse(u"ctrl+vkey_s").Matches(KeyCode::FromKey(0x53, false, true, kCtrl)));
  EXPECT_TRUE(Parse(u"Ctrl+Z").Matches(KeyCode::FromChar(u'Z', kCtrl)));
}

TEST(KeyCode, VirtualKeyNamesAreExact) {
  EXPECT_EQ(ZQ::GetVirtualKeyByName(u"VKEY_A"), 0x41u);
  EXPECT_EQ(ZQ::GetVirtualKeyByName(u"VKEY_PAGEUP"), 0x21u);
  EXPECT_EQ(ZQ::GetVirtualKeyByName(u"VKEY_OEM_NEC_EQUAL"), 0x92u);
  EXPECT_EQ(ZQ::GetVirtualKeyByName(u"VKEY_LAUNCH_APP2"), 0xB7u);
  // This lookup is case-sensitive although ParseShortcut accepts "vkey_s", so text in any case
  // cannot be passed here unchanged. Zero stands for an unknown name, and for null too.
  EXPECT_EQ(ZQ::GetVirtualKeyByName(u"vkey_a"), 0u);
  EXPECT_EQ(ZQ::GetVirtualKeyByName(u"VKEY_PRIOR"), 0u);
  EXPECT_EQ(ZQ::GetVirtualKeyByName(nullptr), 0u);
}

TEST(KeyBindings, AKeyBelongsToOneCommand) {
  ZQ::LKeyBindings b;
  const KeyCode ctrlS = Parse(u"CTRL+VKEY_S");
  EXPECT_EQ(b.Add(ctrlS, u"NID_SAVE"), ZQ_S_OK);
  EXPECT_EQ(b.Add(Parse(u"VKEY_F2"), u"NID_SAVE"), ZQ_S_OK);
  EXPECT_EQ(b.Add(ctrlS, u"NID_OTHER"), ZQ_E_INVALIDARG);
  EXPECT_EQ(b.Add(Parse(u"Ctrl+q"), u""), ZQ_E_INVALIDARG);
  // Succeeds because the refused "Ctrl+q" left nothing behind. As a character it would have been
  // stored as plain "q" and blocked this one.
  EXPECT_EQ(b.Add(Parse(u"q"), u"NID_QUIT"), ZQ_S_OK);
  // The codes differ, 0x02000071 against 0x71, yet the key is refused: conflicts are found by
  // matching, which ignores Shift on characters.
  EXPECT_EQ(b.Add(KeyCode::FromChar(u'q', kShift), u"NID_OTHER"), ZQ_E_INVALIDARG);  // matches "q"
  EXPECT_EQ(b.FindCommand(KeyCode::FromKey(0x53, true, false, kCtrl)), WString(u"NID_SAVE"));
  EXPECT_EQ(b.FindCommand(KeyCode::FromKey(0x71, true, false, 0)), WString(u"NID_SAVE"));
  EXPECT_EQ(b.FindCommand(KeyCode::FromChar(u'q', kCtrl)), WString(u"NID_QUIT"));
  EXPECT_TRUE(b.FindCommand(KeyCode::FromKey(0x53, true, false, 0)).IsEmpty());
  EXPECT_TRUE(b.Has(u"NID_SAVE"));
  EXPECT_FALSE(b.Has(u"NID_OTHER"));
  EXPECT_FALSE(b.Has(u""));
  ASSERT_EQ(b.Get(u"NID_SAVE").size(), 2u);
  // A command's keys keep the order in which they were added, so F2 (0x71) comes second.
  EXPECT_EQ(b.Get(u"NID_SAVE")[1].code, 0x20710000u);
  EXPECT_TRUE(b.Get(u"NID_UNKNOWN").empty());
  b.Clear();
  EXPECT_FALSE(b.Has(u"NID_SAVE"));
}

TEST(KeyBindings, LoadFromPropertiesTakesThePrefixedEntriesFirstBindingWins) {
  auto props = ZQ::LStringTable::Create();
  props->SetString(u"GHK.A.NID_FIRST", WString(u"CTRL+VKEY_S"));
  props->SetString(u"GHK.B.NID_SECOND", WString(u"ctrl+vkey_s"));  // same key: dropped
  props->SetString(u"GHK.NID_HELP", WString(u"VKEY_F1"));
  props->SetString(u"GHKX.NID_WRONG", WString(u"VKEY_F2"));
  props->SetString(u"LHK.NID_LOCAL", WString(u"VKEY_F3"));
  props->SetString(u"X.GHK.NID_INSIDE", WString(u"VKEY_F4"));
  ZQ::LKeyBindings b;
  // A dropped duplicate does not make the load fail.
  EXPECT_EQ(b.LoadFromProperties(props.Get(), u"GHK"), ZQ_S_OK);
  // The prefix must start the name and be followed by a dot, so "GHKX", "LHK" and "X.GHK" add
  // nothing. The command is the last part of the name, with or without a part in between.
  EXPECT_EQ(b.GetCommandCount(), 2);
  EXPECT_EQ(b.FindCommand(KeyCode::FromKey(0x53, true, false, kCtrl)), WString(u"NID_FIRST"));
  EXPECT_TRUE(b.Has(u"NID_HELP"));
  EXPECT_FALSE(b.Has(u"NID_SECOND"));
  EXPECT_EQ(b.LoadFromProperties(nullptr, u"GHK"), ZQ_E_INVALIDARG);
}

namespace {

// Stands in for the application's command target and keeps the names in order of arrival, so a
// test can check both what was sent and how often.
class Recorder : public ZQ::LNotificationReceiver {
 public:
  void Receive(const ZQ::RCPtr<ZQ::LNotificationDistributor>&,
               const ZQ::RCPtr<ZQ::LNotification>& n) override {
    names.push_back(WString(n->GetNameID()));
  }
  // The recorder keeps no registrations, so there is none to undo.
  ZQRESULT Unregister(ZQ::LNotificationDistributor*, const ZQ::wchar*) override { return ZQ_E_FAIL; }
  std::vector<WString> names;
};

}  // namespace

TEST(KeyBindings, HotKeyManagerTurnsABoundKeyIntoItsCommand) {
  ZQ::RCPtr<Recorder> target(new Recorder());
  auto manager = ZQ::LGlobalHotKeyManager::Create(ZQ::RCPtr<ZQ::LNotificationReceiver>(target.Get()));
  manager->GetBindings().Add(Parse(u"VKEY_F1"), u"NID_SHOW_HELP");
  EXPECT_EQ(manager->OnKey(KeyCode::FromKey(0x70, true, false, 0)), ZQ_S_OK);
  // ZQ_S_FALSE reports that no command was bound to the key, which a caller can tell from ZQ_S_OK
  // for a key that was turned into its command.
  EXPECT_EQ(manager->OnKey(KeyCode::FromKey(0x71, true, false, 0)), ZQ_S_FALSE);
  EXPECT_EQ(manager->OnKey(KeyCode::FromKey(0x70, false, true, 0)), ZQ_S_FALSE);  // the release
  ASSERT_EQ(target->names.size(), 1u);
  EXPECT_EQ(target->names[0], WString(u"NID_SHOW_HELP"));
}

// A key's shortcut text reads back as the same key; keys without a name
// have none.
TEST(KeyCode, ShortcutTextsReadBackAsTheirKeys) {
  // All are presses, since a parsed key text always gives a press and a release could not come
  // back as the same code.
  const KeyCode keys[] = {KeyCode::FromKey(0x70, true, false, 0), KeyCode::FromKey(0x53, true, false, kCtrl),
                          KeyCode::FromKey(0x2E, true, false, kCtrl | kShift | kAlt),
                          KeyCode::FromKey(0x21, true, false, kShift)};
  for (const KeyCode& k : keys) {
    const WString text = ZQ::GetShortcutText(k);
    SCOPED_TRACE(text.ToNarrow().GetString());
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_EQ(ParseShortcut(text).code, k.code);
  }
  EXPECT_EQ(ZQ::GetShortcutText(KeyCode::FromKey(0x70, true, false, kCtrl)), u"CTRL+VKEY_F1");
  EXPECT_EQ(ZQ::GetShortcutText(KeyCode::FromChar(u'z', kAlt)), u"ALT+z");
  EXPECT_TRUE(ZQ::GetShortcutText(KeyCode::NoKey()).IsEmpty());
  // A key without a name gives an empty text, not a made-up one that would read back as another
  // key.
  EXPECT_TRUE(ZQ::GetShortcutText(KeyCode::FromKey(0xFF, true, false, 0)).IsEmpty());
}
