// An in-process server for the COM tests: one class whose objects add
// numbers, with a class factory and the server's entry points.
#include <atomic>

#include "objbase.h"
#include "TestComServer.h"

namespace {

// Hands out adder objects through a class factory, both built on one reference-counting template.
// DllGetClassObject makes a factory for the one known class, and the factory makes an adder. This
// counter covers living adders, not factories, and KrTestComServerObjects reports it so a test can
// see leaks.
std::atomic<long> gObjects{0};

// IUnknown for an object with one interface I (besides IUnknown itself).
template <class I>
class Unknown : public I {
 public:
  virtual ~Unknown() = default;
  Unknown(const IID& iid) : iid_(iid) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != iid_) return E_NOINTERFACE;
    *ppv = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is copied first, because after the delete refs_ no longer exists.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  const IID& iid_;
  std::atomic<ULONG> refs_{0};
};

class Adder : public Unknown<IKrTestAdder> {
 public:
  Adder() : Unknown(IID_IKrTestAdder) { ++gObjects; }
  ~Adder() override { --gObjects; }
  STDMETHODIMP_(int) Add(int a, int b) override { return a + b; }
};

class Factory : public Unknown<IClassFactory> {
 public:
  Factory() : Unknown(IID_IClassFactory) {}
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Adder* adder = new Adder();
    // Objects start at 0 references. This holds one during the query: success goes 1, 2, then 1
    // for the caller; a refused interface goes 1, then 0, and the Release below deletes the adder.
    adder->AddRef();
    HRESULT hr = adder->QueryInterface(riid, ppv);
    adder->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_KrTestAdder) return CLASS_E_CLASSNOTAVAILABLE;
  Factory* factory = new Factory();
  factory->AddRef();
  HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

STDAPI_(long) KrTestComServerObjects() { return gObjects; }
