#include "DirectClientRecord.h"

#include <new>

DirectClientRecord* DirectClientRecord::Create(ClientOwner* owner) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DirectClientRecord), kTagGeneral);
  if (!memory) return nullptr;
  auto* record = new (memory) DirectClientRecord;
  KeInitializeSpinLock(&record->lock);
  record->owner = owner;
  return record;
}

void DirectClientRecord::Destroy(DirectClientRecord* record) {
  if (!record) return;
  record->generation = kNoGeneration;
  record->position = -1;
  record->signature = 0;
  record->~DirectClientRecord();
  ExFreePoolWithTag(record, kTagGeneral);
}
