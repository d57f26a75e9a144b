// Handler tables: what an owner does with the notifications it receives.
//
// ZQ::LNotificationHandler<T> maps (source distributor, name id), the
// ZQ::Receivable key, to a member function of its owner T (a
// LNotificationClient). AddHandler registers the owner with the source and
// adds the entry; InsertHandler adds an entry without a source, which
// answers notifications delivered straight to the owner (any source that has
// no entry of its own). The table never keeps its owner alive; owners
// implement Receive as a call of their table's Dispatch.
//
// ZQ::CAutoNotificationDisabler<T> takes one entry out of a table, with its
// registration, for the length of a scope and puts both back at its end.
#pragma once

#include <exception>
#include <map>

#include "Notification/Notification.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "ObjectBase/Exception.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"

namespace ZQ {

class Receivable {
 public:
  Receivable(const void* source, NotificationID nameId) : source(source), nameId(nameId) {}
  virtual ~Receivable() = default;
  Receivable(const Receivable&) = default;
  Receivable& operator=(const Receivable&) = default;

  // By source address, then by id address.
  bool operator<(const Receivable& other) const {
    if (source != other.source) return std::less<const void*>()(source, other.source);
    return std::less<const void*>()(nameId, other.nameId);
  }

  const void* source;
  NotificationID nameId;
};

template <class T>
class LNotificationHandler : public virtual LRefCountedObject {
 public:
  using Member = int (T::*)(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification);

  // A table bound to owner.
  static RCPtr<LNotificationHandler> Create(T* owner) { return RCPtr<LNotificationHandler>(new LNotificationHandler(owner)); }

  // Registers the owner with source for name and adds the entry (an entry
  // that is there already stays; the flags are updated all the same).
  // E_INVALIDARG for a null source, E_FAIL when there is no owner or the
  // registration gives no id; else 0.
  ZQRESULT AddHandler(Member member, void* context, const RCPtr<LNotificationDistributor>& source, const wchar* name,
                      int flags = 0) {
    if (!source) return ZQ_E_INVALIDARG;
    if (!owner) return ZQ_E_FAIL;
    const NotificationID id = static_cast<LNotificationClient*>(owner)->Register(source, name, flags);
    if (!id) return ZQ_E_FAIL;
    entries.emplace(Receivable(source.Get(), id), Entry{member, context});
    return ZQ_S_OK;
  }
  ZQRESULT AddHandler(Member member, const RCPtr<LNotificationDistributor>& source, const wchar* name, int flags = 0) {
    return AddHandler(member, nullptr, source, name, flags);
  }

  // An entry without a source; registers nowhere. E_FAIL without an owner,
  // E_INVALIDARG for an empty name; else 0.
  ZQRESULT InsertHandler(Member member, void* context, const wchar* name) {
    if (!owner) return ZQ_E_FAIL;
    const NotificationID id = GetNotificationID(name);
    if (!id) return ZQ_E_INVALIDARG;
    entries.emplace(Receivable(nullptr, id), Entry{member, context});
    return ZQ_S_OK;
  }

  // Removes the entry (source may be null for an inserted one); true when
  // there was one. The owner's registration stays.
  bool RemoveHandler(const LNotificationDistributor* source, const wchar* name) {
    const NotificationID id = GetNotificationID(name);
    return id && entries.erase(Receivable(source, id)) > 0;
  }

  bool HasHandler(const LNotificationDistributor* source, const wchar* name) const {
    const NotificationID id = GetNotificationID(name);
    return id && entries.count(Receivable(source, id)) > 0;
  }

  // Calls the member of the entry for (sender, id), or else of the entry
  // without a source; its result, 0 when there is none.
  int Dispatch(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) {
    if (!notification || !owner) return 0;
    const NotificationID id = notification->GetNameID();
    auto entry = entries.find(Receivable(sender.Get(), id));
    if (entry == entries.end() && sender) entry = entries.find(Receivable(nullptr, id));
    if (entry == entries.end() || !entry->second.member) return 0;
    // The owner may remove the entry while it runs.
    const Member member = entry->second.member;
    RCPtr<LNotificationHandler> keep(this);
    return (owner->*member)(sender, notification);
  }

  // The entry's member and context and the registration's flags (0 for an
  // entry without a source); E_FAIL when there is no entry.
  ZQRESULT GetHandlerInfo(const LNotificationDistributor* source, const wchar* name, Member* member, int* flags,
                          void** context = nullptr) const {
    const NotificationID id = GetNotificationID(name);
    if (!id) return ZQ_E_FAIL;
    auto entry = entries.find(Receivable(source, id));
    if (entry == entries.end()) return ZQ_E_FAIL;
    int registered = 0;
    if (source && owner) source->GetFlags(id, static_cast<const LNotificationClient*>(owner), &registered);
    if (member) *member = entry->second.member;
    if (flags) *flags = registered;
    if (context) *context = entry->second.context;
    return ZQ_S_OK;
  }

  T* GetOwner() const { return owner; }
  int GetCount() const { return static_cast<int>(entries.size()); }

 private:
  struct Entry {
    Member member;
    void* context;
  };

  explicit LNotificationHandler(T* owner) : owner(owner) {}

  T* owner;
  std::map<Receivable, Entry> entries;
};

template <class T>
class CAutoNotificationDisabler {
 public:
  using Handler = LNotificationHandler<T>;

  CAutoNotificationDisabler(const RCPtr<Handler>& handler, const RCPtr<LNotificationDistributor>& source,
                            const wchar* name)
      : handler(handler), source(source), nameId(GetNotificationID(name)), unwinding(std::uncaught_exceptions()) {
    ZQRESULT result = handler ? handler->GetHandlerInfo(source.Get(), nameId, &member, &flags, &context) : ZQ_E_FAIL;
    if (ZQ_FAILED(result)) ThrowFailedResult(result, ZQ_FUNCTION_NAME, kFile, 247);
    result = static_cast<LNotificationClient*>(handler->GetOwner())->Unregister(source.Get(), nameId);
    if (ZQ_SUCCEEDED(result) && !handler->RemoveHandler(source.Get(), nameId)) result = ZQ_E_FAIL;
    if (ZQ_FAILED(result)) ThrowFailedResult(result, ZQ_FUNCTION_NAME, kFile, 248);
  }

  // Puts the entry and the registration back. A failure throws, except
  // while another exception unwinds the scope (that would end the program).
  ~CAutoNotificationDisabler() noexcept(false) {
    const ZQRESULT result = handler->AddHandler(member, context, source, nameId, flags);
    handler = nullptr;
    source = nullptr;
    if (ZQ_FAILED(result) && std::uncaught_exceptions() <= unwinding)
      ThrowFailedResult(result, "ZQ::CAutoNotificationDisabler::~CAutoNotificationDisabler", kFile, 253);
  }

  CAutoNotificationDisabler(const CAutoNotificationDisabler&) = delete;
  CAutoNotificationDisabler& operator=(const CAutoNotificationDisabler&) = delete;

 private:
  static constexpr const char* kFile = "Notification\\NotificationHandler.h";

  RCPtr<Handler> handler;
  RCPtr<LNotificationDistributor> source;
  NotificationID nameId;
  int flags = 0;
  typename Handler::Member member = nullptr;
  void* context = nullptr;
  int unwinding;
};

}  // namespace ZQ
