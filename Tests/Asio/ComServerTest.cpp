// The Vantor module as a host meets it: exports, the class factory, the
// counts that decide unloading, and a host's sequence through
// CoCreateInstance against two controllers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "AsioTestMachine.h"
#include "SimRegistry.h"
#include "iasiodrv.h"
#include "objbase.h"

namespace {

// Serves as class id and also as the interface id of IASIO, which has no id of its own in the ASIO
// convention.
KR_DEFINE_GUID(kVantorClass, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);
// Differs from the class above only in its first field, so a comparison that skipped that field
// would wrongly match.
KR_DEFINE_GUID(kOtherClass, 0x0BADF00D, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);

// The members are initialized in declaration order, so handle must stay first: the lookups below
// use it. The two registration exports borrow the DllCanUnloadNow pointer type because they share
// its signature, no arguments and an HRESULT result.
struct Module {
  HMODULE handle = LoadLibraryA("Vantor.dll");
  LPFNGETCLASSOBJECT getClassObject =
      reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(handle, "DllGetClassObject"));
  LPFNCANUNLOADNOW canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(handle, "DllCanUnloadNow"));
  LPFNCANUNLOADNOW registerServer = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(handle, "DllRegisterServer"));
  LPFNCANUNLOADNOW unregisterServer =
      reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(handle, "DllUnregisterServer"));
};

// Loaded on first use and not freed here, so the tests in this program share one module and its
// counts. A test that leaves an object or a lock behind would upset the canUnloadNow checks of a
// later one.
Module& Vantor() {
  static Module module;
  return module;
}

// An outer object for aggregation: counts what the inner one forwards.
struct Outer : IUnknown {
  // Starts at 1 for the test's own reference. The object lives on the stack, so Release only
  // counts and never deletes.
  ULONG refs = 1;
  STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
};

TEST(ComServer, ExportsAndClassFactory) {
  Module& m = Vantor();
  ASSERT_NE(m.handle, nullptr);
  ASSERT_TRUE(m.getClassObject && m.canUnloadNow && m.registerServer && m.unregisterServer);
  AsioTest::AsioTestMachine machine;  // no controllers

  void* p = reinterpret_cast<void*>(1);
  struct Case {
    const char* what;
    const GUID* clsid;
    const GUID* iid;
    HRESULT result;
  } cases[] = {
      {"unknown class", &kOtherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"other interface", &kVantorClass, &kVantorClass, E_NOINTERFACE},
      {"other interface, unknown class", &kOtherClass, &kOtherClass, E_NOINTERFACE},
      {"IUnknown", &kVantorClass, &IID_IUnknown, S_OK},
  };
  // The third case fails on both ids and expects E_NOINTERFACE, which pins the order: the
  // interface is judged before the class.
  for (const Case& c : cases) {
    HRESULT hr = m.getClassObject(*c.clsid, *c.iid, &p);
    EXPECT_EQ(hr, c.result) << c.what;
    if (hr == S_OK) static_cast<IUnknown*>(p)->Release();
  }

  IClassFactory* factory = nullptr;
  ASSERT_EQ(m.getClassObject(kVantorClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(factory->QueryInterface(kOtherClass, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // The factory arrives with one reference, the test's own, so AddRef gives 2 and Release goes
  // back to 1.
  EXPECT_EQ(factory->AddRef(), 2u);
  EXPECT_EQ(factory->Release(), 1u);

  // Aggregation: only IUnknown may be asked for with an outer object.
  Outer outer;
  // A non-null start lets the null check below show that the failed call cleared the pointer.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(&outer, kVantorClass, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // The factory is still referenced here, so this also pins that factory references alone do not
  // keep the module loaded; objects and server locks do.
  EXPECT_EQ(m.canUnloadNow(), S_OK);  // nothing was created
  EXPECT_EQ(factory->CreateInstance(nullptr, kVantorClass, nullptr), E_POINTER);
  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  IASIO* asio = nullptr;
  // The inner unknown keeps its own count, while the interface it hands out counts on the outer
  // object: outer.refs goes from 1 to 2 here and back to 1 on asio->Release(). That is why
  // inner->Release() further down still reaches 0.
  ASSERT_EQ(inner->QueryInterface(kVantorClass, reinterpret_cast<void**>(&asio)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the ASIO face's reference went to the outer object
  asio->Release();
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(m.canUnloadNow(), S_FALSE);  // an object is alive
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(m.canUnloadNow(), S_OK);

  // Standing alone: the inner unknown with a count of 1; an interface the
  // object lacks destroys it at once.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(inner->AddRef(), 2u);
  EXPECT_EQ(inner->Release(), 1u);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(m.canUnloadNow(), S_OK);

  // No object exists at this point, so the S_FALSE that follows comes from the lock alone.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(m.canUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(m.canUnloadNow(), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
}

// Both exports must report success yet leave the registry's saved text identical. The class
// entries the host tests need are therefore written by RegisterClass below.
TEST(ComServer, RegistrationWritesNothing) {
  Module& m = Vantor();
  Sim::Registry& reg = Sim::Registry::Instance();
  std::string before = reg.SaveText();
  EXPECT_EQ(m.registerServer(), S_OK);
  EXPECT_EQ(m.unregisterServer(), S_OK);
  EXPECT_EQ(reg.SaveText(), before);
}

// Four threads make 2000 balanced rounds each, 8000 pairs on either count. An update lost to a
// race would leave a remainder, which the two checks after the join would show. The test's own
// reference keeps the factory's count above zero while the threads run.
TEST(ComServer, FactoryCountsFromManyThreads) {
  Module& m = Vantor();
  IClassFactory* factory = nullptr;
  ASSERT_EQ(m.getClassObject(kVantorClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        factory->AddRef();
        factory->LockServer(TRUE);
        factory->LockServer(FALSE);
        factory->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.canUnloadNow(), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
}

// The registration the installer writes for the class.
void RegisterClass(const std::string& folder = AsioTest::AsioTestMachine::ProgramFolder()) {
  // The braces hold kVantorClass in text form; the two must stay equal, or CoCreateInstance looks
  // under a different key.
  std::string key = std::string(Sim::kClassesRoot) + "\\CLSID\\{F4032BC1-5036-4556-A305-7022AD85A20F}\\InprocServer32";
  Sim::Registry& reg = Sim::Registry::Instance();
  reg.CreateKey(key);
  reg.SetString(key, Sim::RegView::Native, "", folder + "\\Vantor.dll");
  // Both lets COM create the object directly in the caller's apartment, whichever kind it is, so
  // the tests get the driver's own pointer and not a proxy.
  reg.SetString(key, Sim::RegView::Native, "ThreadingModel", "Both");
}

// Indexed by selector and never reset, so an exact count holds only while a single test makes the
// driver ask. The range check in HostMessage keeps larger selectors out of the array.
ASIOLong g_messages[16];
ASIOLong HostMessage(ASIOLong selector, ASIOLong, void*, double*) {
  if (selector >= 0 && selector < 16) ++g_messages[selector];
  // Answering 1 here tells the driver that the host takes bufferSwitchTimeInfo; other selectors
  // get 0, meaning unsupported.
  return selector == kAsioSupportsTimeInfo ? 1 : 0;
}
void HostSwitch(ASIOLong, ASIOBool) {}
void HostRate(ASIOSampleRate) {}
ASIOTime* HostSwitchTimeInfo(ASIOTime* t, ASIOLong, ASIOBool) { return t; }

// Without the installer's values: no driver name, and the client library is
// found beside the driver's module (not beside the host program, which in
// a real host lives elsewhere).
TEST(HostSequence, WithoutRegistryValuesTheLibraryIsFoundBesideTheModule) {
  AsioTest::AsioTestMachine machine(false);
  machine.Add(2, 2);
  // The driver and the library installed in a folder of their own.
  std::string bin = KrWin32::MapPath(AsioTest::AsioTestMachine::ProgramFolder());
  // Paths come in two forms: std::filesystem needs the mapped one, while the registry and
  // LoadLibraryA get the platform form through PlatformPath.
  std::string folder = bin + "/installed-driver";
  std::filesystem::create_directories(folder);
  // On disk the modules end in .so, though they are loaded under .dll names. Overwriting lets the
  // test run again over the copies of an earlier run.
  for (const char* file : {"Vantor.so", "Ferrant.so"})
    std::filesystem::copy_file(bin + "/" + file, folder + "/" + file,
                               std::filesystem::copy_options::overwrite_existing);
  RegisterClass(KrWin32::PlatformPath(folder));
  ASSERT_EQ(CoInitialize(nullptr) >= 0, true);
  IASIO* asio = nullptr;
  ASSERT_EQ(CoCreateInstance(kVantorClass, nullptr, CLSCTX_INPROC_SERVER, kVantorClass,
                             reinterpret_cast<void**>(&asio)),
            S_OK);
  EXPECT_EQ(asio->init(nullptr), ASIOTrue);
  // (kept loaded, as AsioTestMachine keeps the other copy)
  EXPECT_NE(LoadLibraryA((KrWin32::PlatformPath(folder) + "\\Ferrant.dll").c_str()), nullptr);
  EXPECT_NE(GetModuleHandleA((KrWin32::PlatformPath(folder) + "\\Ferrant.dll").c_str()), nullptr);
  // Starts as a non-empty string, so the empty result shows that the driver wrote to it.
  char name[32] = "x";
  asio->getDriverName(name);
  EXPECT_STREQ(name, "");
  // The object must go before CoUninitialize, which may unload the module its code lives in.
  EXPECT_EQ(asio->Release(), 0u);
  CoUninitialize();
}

TEST(HostSequence, AgainstTwoControllers) {
  AsioTest::AsioTestMachine machine;
  machine.Add(4, 4);
  machine.Add(2, 6);
  RegisterClass();
  ASSERT_EQ(CoInitialize(nullptr) >= 0, true);
  IASIO* asio = nullptr;
  ASSERT_EQ(CoCreateInstance(kVantorClass, nullptr, CLSCTX_INPROC_SERVER, kVantorClass,
                             reinterpret_cast<void**>(&asio)),
            S_OK);
  ASSERT_EQ(asio->init(nullptr), ASIOTrue);
  char name[32];
  asio->getDriverName(name);
  EXPECT_STREQ(name, "KR4400 ASIO");
  ASIOLong inputs = 0, outputs = 0;
  ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
  // Channels add up over the controllers: 4 + 2 inputs and 4 + 6 outputs.
  EXPECT_EQ(inputs, 6);
  EXPECT_EQ(outputs, 10);
  ASIOLong minSize, maxSize, preferred, granularity;
  ASSERT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
  EXPECT_EQ(preferred, 512);
  EXPECT_EQ(asio->canSampleRate(44100), ASE_OK);
  EXPECT_EQ(asio->canSampleRate(22050), ASE_NoClock);
  EXPECT_EQ(asio->setSampleRate(44100), ASE_OK);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100.0);
  ASIOClockSource clocks[4];
  // Goes in as the room in clocks and comes back as the number of entries filled, here 4 and then
  // 1.
  ASIOLong count = 4;
  ASSERT_EQ(asio->getClockSources(clocks, &count), ASE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(clocks[0].name, "Internal");

  std::vector<ASIOBufferInfo> infos;
  // Channel numbers start at 0 for each direction and run on across the controllers, so the list
  // has inputs 0 to 5, then outputs 0 to 9. The driver fills in the empty buffer pointers.
  for (ASIOLong c = 0; c < inputs; ++c) infos.push_back({ASIOTrue, c, {}});
  for (ASIOLong c = 0; c < outputs; ++c) infos.push_back({ASIOFalse, c, {}});
  // A driver may call through this pointer as long as the buffers exist, so the local must outlive
  // disposeBuffers.
  ASIOCallbacks callbacks{HostSwitch, HostRate, HostMessage, HostSwitchTimeInfo};
  ASSERT_EQ(asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()), preferred, &callbacks), ASE_OK);
  EXPECT_EQ(g_messages[kAsioSupportsTimeInfo], 1);
  for (ASIOLong c = 0; c < outputs; ++c) {
    ASIOChannelInfo info{};
    info.channel = c;
    info.isInput = ASIOFalse;
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOTrue);
    // Names restart at 1 on each controller: channel 3 is "KR4400 Out 4", channel 4 is "KR4400 Out
    // 1" and channel 9 is "KR4400 Out 6".
    EXPECT_STREQ(info.name, ("KR4400 Out " + std::to_string(c < 4 ? c + 1 : c - 3)).c_str());
  }
  int32_t refused = -1;
  // ASIO has future report success as ASE_SUCCESS, not as the zero ASE_OK. Since refused starts at
  // -1, the 0 below must have been written by the call.
  EXPECT_EQ(asio->future(static_cast<ASIOLong>(0x44673031), &refused), ASE_SUCCESS);
  EXPECT_EQ(refused, 0);

  KrWin32::ClearWindows();
  // Stands in for an open control panel, which controlPanel has to find and show. The window list
  // is cleared before and after, so no stray window can be matched here or in a later test.
  HWND panel = KrWin32::AddWindow("{f4032bc1-5036-4556-a305-7022ad85a20f}_ControlPanel", "KR4400");
  EXPECT_EQ(asio->controlPanel(), ASE_OK);
  KrWin32::WindowRecord record;
  ASSERT_TRUE(KrWin32::GetWindowRecord(panel, &record));
  EXPECT_EQ(record.lastShowCommand, SW_SHOW);
  KrWin32::ClearWindows();

  EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
  // Disposing of the buffers leaves the object alive, so the module may unload only after the
  // Release below. That Release must also close the handles on both control filters.
  EXPECT_EQ(Vantor().canUnloadNow(), S_FALSE);
  EXPECT_EQ(asio->Release(), 0u);
  EXPECT_EQ(Vantor().canUnloadNow(), S_OK);
  EXPECT_EQ(machine.At(0).filter->handlesOpen, 0);
  EXPECT_EQ(machine.At(1).filter->handlesOpen, 0);
  // Leaving, the driver switched -241 and -240 off again.
  auto sets = machine.At(0).door->Sets();
  // An ASSERT, because calling back() on an empty vector is undefined.
  ASSERT_GE(sets.size(), 2u);
  EXPECT_EQ(sets.back().value, Sim::DoorValue::Bool(false));
  CoUninitialize();
}

}  // namespace
