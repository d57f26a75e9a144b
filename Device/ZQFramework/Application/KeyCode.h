// ZQ::KeyCode: one key event or typed character as the framework passes it
// around and as skins bind it to commands.
//
// The code word holds either a virtual key (bits 16-23, bit 29 set for a
// press and for every parsed "VKEY_" shortcut) or a UTF-16 character (bits
// 0-15), plus the modifiers: Ctrl bit 24, Shift bit 25, Alt bit 26, the
// Windows key bit 27, the further modifier bit 28. Bit 31 is set by no
// input: the no-key record (NoKey) carries it. The second word says which
// side of each modifier was held, the third whether the key was already
// down (auto-repeat; always true for a release).
//
// Modifier words (the input side's flags) use Ctrl 0x1, Shift 0x8, Alt 0x40,
// the Windows key 0x200 and the further modifier 0x1000, each with its left
// and right bits (Ctrl 0x2/0x4, Shift 0x10/0x20, Alt 0x80/0x100, Windows key
// 0x400/0x800).
#pragma once

#include <cstdint>

#include "ObjectBase/StringT.h"

namespace ZQ {

struct KeyCode {
  // Bits of the code word.
  static constexpr uint32_t kCharMask = 0x0000FFFFu;
  static constexpr uint32_t kVirtualKeyMask = 0x00FF0000u;
  static constexpr uint32_t kCtrl = 1u << 24;
  static constexpr uint32_t kShift = 1u << 25;
  static constexpr uint32_t kAlt = 1u << 26;
  static constexpr uint32_t kCmd = 1u << 27;
  static constexpr uint32_t kExtra = 1u << 28;
  static constexpr uint32_t kKeyDown = 1u << 29;
  static constexpr uint32_t kNoKeyBit = 1u << 31;
  // A code with any of these bits is compared exactly.
  static constexpr uint32_t kExactMask = 0x80FF0000u;

  // Modifier-word bits.
  static constexpr int32_t kModCtrl = 0x1, kModLeftCtrl = 0x2, kModRightCtrl = 0x4;
  static constexpr int32_t kModShift = 0x8, kModLeftShift = 0x10, kModRightShift = 0x20;
  static constexpr int32_t kModAlt = 0x40, kModLeftAlt = 0x80, kModRightAlt = 0x100;
  static constexpr int32_t kModCmd = 0x200, kModLeftCmd = 0x400, kModRightCmd = 0x800;
  static constexpr int32_t kModExtra = 0x1000;

  // Key codes of the navigation keys (pressed, no modifier).
  static constexpr uint32_t kPageUp = 0x20210000u, kPageDown = 0x20220000u, kEnd = 0x20230000u,
                            kHome = 0x20240000u, kLeft = 0x20250000u, kUp = 0x20260000u, kRight = 0x20270000u,
                            kDown = 0x20280000u;

  uint32_t code = kNoKeyBit;
  uint32_t modifierPairs = 0;
  bool previousState = false;

  // The no-key record: code 0x80000000, the other words 0.
  static KeyCode NoKey() { return KeyCode(); }
  // A virtual key pressed (down) or released, with a modifier word.
  static KeyCode FromKey(uint32_t virtualKey, bool down, bool previousState, int32_t modifiers);
  // A typed character with a modifier word (never bit 29).
  static KeyCode FromChar(uint32_t character, int32_t modifiers);
  // The side-of-modifier word: bit 0 Shift+left, 1 Shift+right, 2 Ctrl+left,
  // 3 Ctrl+right, 4 Alt+left, 5 Alt+right, 6 Windows+left, 7 Windows+right.
  static uint32_t ComputeModifierPairs(int32_t modifiers);

  // Two characters (no bit of kExactMask in either) match when they are equal
  // ignoring Ctrl and Shift; anything else matches only its exact code word.
  // The other two words are never compared.
  static bool Matches(const KeyCode& a, const KeyCode& b);
  bool Matches(const KeyCode& other) const { return Matches(*this, other); }

  // A virtual key: bits 16 to 23 not 0, the code not negative, bit 29 set.
  static bool IsVirtualKey(int32_t code) {
    return code >= 0 && (static_cast<uint32_t>(code) & kVirtualKeyMask) != 0 &&
           (static_cast<uint32_t>(code) & kKeyDown) != 0;
  }
  uint32_t GetVirtualKey() const { return (code & kVirtualKeyMask) >> 16; }
  bool IsNoKey() const { return (code & kNoKeyBit) != 0; }
};

// The virtual key of a "VKEY_" name (exact, case-sensitive); 0 when unknown.
uint32_t GetVirtualKeyByName(const wchar* name);

// A key's name as a shortcut text that ParseShortcut reads back: "CTRL+",
// "SHIFT+" and "ALT+" as held, then the first "VKEY_" name of the virtual
// key, or the character itself; empty for the no-key record and a virtual
// key without a name.
WString GetShortcutText(const KeyCode& key);

// The key code of a shortcut text as skins write it: "CTRL+VKEY_S" (a
// virtual key, pressed, with the modifiers named anywhere in the text),
// "ALT+[13]" (a character by number), or "Ctrl+Z" (its last character; for
// characters only Alt is kept, since Matches ignores Ctrl and Shift).
KeyCode ParseShortcut(const WString& text);

}  // namespace ZQ
