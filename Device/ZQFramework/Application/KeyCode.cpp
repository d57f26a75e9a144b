#include "Application/KeyCode.h"

#include <map>
#include <mutex>

namespace ZQ {

namespace {

uint32_t ModifierBits(int32_t modifiers) {
  uint32_t bits = 0;
  if (modifiers & KeyCode::kModShift) bits |= KeyCode::kShift;
  if (modifiers & KeyCode::kModCtrl) bits |= KeyCode::kCtrl;
  if (modifiers & KeyCode::kModAlt) bits |= KeyCode::kAlt;
  if (modifiers & KeyCode::kModCmd) bits |= KeyCode::kCmd;
  if (modifiers & KeyCode::kModExtra) bits |= KeyCode::kExtra;
  return bits;
}

struct NamedKey {
  const char* name;
  uint32_t key;
};

// The published virtual-key constants under their "VKEY_" names.
constexpr NamedKey kFixedNames[] = {
    {"BACK", 0x08},
    {"TAB", 0x09},
    {"CLEAR", 0x0C},
    {"RETURN", 0x0D},
    {"SHIFT", 0x10},
    {"CONTROL", 0x11},
    {"MENU", 0x12},
    {"PAUSE", 0x13},
    {"CAPITAL", 0x14},
    {"KANA", 0x15},
    {"HANGEUL", 0x15},
    {"HANGUL", 0x15},
    {"JUNJA", 0x17},
    {"FINAL", 0x18},
    {"HANJA", 0x19},
    {"KANJI", 0x19},
    {"ESCAPE", 0x1B},
    {"CONVERT", 0x1C},
    {"NONCONVERT", 0x1D},
    {"ACCEPT", 0x1E},
    {"MODECHANGE", 0x1F},
    {"SPACE", 0x20},
    {"PAGEUP", 0x21},
    {"PAGEDN", 0x22},
    {"END", 0x23},
    {"HOME", 0x24},
    {"LEFT", 0x25},
    {"UP", 0x26},
    {"RIGHT", 0x27},
    {"DOWN", 0x28},
    {"SELECT", 0x29},
    {"PRINT", 0x2A},
    {"EXECUTE", 0x2B},
    {"SNAPSHOT", 0x2C},
    {"INSERT", 0x2D},
    {"DELETE", 0x2E},
    {"HELP", 0x2F},
    {"LWIN", 0x5B},
    {"RWIN", 0x5C},
    {"APPS", 0x5D},
    {"SLEEP", 0x5F},
    {"MULTIPLY", 0x6A},
    {"ADD", 0x6B},
    {"SEPARATOR", 0x6C},
    {"SUBTRACT", 0x6D},
    {"DECIMAL", 0x6E},
    {"DIVIDE", 0x6F},
    {"NUMLOCK", 0x90},
    {"SCROLL", 0x91},
    {"OEM_NEC_EQUAL", 0x92},
    {"OEM_FJ_JISHO", 0x92},
    {"OEM_FJ_MASSHOU", 0x93},
    {"OEM_FJ_TOUROKU", 0x94},
    {"OEM_FJ_LOYA", 0x95},
    {"OEM_FJ_ROYA", 0x96},
    {"LSHIFT", 0xA0},
    {"RSHIFT", 0xA1},
    {"LCONTROL", 0xA2},
    {"RCONTROL", 0xA3},
    {"LMENU", 0xA4},
    {"RMENU", 0xA5},
    {"BROWSER_BACK", 0xA6},
    {"BROWSER_FORWARD", 0xA7},
    {"BROWSER_REFRESH", 0xA8},
    {"BROWSER_STOP", 0xA9},
    {"BROWSER_SEARCH", 0xAA},
    {"BROWSER_FAVORITES", 0xAB},
    {"BROWSER_HOME", 0xAC},
    {"VOLUME_MUTE", 0xAD},
    {"VOLUME_DOWN", 0xAE},
    {"VOLUME_UP", 0xAF},
    {"MEDIA_NEXT_TRACK", 0xB0},
    {"MEDIA_PREV_TRACK", 0xB1},
    {"MEDIA_STOP", 0xB2},
    {"MEDIA_PLAY_PAUSE", 0xB3},
    {"LAUNCH_MAIL", 0xB4},
    {"LAUNCH_MEDIA_SELECT", 0xB5},
    {"LAUNCH_APP1", 0xB6},
    {"LAUNCH_APP2", 0xB7},
};

const std::map<WString, uint32_t>& NameTable() {
  static const std::map<WString, uint32_t>* table = [] {
    auto* names = new std::map<WString, uint32_t>();
    auto add = [names](const std::string& suffix, uint32_t key) {
      (*names)[WString(("VKEY_" + suffix).c_str())] = key;
    };
    // A prefix and a number appended (not "literal" + string, which gcc 12's
    // optimiser warns about in the library's own insert).
    auto numbered = [](const char* prefix, uint32_t i) {
      std::string name(prefix);
      name += std::to_string(i);
      return name;
    };
    for (const NamedKey& k : kFixedNames) add(k.name, k.key);
    for (uint32_t i = 0; i < 10; ++i) {
      add(std::string(1, static_cast<char>('0' + i)), 0x30 + i);
      add(numbered("NUMPAD", i), 0x60 + i);
    }
    for (uint32_t i = 0; i < 26; ++i) add(std::string(1, static_cast<char>('A' + i)), 0x41 + i);
    for (uint32_t i = 1; i <= 24; ++i) add(numbered("F", i), 0x6F + i);
    return names;
  }();
  return *table;
}

bool Contains(const WString& text, const char* word) { return text.Find(WString(word)) >= 0; }

}  // namespace

KeyCode KeyCode::FromKey(uint32_t virtualKey, bool down, bool previousState, int32_t modifiers) {
  KeyCode k;
  k.code = ((virtualKey & 0xFF) << 16) | (down ? kKeyDown : 0) | ModifierBits(modifiers);
  k.modifierPairs = ComputeModifierPairs(modifiers);
  k.previousState = previousState;
  return k;
}

KeyCode KeyCode::FromChar(uint32_t character, int32_t modifiers) {
  KeyCode k;
  k.code = (character & kCharMask) | ModifierBits(modifiers);
  k.modifierPairs = ComputeModifierPairs(modifiers);
  k.previousState = false;
  return k;
}

uint32_t KeyCode::ComputeModifierPairs(int32_t m) {
  auto both = [m](int32_t a, int32_t b) { return (m & a) && (m & b); };
  uint32_t pairs = 0;
  if (both(kModShift, kModLeftShift)) pairs |= 1u << 0;
  if (both(kModShift, kModRightShift)) pairs |= 1u << 1;
  if (both(kModCtrl, kModLeftCtrl)) pairs |= 1u << 2;
  if (both(kModCtrl, kModRightCtrl)) pairs |= 1u << 3;
  if (both(kModAlt, kModLeftAlt)) pairs |= 1u << 4;
  if (both(kModAlt, kModRightAlt)) pairs |= 1u << 5;
  if (both(kModCmd, kModLeftCmd)) pairs |= 1u << 6;
  if (both(kModCmd, kModRightCmd)) pairs |= 1u << 7;
  return pairs;
}

bool KeyCode::Matches(const KeyCode& a, const KeyCode& b) {
  if (((a.code | b.code) & kExactMask) == 0) {
    constexpr uint32_t kIgnored = ~(kCtrl | kShift);  // 0xFCFFFFFF
    return (a.code & kIgnored) == (b.code & kIgnored);
  }
  return a.code == b.code;
}

uint32_t GetVirtualKeyByName(const wchar* name) {
  if (!name) return 0;
  const auto& table = NameTable();
  auto it = table.find(WString(name));
  return it == table.end() ? 0 : it->second;
}

WString GetShortcutText(const KeyCode& key) {
  if (key.IsNoKey()) return WString();
  WString key_name;
  if (key.code & KeyCode::kVirtualKeyMask) {
    for (const auto& [name, code] : NameTable()) {
      if (code == key.GetVirtualKey()) {
        key_name = name;
        break;
      }
    }
    if (key_name.IsEmpty()) return WString();
  } else {
    key_name = WString(static_cast<wchar>(key.code & KeyCode::kCharMask));
  }
  WString text;
  if (key.code & KeyCode::kCtrl) text.Append(WString(u"CTRL+"));
  if (key.code & KeyCode::kShift) text.Append(WString(u"SHIFT+"));
  if (key.code & KeyCode::kAlt) text.Append(WString(u"ALT+"));
  return text.Append(key_name);
}

KeyCode ParseShortcut(const WString& text) {
  KeyCode result;
  result.code = KeyCode::kKeyDown;
  result.modifierPairs = 0;
  result.previousState = false;
  const WString upper = text.ToUpper();
  const bool ctrl = Contains(upper, "CTRL");
  const bool alt = Contains(upper, "ALT");
  const bool shift = Contains(upper, "SHIFT");
  const int32_t vkey = upper.Find(WString("VKEY_"));
  if (vkey >= 0) {
    const uint32_t key = GetVirtualKeyByName(upper.Mid(vkey).GetString());
    const int32_t modifiers =
        (ctrl ? KeyCode::kModCtrl : 0) | (alt ? KeyCode::kModAlt : 0) | (shift ? KeyCode::kModShift : 0);
    result.code = (key << 16) | KeyCode::kKeyDown | (ctrl ? KeyCode::kCtrl : 0) |
                  (shift ? KeyCode::kShift : 0) | (alt ? KeyCode::kAlt : 0);
    result.modifierPairs = KeyCode::ComputeModifierPairs(modifiers);
    return result;
  }
  const int32_t open = upper.Find(WString("["));
  if (open >= 0) {
    const int32_t close = upper.Find(WString("]"));
    if (close < 0) return result;
    // The decimal number between the brackets, 0 when there is none.
    uint32_t number = 0;
    const wchar* digits = text.GetString() + open + 1;
    while (*digits == u' ' || *digits == u'\t') ++digits;
    bool negative = false;
    if (*digits == u'-' || *digits == u'+') negative = *digits++ == u'-';
    for (; *digits >= u'0' && *digits <= u'9'; ++digits) number = number * 10 + (*digits - u'0');
    if (negative) number = 0u - number;
    return KeyCode::FromChar(number, alt ? KeyCode::kModAlt : 0);
  }
  if (text.IsEmpty()) return KeyCode::FromChar(0, alt ? KeyCode::kModAlt : 0);
  return KeyCode::FromChar(text.GetString()[text.GetLength() - 1], alt ? KeyCode::kModAlt : 0);
}

}  // namespace ZQ
