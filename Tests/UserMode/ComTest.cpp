// COM's library calls: apartments, creation of a registered in-process
// server, GUID text.
#include <gtest/gtest.h>

#include <thread>

#include "SimRegistry.h"
#include "TestComServer.h"
#include "objbase.h"

namespace {

using Sim::Registry;
using Sim::RegView;

// Exercises object creation through CoCreateInstance against a simulated registry, and the
// conversions between GUIDs and their text. The helpers register modules, some of them next to the
// test program. The fixture clears the registry, registers the adder server and opens an apartment
// before a test body runs, then undoes both. Creation therefore goes from registry key to loaded
// module to class factory to object. The GUID text test uses neither the fixture nor the registry.
std::string ProgramFolder() {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, n);
  return s.substr(0, s.rfind('\\'));
}

// A GUID's text is 38 characters with its braces, so the buffer of 39 leaves room for the
// terminator, which the returned string drops. The characters are hex digits, dashes and braces,
// so narrowing them loses nothing.
std::string GuidString(const GUID& g) {
  WCHAR text[39];
  StringFromGUID2(g, text, 39);
  return std::string(text, text + 38);
}

// Registers a class's InprocServer32 module path under HKEY_CLASSES_ROOT.
void RegisterServer(const GUID& clsid, const std::string& module) {
  std::string key = std::string(Sim::kClassesRoot) + "\\CLSID\\" + GuidString(clsid) + "\\InprocServer32";
  Registry& reg = Registry::Instance();
  reg.CreateKey(key);
  reg.SetString(key, RegView::Native, "", module);
  reg.SetString(key, RegView::Native, "ThreadingModel", "Both");
}

// A missing module, a module without DllGetClassObject, no registration.
KR_DEFINE_GUID(kMissingModule, 0x6b1e2c3d, 0x4f50, 0x4a61, 0x9b, 0x72, 0x8c, 0x93, 0xd4, 0xe5, 0xf6, 0xa0);
KR_DEFINE_GUID(kNotAServer, 0x6b1e2c3d, 0x4f50, 0x4a61, 0x9b, 0x72, 0x8c, 0x93, 0xd4, 0xe5, 0xf6, 0xa1);
KR_DEFINE_GUID(kUnregistered, 0x6b1e2c3d, 0x4f50, 0x4a61, 0x9b, 0x72, 0x8c, 0x93, 0xd4, 0xe5, 0xf6, 0xa2);
KR_DEFINE_GUID(kAsio, 0xf4032bc1, 0x5036, 0x4556, 0xa3, 0x05, 0x70, 0x22, 0xad, 0x85, 0xa2, 0x0f);

// An outer object for the aggregation case; the refusing factory never
// calls it.
struct Outer : IUnknown {
  // The object lives on the test's stack, so the counts are fixed at 1 and Release must not delete
  // it.
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

class Com : public ::testing::Test {
 protected:
  void SetUp() override {
    Registry::Instance().Clear();
    RegisterServer(CLSID_KrTestAdder, ProgramFolder() + "\\KrTestComServer.dll");
    // S_OK, not S_FALSE, means this thread had no apartment yet, so an unbalanced CoInitialize in
    // an earlier test would show up here.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    Registry::Instance().Clear();
  }
};

TEST_F(Com, CreatesARegisteredInProcessObject) {
  IKrTestAdder* adder = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KrTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IKrTestAdder,
                             reinterpret_cast<void**>(&adder)),
            S_OK);
  ASSERT_NE(adder, nullptr);
  EXPECT_EQ(adder->Add(2, 3), 5);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(adder->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // GetModuleHandleA finds a module that is already loaded and does not load one, so a null here
  // means creation never loaded the server from this path.
  HMODULE server = GetModuleHandleA((ProgramFolder() + "\\KrTestComServer.dll").c_str());
  ASSERT_NE(server, nullptr);  // loaded by CoCreateInstance
  auto objects = reinterpret_cast<long (*)()>(GetProcAddress(server, "KrTestComServerObjects"));
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(objects(), 1);
  // Two pointers hold the one object. The count goes from 2 to 1 here and to 0 on the next line,
  // where the object deletes itself.
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(adder->Release(), 0u);
  EXPECT_EQ(objects(), 0);  // the factory released its object too
  // A second object comes from the module already loaded.
  ASSERT_EQ(CoCreateInstance(CLSID_KrTestAdder, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
            S_OK);
  EXPECT_EQ(unknown->Release(), 0u);
}

TEST_F(Com, CreationFailuresTable) {
  RegisterServer(kMissingModule, "C:\\Nowhere\\Gone.dll");
  RegisterServer(kNotAServer, ProgramFolder() + "\\KrTestModule.dll");
  Outer outer;
  struct Case {
    const char* what;
    const GUID& clsid;
    IUnknown* outer;
    DWORD context;
    const GUID& iid;
    HRESULT result;
  } cases[] = {
      {"unregistered", kUnregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"module missing", kMissingModule, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_DLLNOTFOUND},
      {"not a server", kNotAServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_ERRORINDLL},
      {"out of process only", CLSID_KrTestAdder, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"interface not offered", CLSID_KrTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, E_NOINTERFACE},
      {"aggregation refused", CLSID_KrTestAdder, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    // Starting from a non-null value proves that a failed creation clears the caller's pointer
    // rather than leaving it alone.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object), c.result) << c.what;
    EXPECT_EQ(object, nullptr) << c.what;
  }
  EXPECT_EQ(CoCreateInstance(CLSID_KrTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(Com, ApartmentsPerThread) {
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);  // the fixture's thread already has one
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // Balances the S_FALSE call, which counts as an initialization; the call that failed with
  // RPC_E_CHANGED_MODE does not. The fixture's own apartment stays for TearDown to close.
  CoUninitialize();
  // A new thread starts without an apartment, whatever the fixture did on its own. The join keeps
  // the registration in place until the thread is done, since TearDown clears the registry.
  std::thread([] {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_KrTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_KrTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unknown)),
              S_OK);
    if (unknown) unknown->Release();
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_KrTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
  }).join();
}

TEST(ComGuidText, ParsesAndWrites) {
  struct Case {
    const char16_t* text;
    HRESULT result;
  } cases[] = {
      {u"{f4032bc1-5036-4556-a305-7022ad85a20f}", S_OK},
      {u"{F4032BC1-5036-4556-A305-7022AD85A20F}", S_OK},
      {u"f4032bc1-5036-4556-a305-7022ad85a20f", CO_E_CLASSSTRING},
      {u"{f4032bc1-5036-4556-a305-7022ad85a20}", CO_E_CLASSSTRING},
      {u"{f4032bc1-5036-4556-a305-7022ad85a20f}x", CO_E_CLASSSTRING},
      {u"{f4032bc1+5036-4556-a305-7022ad85a20f}", CO_E_CLASSSTRING},
      {u"{g4032bc1-5036-4556-a305-7022ad85a20f}", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(clsid, kAsio);
    }
  }
  // A non-null start value shows that null text is accepted and writes CLSID_NULL.
  CLSID clsid = kAsio;
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_NULL);
  EXPECT_EQ(CLSIDFromString(u"{f4032bc1-5036-4556-a305-7022ad85a20f}", nullptr), E_INVALIDARG);

  WCHAR text[40];
  // A buffer of 38 would hold the text but not its terminator, so the result is 0; with 39 the
  // count returned includes the terminator.
  EXPECT_EQ(StringFromGUID2(kAsio, text, 38), 0);
  ASSERT_EQ(StringFromGUID2(kAsio, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{F4032BC1-5036-4556-A305-7022AD85A20F}");
  IID back;
  EXPECT_EQ(IIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, kAsio);
  // Malformed text gives E_INVALIDARG here, where CLSIDFromString gives CO_E_CLASSSTRING.
  EXPECT_EQ(IIDFromString(u"nonsense", &back), E_INVALIDARG);
}

}  // namespace
