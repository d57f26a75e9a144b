// A counted test object that keeps a tally of the objects alive and of the
// copies made of it, for the pointer container tests.
#pragma once

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"

namespace ZQTest {

struct Tally {
  int alive = 0;
  int copies = 0;
};

class Item : public virtual ZQ::LRefCountedObject {
 public:
  Item(Tally& tally, int value) : tally(tally), value(value) { ++tally.alive; }
  ~Item() override { --tally.alive; }

  ZQ::RCPtr<ZQ::LRefCountedObject> CreateCopy() const override {
    ++tally.copies;
    return ZQ::RCPtr<ZQ::LRefCountedObject>(new Item(tally, value));
  }

  // A new item held by the returned pointer; unshareable when asked.
  static ZQ::RCPtr<Item> Make(Tally& tally, int value, bool unshareable = false) {
    ZQ::RCPtr<Item> item(new Item(tally, value));
    if (unshareable) item->SetUnshareable(true);
    return item;
  }

  Tally& tally;
  int value;
};

}  // namespace ZQTest
