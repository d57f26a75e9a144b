// The in-process server: exports, class table, class factory and the inner
// unknown of the driver object.
#include <new>

#include "AsioMultiDevice.h"
#include "ComObjectBase.h"

// {F4032BC1-5036-4556-A305-7022AD85A20F}: the class and its ASIO interface.
KR_DEFINE_GUID(CLSID_Vantor, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);

namespace Vantor {

namespace {
LONG volatile g_objects = 0;
LONG volatile g_locks = 0;

ComObjectBase* CreateDriverObject(IUnknown* outer, HRESULT* result) {
  (void)result;
  return new (std::nothrow) AsioMultiDevice(outer);
}

const ClassEntry g_classes[] = {{&CLSID_Vantor, CreateDriverObject}};
}  // namespace

LONG LiveObjectCount() { return InterlockedCompareExchange(&g_objects, 0, 0); }
LONG ServerLockCount() { return InterlockedCompareExchange(&g_locks, 0, 0); }

ComObjectBase::ComObjectBase(IUnknown* outer) : outer_(outer ? outer : &inner_) { InterlockedIncrement(&g_objects); }

ComObjectBase::~ComObjectBase() { InterlockedDecrement(&g_objects); }

HRESULT ComObjectBase::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown)) {
    *ppv = &inner_;
    NonDelegatingAddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ComObjectBase::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

bool ComObjectBase::TryAddRef() {
  LONG count = InterlockedCompareExchange(&refCount_, 0, 0);
  while (count > 0) {
    LONG seen = InterlockedCompareExchange(&refCount_, count + 1, count);
    if (seen == count) return true;
    count = seen;
  }
  return false;
}

ULONG ComObjectBase::NonDelegatingRelease() {
  LONG left = InterlockedDecrement(&refCount_);
  if (left == 0) {
    // Far below zero while the object goes: an AddRef and Release pair
    // during destruction does nothing, and TryAddRef refuses.
    refCount_ = kDestroyingCount;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left);
}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

ULONG ClassFactory::Release() {
  LONG left = InterlockedDecrement(&refCount_);
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && !IsEqualGUID(riid, IID_IUnknown)) return E_NOINTERFACE;
  HRESULT result = S_OK;
  ComObjectBase* object = entry_->create(outer, &result);
  if (!object) return E_OUTOFMEMORY;
  if (FAILED(result)) {
    delete object;
    return result;
  }
  object->NonDelegatingAddRef();
  HRESULT hr = object->NonDelegatingQueryInterface(riid, ppv);
  object->NonDelegatingRelease();
  return hr;
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  if (lock)
    InterlockedIncrement(&g_locks);
  else
    InterlockedDecrement(&g_locks);
  return S_OK;
}

}  // namespace Vantor

using namespace Vantor;

#define VANTOR_EXPORT extern "C" __attribute__((visibility("default")))

VANTOR_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (const ClassEntry& entry : g_classes) {
    if (!IsEqualGUID(rclsid, *entry.clsid)) continue;
    auto* factory = new (std::nothrow) ClassFactory(&entry);
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    *ppv = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

VANTOR_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return (g_locks > 0 || g_objects > 0) ? S_FALSE : S_OK;
}

// Registering the class with COM and with the hosts' list of ASIO drivers
// is the installer's business: both answer S_OK and write nothing.
static HRESULT RegisterNothing() { return S_OK; }
VANTOR_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return RegisterNothing(); }
VANTOR_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return RegisterNothing(); }

// The module entry: nothing to do.
VANTOR_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
