// The COM server's pieces: the inner (non-delegating) unknown every driver
// object embeds, the class factory, and the process-wide counts that
// DllCanUnloadNow reads (live objects and server locks, both interlocked).
#pragma once

#include "objbase.h"

namespace Vantor {

// The live-object and server-lock counts of the process.
LONG LiveObjectCount();
LONG ServerLockCount();

// The non-delegating unknown. Its outer pointer is the aggregating object's
// unknown, or this inner unknown itself when the object stands alone.
class ComObjectBase {
 public:
  explicit ComObjectBase(IUnknown* outer);
  virtual ~ComObjectBase();
  ComObjectBase(const ComObjectBase&) = delete;
  ComObjectBase& operator=(const ComObjectBase&) = delete;

  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv);
  ULONG NonDelegatingAddRef();
  ULONG NonDelegatingRelease();
  // A reference of the inner unknown, unless the object has no reference
  // left (it is being destroyed); true when taken.
  bool TryAddRef();

  IUnknown* GetOuter() const { return outer_; }
  IUnknown* GetInner() { return &inner_; }

 private:
  // The inner unknown's face: a COM interface whose three slots reach the
  // non-delegating operations.
  struct Inner : IUnknown {
    ComObjectBase* owner;
    explicit Inner(ComObjectBase* o) : owner(o) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override { return owner->NonDelegatingQueryInterface(riid, ppv); }
    STDMETHOD_(ULONG, AddRef)() override { return owner->NonDelegatingAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return owner->NonDelegatingRelease(); }
  };

  Inner inner_{this};
  IUnknown* outer_;
  static constexpr LONG kDestroyingCount = -0x40000000;
  LONG volatile refCount_ = 0;
};

// One entry of the class table: the class and its creation function, which
// returns the new object's base (null when it cannot be allocated) and may
// leave a failure code in *result.
struct ClassEntry {
  const CLSID* clsid;
  ComObjectBase* (*create)(IUnknown* outer, HRESULT* result);
};

class ClassFactory : public IClassFactory {
 public:
  explicit ClassFactory(const ClassEntry* entry) : entry_(entry) {}
  virtual ~ClassFactory() = default;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override;
  STDMETHOD(LockServer)(BOOL lock) override;

 private:
  LONG volatile refCount_ = 0;
  const ClassEntry* entry_;
};

}  // namespace Vantor
