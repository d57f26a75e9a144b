#include "ControlBase/MenuDescriptor.h"

#include <map>
#include <set>

#include "ObjectBase/StringArrayT.h"

namespace ZQ {

LMenuDescriptor::~LMenuDescriptor() {
  items.Clear();
  SetParent(nullptr);
}

int LMenuDescriptor::InsertItem(int position, const RCPtr<LMenuItemDescriptor>& item) {
  const int result = items.Insert(position, item);
  if (result >= 0 && item) item->SetParent(this);
  return result;
}

int LMenuDescriptor::AddItem(int position, const WString& label, const WString& command, bool enabled,
                             bool checked) {
  return InsertItem(
      position, RCPtr<LMenuItemDescriptor>(new LMenuItemDescriptor(label, command, enabled, checked, false)));
}

int LMenuDescriptor::InsertSeparator(int position) {
  return InsertItem(
      position, RCPtr<LMenuItemDescriptor>(new LMenuItemDescriptor(WString(), WString(), true, false, true)));
}

ZQRESULT LMenuDescriptor::GetItemInfo(int index, bool& enabled, bool& checked, WString& label) const {
  enabled = checked = false;
  label.Empty();
  if (index < 0 || index >= items.GetCount()) return ZQ_E_INVALIDARG;
  const LMenuItemDescriptor& item = **items.GetAtConstPtr(index);
  enabled = item.enabled;
  checked = item.checked;
  label = item.label;
  return ZQ_S_OK;
}

void LMenuDescriptor::SetParent(LMenuDescriptor* newParent) {
  if (newParent == parent) return;
  if (newParent) {
    newParent->AddRef();
    newParent->AddInternalRefs(1);
  }
  LMenuDescriptor* old = parent;
  parent = newParent;
  if (old) {
    old->AddInternalRefs(-1);
    old->Release();
  }
}

ZQRESULT LMenuDescriptor::ReleaseItems() {
  // Each item lets go of this menu as it goes (its parent reference is
  // dropped first, so nothing of the item points back here).
  while (items.GetCount() > 0) {
    RCPtr<LMenuItemDescriptor> item;
    items.RemoveLast(item);
    if (item) item->SetParent(nullptr);
  }
  SetParent(nullptr);
  return ZQ_S_OK;
}

ZQRESULT LMenuDescriptor::OnLastReference() { return ReleaseItems(); }

RCPtr<LMenuItemDescriptor> LMenuItemDescriptor::Copy(const LMenuItemDescriptor& item) {
  RCPtr<LMenuItemDescriptor> copy(
      new LMenuItemDescriptor(item.label, item.command, item.enabled, item.checked, item.separator));
  copy->shortcutText = item.shortcutText;
  copy->statusText = item.statusText;
  for (int i = 0; i < item.GetItemCount(); ++i) {
    if (const RCPtr<LMenuItemDescriptor>& sub = item.GetItem(i))
      copy->InsertItem(copy->GetItemCount(), Copy(*sub));
  }
  return copy;
}

RCPtr<LMenuDescriptor> LMenuDescriptor::CopyItems(const LMenuDescriptor& source) {
  RCPtr<LMenuDescriptor> menu = Create();
  for (int i = 0; i < source.GetItemCount(); ++i) {
    if (const RCPtr<LMenuItemDescriptor>& item = source.GetItem(i))
      menu->InsertItem(menu->GetItemCount(), LMenuItemDescriptor::Copy(*item));
  }
  return menu;
}

namespace {

using EntryList = std::vector<LMenuDescriptor::PathEntry>;  // (name, value)

struct MenuBuilder {
  std::map<WString, EntryList> groups;
  std::set<WString> building;  // groups whose menus are being built

  void Build(LMenuDescriptor& target, const EntryList& list) {
    for (const auto& [name, value] : list) {
      const int32_t bar = value.Find(WString(u"|"));
      const WString label = bar < 0 ? value : value.Left(bar);
      const WString status = bar < 0 ? WString() : value.Mid(bar + 1);
      if (name.GetLength() > 0 && name.GetString()[name.GetLength() - 1] == u'.') {
        const WString group = name.TrimRightChars(WString(u"."));
        auto found = groups.find(group);
        // A group cannot open itself, directly or through others.
        if (found == groups.end() || building.count(group) > 0) continue;
        RCPtr<LMenuItemDescriptor> item(new LMenuItemDescriptor(label, WString(), true, false, false));
        if (!status.IsEmpty()) item->statusText = status;
        target.InsertItem(target.GetItemCount(), item);
        building.insert(group);
        Build(*item, found->second);
        building.erase(group);
      } else if (name == u"-") {
        target.InsertSeparator(target.GetItemCount());
      } else {
        RCPtr<LMenuItemDescriptor> item(new LMenuItemDescriptor(label, name, true, false, false));
        item->statusText = status;
        target.InsertItem(target.GetItemCount(), item);
      }
    }
  }
};

bool StartsWithDigit(const WString& s) {
  return s.GetLength() > 0 && s.GetString()[0] >= u'0' && s.GetString()[0] <= u'9';
}

}  // namespace

RCPtr<LMenuDescriptor> LMenuDescriptor::BuildFromPaths(const std::vector<PathEntry>& entries) {
  MenuBuilder builder;
  EntryList top;
  for (const auto& [key, value] : entries) {
    const StringArrayT<wchar, char> pieces = key.Split(WString(u"."));
    const int32_t count = pieces.GetCount();
    if (count < 2) continue;
    const WString& first = *pieces.GetAtConstPtr(0);
    const bool grouped = !StartsWithDigit(first);
    int32_t index = -1;
    if (!first.IsEmpty()) index = StringToInt(grouped ? *pieces.GetAtConstPtr(1) : first);
    const int32_t namePiece = grouped ? 2 : 1;
    WString name = namePiece < count ? *pieces.GetAtConstPtr(namePiece) : WString();
    if (key.GetLength() > 0 && key.GetString()[key.GetLength() - 1] == u'.') name.Append(WString(u"."));
    EntryList& list = grouped && !first.IsEmpty() ? builder.groups[first] : top;
    if (index >= 0 && index == static_cast<int32_t>(list.size())) list.emplace_back(name, value);
  }
  RCPtr<LMenuDescriptor> menu = Create();
  builder.Build(*menu, top);
  return menu;
}

}  // namespace ZQ
