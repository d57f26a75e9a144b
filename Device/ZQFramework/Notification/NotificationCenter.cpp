#include "Notification/NotificationCenter.h"

namespace ZQ {

RCPtr<LNotificationCenter> LNotificationCenter::Create(const wchar* name) {
  RCPtr<LNotificationCenter> center(new LNotificationCenter(name));
  if (ZQ_SUCCEEDED(center->SetTarget(RCPtr<LNotificationDistributor>(center.Get())))) {
    center->AddInternalRefs(1);
    center->targetCounted = true;
  }
  return center;
}

LNotificationCenter::~LNotificationCenter() = default;

ZQRESULT LNotificationCenter::PostNotification(const wchar* name, const RCPtr<LRefCountedObject>& param) {
  return Post(LNotification::Create(name, param));
}

ZQRESULT LNotificationCenter::OnLastReference() {
  UnregisterAllClients();
  Reset();
  if (targetCounted) {
    targetCounted = false;
    AddInternalRefs(-1);
  }
  return LRefCountedObject::OnLastReference();
}

RCPtr<LNotificationCenterManager> LNotificationCenterManager::GetInstance() {
  static RCPtr<LNotificationCenterManager>* instance =
      new RCPtr<LNotificationCenterManager>(new LNotificationCenterManager());
  return *instance;
}

RCPtr<LNotificationCenter> LNotificationCenterManager::Find(const wchar* name) const {
  MutexLock lock(LNotificationQueue::GetQueueLock());
  for (int i = 0; i < centers.GetCount(); ++i) {
    const RCPtr<LNotificationCenter>& center = *centers.GetAtPtr(i);
    if (center->GetName() == name) return center;
  }
  return nullptr;
}

RCPtr<LNotificationCenter> LNotificationCenterManager::GetCenter(const wchar* name) {
  if (!name || !*name) return nullptr;
  RCPtr<LNotificationCenter> center = Find(name);
  if (center) return center;
  // Made outside the lock: making a center creates its idle notification.
  RCPtr<LNotificationCenter> made = LNotificationCenter::Create(name);
  {
    MutexLock lock(LNotificationQueue::GetQueueLock());
    for (int i = 0; i < centers.GetCount() && !center; ++i) {
      if ((*centers.GetAtPtr(i))->GetName() == name) center = *centers.GetAtPtr(i);
    }
    if (!center) {
      centers.Add(made);
      center = made;
    }
  }
  // A center made by another thread meanwhile wins; made goes here.
  return center;
}

RCPtr<LNotificationCenter> LNotificationCenterManager::GetAppCenter() {
  return GetInstance()->GetCenter(u"application");
}

bool LNotificationCenterManager::ProcessAll(bool sendIdle) {
  bool remaining = false;
  for (int i = GetCenterCount() - 1; i >= 0; --i) {
    RCPtr<LNotificationCenter> center;
    {
      MutexLock lock(LNotificationQueue::GetQueueLock());
      if (i < centers.GetCount()) center = *centers.GetAtPtr(i);
    }
    if (center && center->Process(sendIdle)) remaining = true;
  }
  return remaining;
}

int LNotificationCenterManager::GetCenterCount() const {
  MutexLock lock(LNotificationQueue::GetQueueLock());
  return centers.GetCount();
}

}  // namespace ZQ
