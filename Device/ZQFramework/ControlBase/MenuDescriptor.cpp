#include "ControlBase/MenuDescriptor.h"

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

ZQRESULT LMenuDescriptor::OnLastReference() {
  // Each item lets go of this menu as it goes (its parent reference is
  // dropped first, so nothing of the item points back here).
  while (items.GetCount() > 0) {
    RCPtr<LMenuItemDescriptor> item;
    items.RemoveLast(item);
    if (item) item->SetParent(nullptr);
  }
  return ZQ_S_OK;
}

}  // namespace ZQ
