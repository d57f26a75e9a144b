// Tooltips and context menus of LControl: when a label counts as cut off,
// the tooltip and the popup menu made from the skin's "toolTip" and
// "contextMenu" descriptors, the menus of a control's "CONTEXT_MENU"
// entries, and menu commands that act as the hot keys bound to them.
#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ControlLibrary.h"

namespace ZQ {

namespace {

constexpr double kWidthLimit = 8388608.0;  // 2^23

// A control of the current skin's top-level descriptor under parent; null
// when the skin has none or its class cannot be made.
RCPtr<LControl> CreateFromTopLevel(LControlFactory* factory, const wchar* name, LControl* parent) {
  if (!factory) return nullptr;
  const RCPtr<LControlDescriptor>& d = factory->FindTopLevelDescriptor(WString(name));
  if (!d) return nullptr;
  try {
    return factory->CreateControl(d, RCPtr<LControl>(parent));
  } catch (const std::exception&) {
    return nullptr;
  }
}

LGlobalHotKeyManager* RootHotKeys(LControl& c) {
  LRootWindow* root = c.GetRootWindowSlot()->Get();
  return root ? root->GetHotKeyManager() : nullptr;
}

LGlobalHotKeyManager* AppHotKeys() {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  return app ? app->GetHotKeyManager() : nullptr;
}

bool Binds(LGlobalHotKeyManager* hotKeys, const WString& command) {
  return hotKeys && hotKeys->GetBindings().Has(command.GetString());
}

// The pairs of entries under the prefix, with the prefix and skip more
// characters taken off their keys.
std::vector<LMenuDescriptor::PathEntry> Stripped(const std::vector<LStringTable::Entry>& entries,
                                                 int32_t length) {
  std::vector<LMenuDescriptor::PathEntry> out;
  for (const auto& [key, value] : entries) out.emplace_back(key.Mid(length), value);
  return out;
}

}  // namespace

bool LControl::IsTextTruncated() {
  const RCPtr<LLook>& look = GetLook(-1);
  if (!look) return false;
  const float w = static_cast<float>(std::clamp(rect.width, -kWidthLimit, kWidthLimit));
  const LLookDescriptor* d = look->GetDescriptor().Get();
  float box = 0;
  if (d && d->hasText) {
    const LTextProperties& t = d->text;
    box = (t.textRightRel * w + static_cast<float>(t.textRightAbs)) -
          (t.textLeftRel * w + static_cast<float>(t.textLeftAbs));
  }
  // The first laid-out line of the look's text; without a text object a
  // label that is there counts as wider than any box, an empty one has no
  // width.
  float width = 0;
  if (const RCPtr<LFontText>& text = look->GetText()) {
    if (text->GetLineCount() > 0) width = text->GetLineRect(0).width;
  } else if (!labelText.IsEmpty()) {
    return true;
  }
  return width > box;
}

ZQRESULT LControl::ShowToolTip(bool show) {
  const RCPtr<LControl> self(this);
  if (!show) {
    if (LToolTip* tip = dynamic_cast<LToolTip*>(FindChildControl(WString(u"toolTip")).Get())) tip->Dismiss();
    return ZQ_S_OK;
  }
  const WString text = GetToolTip();
  if (text.IsEmpty()) return ZQ_S_OK;
  const RCPtr<LControl> made = CreateFromTopLevel(GetFactory(), u"toolTip", this);
  if (!made) return ZQ_S_OK;
  LToolTip* tip = dynamic_cast<LToolTip*>(made.Get());
  if (!tip || made->GetParent() != this) {
    if (made->GetParent() == this) RemoveChildControl(made);
    return ZQ_S_OK;
  }
  tip->SetLabel(text);
  tip->UpdateLayout();
  return ZQ_S_OK;
}

ZQRESULT LControl::SetContextMenu(const RCPtr<LMenuDescriptor>& menu) {
  if (contextMenu) RegisterMenuCommands(contextMenu, false);
  contextMenu = menu;
  if (contextMenu) RegisterMenuCommands(contextMenu, true);
  return ZQ_S_OK;
}

ZQRESULT LControl::RegisterMenuCommands(const RCPtr<LMenuDescriptor>& menu, bool add) {
  if (!menu) return ZQ_E_INVALIDARG;
  if (!handler) handler = LNotificationHandler<LControl>::Create(this);
  LGlobalHotKeyManager* rootKeys = RootHotKeys(*this);
  LGlobalHotKeyManager* appKeys = AppHotKeys();
  for (int i = 0; i < menu->GetItemCount(); ++i) {
    const RCPtr<LMenuItemDescriptor>& item = menu->GetItem(i);
    if (!item) continue;
    if (item->HasItems()) {
      RegisterMenuCommands(RCPtr<LMenuDescriptor>(item.Get()), add);
      continue;
    }
    if (item->command.IsEmpty() || !(Binds(rootKeys, item->command) || Binds(appKeys, item->command)))
      continue;
    if (add) {
      handler->InsertHandler(&LControl::OnMenuCommand, nullptr, item->command.GetString());
    } else {
      handler->RemoveHandler(nullptr, item->command.GetString());
    }
  }
  return ZQ_S_OK;
}

int LControl::OnMenuCommand(const RCPtr<LNotificationDistributor>& sender,
                            const RCPtr<LNotification>& notification) {
  (void)sender;
  if (!notification) return 1;
  const WString command(notification->GetNameID());
  LGlobalHotKeyManager* rootKeys = RootHotKeys(*this);
  PostNotificationToTarget(Binds(rootKeys, command) ? rootKeys : AppHotKeys(), command.GetString(),
                           notification->GetParam());
  return 1;
}

ZQRESULT LControl::OpenContextMenu(const RCPtr<LMenuDescriptor>& menu) {
  const RCPtr<LControl> self(this);
  const RCPtr<LControl> made = CreateFromTopLevel(GetFactory(), u"contextMenu", this);
  LPopupMenu* popup = dynamic_cast<LPopupMenu*>(made.Get());
  if (!popup || made->GetParent() != this) {
    // Another class, or a name taken: nothing is shown.
    if (made && made->GetParent() == this) RemoveChildControl(made);
    return ZQ_S_OK;
  }
  popup->SetVisible(false);
  popup->SetMenu(menu);
  OnContextMenuOpening(popup);
  popup->PlaceInWindow();
  return ZQ_S_OK;
}

ZQRESULT LControl::BuildContextMenus(std::vector<RCPtr<LMenuDescriptor>>& out) {
  const RCPtr<LStringTable> props = GetProperties();
  if (!props) return ZQ_S_FALSE;
  static const WString kSingle(u"CONTEXT_MENU.");
  std::vector<LStringTable::Entry> entries;
  props->GetWithPrefix(kSingle.GetString(), entries);
  if (!entries.empty()) {
    out.push_back(LMenuDescriptor::BuildFromPaths(Stripped(entries, kSingle.GetLength())));
    return ZQ_S_FALSE;
  }
  props->GetWithPrefix(u"CONTEXT_MENU", entries);
  std::set<WString> groups;  // ascending text order
  for (const auto& entry : entries) {
    const int32_t dot = entry.first.Find(WString(u"."));
    if (dot >= 0) groups.insert(entry.first.Left(dot));
  }
  for (const WString& group : groups) {
    const WString prefix = group + WString(u".");
    std::vector<LStringTable::Entry> grouped;
    props->GetWithPrefix(prefix.GetString(), grouped);
    if (!grouped.empty())
      out.push_back(LMenuDescriptor::BuildFromPaths(Stripped(grouped, prefix.GetLength())));
  }
  return ZQ_S_FALSE;
}

}  // namespace ZQ
