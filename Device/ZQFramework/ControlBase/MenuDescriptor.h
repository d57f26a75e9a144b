// ZQ::LMenuDescriptor: a menu as data, an ordered list of items, each item
// itself a menu (its submenu) with a counted reference back to the menu that
// holds it. That reference is an internal reference of the holder, so a
// menu that only its own items still hold drops its items on its last
// outside release and the whole tree is freed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/TaggableObject.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

class LMenuItemDescriptor;

class LMenuDescriptor : public virtual LTaggableObject {
 public:
  static RCPtr<LMenuDescriptor> Create() { return RCPtr<LMenuDescriptor>(new LMenuDescriptor()); }
  ~LMenuDescriptor() override;

  // Key and value of one menu path entry.
  using PathEntry = std::pair<WString, WString>;

  // The array's result; the item's parent becomes this menu on success.
  int InsertItem(int position, const RCPtr<LMenuItemDescriptor>& item);
  // A new item (enabled, checked as given, no separator) at the position.
  int AddItem(int position, const WString& label, const WString& command, bool enabled, bool checked);
  int InsertSeparator(int position);
  // Clears the outputs; E_INVALIDARG for an index not below the count, else
  // the item's flags and label, 0.
  ZQRESULT GetItemInfo(int index, bool& enabled, bool& checked, WString& label) const;
  // Last item first: each lets go of this menu and leaves the list; then
  // this menu lets go of its parent. 0.
  ZQRESULT ReleaseItems();
  // A new parentless menu holding a deep copy of each of source's items.
  static RCPtr<LMenuDescriptor> CopyItems(const LMenuDescriptor& source);
  // The menu tree of flat entries: "index.name" at the top, "group.index.name"
  // in the submenu group, a name ending in "." opening the submenu of that
  // name, "-" a separator; each level takes its entries with the indices 0,
  // 1, 2, ... in the order given (any other is dropped). A value's text
  // after its first "|" is the item's status text. A group already being
  // built is not opened again (that entry is dropped).
  static RCPtr<LMenuDescriptor> BuildFromPaths(const std::vector<PathEntry>& entries);
  // Replaces the parent reference (moving the internal count along).
  void SetParent(LMenuDescriptor* newParent);
  // Releases the items.
  ZQRESULT OnLastReference() override;

  int GetItemCount() const { return items.GetCount(); }
  const RCPtr<LMenuItemDescriptor>& GetItem(int index) const { return *items.GetAtConstPtr(index); }
  LMenuDescriptor* GetParent() const { return parent; }
  bool HasItems() const { return items.GetCount() > 0; }

 protected:
  LMenuDescriptor() = default;

  RCPtrArray<LMenuItemDescriptor, 1, 0> items;
  LMenuDescriptor* parent = nullptr;  // counted, an internal reference of it
};

class LMenuItemDescriptor : public LMenuDescriptor {
 public:
  LMenuItemDescriptor(const WString& label, const WString& command, bool enabled, bool checked, bool separator)
      : label(label), command(command), enabled(enabled), checked(checked), separator(separator) {}

  WString ToString() const override { return label; }
  // A deep copy (texts, flags and the whole submenu) without a parent.
  static RCPtr<LMenuItemDescriptor> Copy(const LMenuItemDescriptor& item);

  WString label;
  WString shortcutText;
  WString statusText;
  WString command;
  bool enabled;
  bool checked;
  bool separator;
};

}  // namespace ZQ
