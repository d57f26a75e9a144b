// ZQ::LMenuDescriptor: a menu as data, an ordered list of items, each item
// itself a menu (its submenu) with a counted reference back to the menu that
// holds it. That reference is an internal reference of the holder, so a
// menu that only its own items still hold drops its items on its last
// outside release and the whole tree is freed.
#pragma once

#include <cstdint>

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

  // The array's result; the item's parent becomes this menu on success.
  int InsertItem(int position, const RCPtr<LMenuItemDescriptor>& item);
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

  WString label;
  WString shortcutText;
  WString statusText;
  WString command;
  bool enabled;
  bool checked;
  bool separator;
};

}  // namespace ZQ
