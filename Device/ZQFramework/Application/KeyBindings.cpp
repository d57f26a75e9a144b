#include "Application/KeyBindings.h"

#include "Notification/NotificationDistributor.h"
#include "Skins/StringTable.h"

namespace ZQ {

namespace {

// Compares the texts, so a look-up never interns a name of its own.
bool SameCommand(NotificationID id, const wchar* command) {
  if (!id) return false;
  while (*id && *id == *command) ++id, ++command;
  return *id == *command;
}

}  // namespace

std::vector<KeyCode> LKeyBindings::Get(const wchar* command) const {
  if (!command || !*command) return {};
  for (const auto& [id, codes] : bindings)
    if (SameCommand(id, command)) return codes;
  return {};
}

bool LKeyBindings::Has(const wchar* command) const {
  if (!command || !*command) return false;
  for (const auto& entry : bindings)
    if (SameCommand(entry.first, command)) return true;
  return false;
}

WString LKeyBindings::FindCommand(const KeyCode& code) const {
  for (const auto& [id, codes] : bindings)
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
      if (KeyCode::Matches(*it, code)) return WString(id);
  return WString();
}

ZQRESULT LKeyBindings::Add(const KeyCode& code, const wchar* command) {
  if (!command || !*command) return ZQ_E_INVALIDARG;
  if (!FindCommand(code).IsEmpty()) return ZQ_E_INVALIDARG;
  const NotificationID id = LNotification::GetNotificationID(command);
  if (!id) return ZQ_E_INVALIDARG;
  for (auto& [bound, codes] : bindings) {
    if (bound == id) {
      codes.push_back(code);
      return ZQ_S_OK;
    }
  }
  bindings.emplace_back(id, std::vector<KeyCode>{code});
  return ZQ_S_OK;
}

ZQRESULT LKeyBindings::LoadFromProperties(const LStringTable* properties, const wchar* prefix) {
  if (!properties) return ZQ_E_INVALIDARG;
  const WString lead = WString(prefix ? prefix : u"") + WString(u".");
  std::vector<LStringTable::Entry> entries;
  properties->GetAll(entries);
  for (const auto& [name, value] : entries) {
    if (name.GetLength() < lead.GetLength() || name.Left(lead.GetLength()) != lead) continue;
    int32_t lastDot = -1;
    for (int32_t i = 0; i < name.GetLength(); ++i)
      if (name.GetString()[i] == u'.') lastDot = i;
    Add(ParseShortcut(value), name.Mid(lastDot + 1).GetString());
  }
  return ZQ_S_OK;
}

RCPtr<LGlobalHotKeyManager> LGlobalHotKeyManager::Create(const RCPtr<LNotificationReceiver>& target) {
  return RCPtr<LGlobalHotKeyManager>(new LGlobalHotKeyManager(target));
}

ZQRESULT LGlobalHotKeyManager::OnKey(const KeyCode& code) {
  const WString command = bindings.FindCommand(code);
  if (command.IsEmpty()) return ZQ_S_FALSE;
  RCPtr<LNotification> notification = LNotification::Create(command.GetString());
  if (target && notification) target->Receive(nullptr, notification);
  return ZQ_S_OK;
}

}  // namespace ZQ
