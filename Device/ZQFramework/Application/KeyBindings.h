// ZQ::LKeyBindings: commands bound to key codes, read from "LHK." (a
// control's own) and "GHK." (window- and application-wide) properties whose
// values are shortcut texts (ParseShortcut). A command is kept by its
// interned notification name, so the found command can be posted as a
// notification directly. A key code belongs to at most one command.
//
// ZQ::LGlobalHotKeyManager: a binding table and a receiver; a bound key
// becomes a notification named by its command, handed to the receiver.
#pragma once

#include <utility>
#include <vector>

#include "Application/KeyCode.h"
#include "Notification/Notification.h"
#include "Notification/NotificationReceiver.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"

namespace ZQ {

class LStringTable;

class LKeyBindings {
 public:
  // A copy of the command's codes in the order they were added; empty for
  // an empty or unknown command.
  std::vector<KeyCode> Get(const wchar* command) const;
  bool Has(const wchar* command) const;
  // The command one of whose codes matches (KeyCode::Matches), each
  // command's codes tried from the last added; empty when none.
  WString FindCommand(const KeyCode& code) const;
  // E_INVALIDARG for an empty command or a code that already matches a
  // bound one; else appends the code to the command's list, 0.
  ZQRESULT Add(const KeyCode& code, const wchar* command);
  // For every property "<prefix>.<...>.<command>" (the prefix and "." at the
  // very start of the name): Add(ParseShortcut(value), text after the last
  // "."), failures ignored, so the first binding of a code wins. E_INVALIDARG
  // without properties, else 0.
  ZQRESULT LoadFromProperties(const LStringTable* properties, const wchar* prefix);
  void Clear() { bindings.clear(); }
  int GetCommandCount() const { return static_cast<int>(bindings.size()); }

 private:
  // Commands in the order of their first binding.
  std::vector<std::pair<NotificationID, std::vector<KeyCode>>> bindings;
};

class LGlobalHotKeyManager : public virtual LRefCountedObject {
 public:
  static RCPtr<LGlobalHotKeyManager> Create(const RCPtr<LNotificationReceiver>& target);

  // 1 when the key is bound to no command; otherwise a notification named by
  // the command (no payload) goes to the target, and 0.
  ZQRESULT OnKey(const KeyCode& code);

  LKeyBindings& GetBindings() { return bindings; }
  const RCPtr<LNotificationReceiver>& GetTarget() const { return target; }

 private:
  explicit LGlobalHotKeyManager(const RCPtr<LNotificationReceiver>& target) : target(target) {}

  LKeyBindings bindings;
  RCPtr<LNotificationReceiver> target;
};

}  // namespace ZQ
