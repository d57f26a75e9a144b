// The binding to the client library: loading by path, resolving by name,
// passing calls through, and what it does without a library or a function.
#include "DeviceControlClientInterface.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "DeviceDoor.h"
#include "FakeClientLibrary.h"
#include "ObjectBase/ParamValues.h"
#include "kr_win32.h"

namespace {

using ZQ::DeviceControlClientInterface;

// A module's platform name as a program gives it: "\...\Name.dll".
std::string DllName(const std::string& hostFile) {
  std::string path = KrWin32::PlatformPath(hostFile);
  const size_t dot = path.rfind(".so");
  return path.substr(0, dot) + ".dll";
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool IsLoaded(const char* hostFile) {
  void* h = dlopen(hostFile, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Installs the sink in the fake the binding has loaded.
void InstallSink(const char* hostFile, FakeClientSink* sink) {
  void* h = dlopen(hostFile, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto set = reinterpret_cast<FakeClient_SetSinkFn>(dlsym(h, "FakeClient_SetSink"));
  ASSERT_NE(set, nullptr);
  set(sink);
  dlclose(h);
}

// The arguments every call below passes.
struct Args {
  ZQ::Variant id{"device"};
  ZQ::Variant query[2];
  ZQ::Variant list;
  ZQ::Variant value{int32_t{7}};
  ZQ::ParamDescriptor descriptor{-240};
  ZQ::ParamDescriptors descriptors;
  ZQ::ParamRanges ranges;
  ZQ::ParamValues packet;
  uint8_t record[256] = {};
  int a = 0, b = 0;
  static void Callback(void*, const ZQ::Variant*, const ZQ::Variant*) {}
};

struct Operation {
  const char* function;  // the library function it calls
  std::function<int32_t(DeviceControlClientInterface&, Args&)> call;
  std::function<std::vector<const void*>(Args&)> pointers;
  std::vector<int64_t> numbers;
};

// Every operation that calls one library function with its arguments as given.
std::vector<Operation> Operations() {
  using B = DeviceControlClientInterface;
  return {
      {"DCX_FindDevices",
       [](B& c, Args& x) { return c.FindDevices(x.query, 2, &x.list); },
       [](Args& x) {
         return std::vector<const void*>{x.query, &x.list};
       },
       {2}},
      {"DCX_FindRemoteDevices",
       [](B& c, Args& x) { return c.FindRemoteDevices(x.query, 2, &x.list, 1); },
       [](Args& x) {
         return std::vector<const void*>{x.query, &x.list};
       },
       {2, 1}},
      {"DCX_ConnectDevice",
       [](B& c, Args& x) { return c.ConnectDevice(&x.id, &Args::Callback, &x.a); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, reinterpret_cast<const void*>(&Args::Callback), &x.a};
       },
       {}},
      {"DCX_RequestParamRanges",
       [](B& c, Args& x) { return c.RequestParamRanges(&x.id, &x.ranges); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, &x.ranges};
       },
       {}},
      {"DCX_RequestParamValues",
       [](B& c, Args& x) { return c.RequestParamValues(&x.id, &x.descriptors); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, &x.descriptors};
       },
       {}},
      {"DCX_GetParamRanges",
       [](B& c, Args& x) { return c.GetParamRanges(&x.id, &x.a, &x.b); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, &x.a, &x.b};
       },
       {}},
      {"DCX_GetParamValues",
       [](B& c, Args& x) { return c.GetParamValues(&x.id, &x.a, &x.b); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, &x.a, &x.b};
       },
       {}},
      {"DCX_GetParamValue",
       [](B& c, Args& x) { return c.GetParamValue(&x.id, &x.descriptor, &x.value); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, &x.descriptor, &x.value};
       },
       {}},
      {"DCX_SetParamValue",
       [](B& c, Args& x) { return c.SetParamValue(&x.id, &x.descriptor, &x.value); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, &x.descriptor, &x.value};
       },
       {}},
      {"DCX_SetParamValues",
       [](B& c, Args& x) { return c.SetParamValues(&x.id, &x.packet); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, &x.packet};
       },
       {}},
      {"DCX_DisconnectDevice",
       [](B& c, Args& x) { return c.DisconnectDevice(&x.id); },
       [](Args& x) { return std::vector<const void*>{&x.id}; },
       {}},
      {"DCX_GetDeviceInfo",
       [](B& c, Args& x) { return c.GetDeviceInfo(&x.id, x.record); },
       [](Args& x) {
         return std::vector<const void*>{&x.id, x.record};
       },
       {}},
  };
}

TEST(DeviceControlClientInterface, WithoutTheLibraryEveryOperationAnswersMinusOne) {
  for (const std::u16string& path : {Wide(DllName(FAKE_CLIENT_FULL) + ".missing.dll"), std::u16string()}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    if (path.empty()) KrWin32::SetModuleAbsent("Ferrant.dll", true);  // none beside the program either
    auto client = std::make_unique<DeviceControlClientInterface>(path.empty() ? nullptr : path.c_str());
    KrWin32::SetModuleAbsent("Ferrant.dll", false);
    EXPECT_FALSE(client->IsLoaded());
    Args x;
    for (const Operation& op : Operations()) EXPECT_EQ(op.call(*client, x), -1) << op.function;
    EXPECT_EQ(client->RequestParamValue(&x.id, &x.descriptor), -1);
    EXPECT_FALSE(client->IsDeviceConnected(&x.id));
    // Nothing was listed.
    EXPECT_TRUE(x.list.IsEmpty());
  }
}

TEST(DeviceControlClientInterface, PassesArgumentsAndResultsThroughUnchanged) {
  const std::u16string path = Wide(DllName(FAKE_CLIENT_FULL));
  DeviceControlClientInterface client(path.c_str());
  ASSERT_TRUE(client.IsLoaded());
  FakeClientSink sink;
  InstallSink(FAKE_CLIENT_FULL, &sink);
  Args x;
  for (int32_t result : {0, 5, -7}) {
    sink.result = result;
    for (const Operation& op : Operations()) {
      sink.calls.clear();
      EXPECT_EQ(op.call(client, x), result) << op.function;
      ASSERT_EQ(sink.calls.size(), 1u) << op.function;
      EXPECT_EQ(sink.calls[0].function, op.function);
      EXPECT_EQ(sink.calls[0].pointers, op.pointers(x)) << op.function;
      EXPECT_EQ(sink.calls[0].numbers, op.numbers) << op.function;
    }
  }
  InstallSink(FAKE_CLIENT_FULL, nullptr);
}

TEST(DeviceControlClientInterface, DeviceIsConnectedOnlyForALibraryResultOfZero) {
  const std::u16string path = Wide(DllName(FAKE_CLIENT_FULL));
  DeviceControlClientInterface client(path.c_str());
  FakeClientSink sink;
  InstallSink(FAKE_CLIENT_FULL, &sink);
  ZQ::Variant id("device");
  const struct {
    int32_t result;
    bool connected;
  } cases[] = {{0, true}, {1, false}, {-1, false}, {-2147483647 - 1, false}};
  for (const auto& c : cases) {
    sink.result = c.result;
    EXPECT_EQ(client.IsDeviceConnected(&id), c.connected) << c.result;
  }
  ASSERT_EQ(sink.calls.size(), 4u);
  EXPECT_EQ(sink.calls[0].pointers, std::vector<const void*>{&id});
  InstallSink(FAKE_CLIENT_FULL, nullptr);
}

TEST(DeviceControlClientInterface, RequestParamValueSendsOneDescriptorPacket) {
  const std::u16string path = Wide(DllName(FAKE_CLIENT_FULL));
  DeviceControlClientInterface client(path.c_str());
  FakeClientSink sink;
  sink.result = 3;
  InstallSink(FAKE_CLIENT_FULL, &sink);
  ZQ::Variant id("device");
  const ZQ::ParamDescriptor descriptor(-8, ZQ::Variant(int32_t{2}));
  EXPECT_EQ(client.RequestParamValue(&id, &descriptor), 3);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].function, "DCX_RequestParamValues");
  EXPECT_EQ(sink.calls[0].pointers[0], &id);

  ZQ::Variant blob;
  ASSERT_EQ(blob.Set(ZQ::Variant::kPacked, sink.packet.data(), static_cast<uint32_t>(sink.packet.size())),
            ZQ::Variant::kPacked);
  const ZQ::ParamDescriptors sent(blob);
  ASSERT_EQ(sent.GetCount(), 1);
  ZQ::ParamDescriptor got;
  ASSERT_EQ(sent.GetAt(0, got), 0);
  EXPECT_EQ(got, descriptor);
  // No descriptor: nothing is sent.
  EXPECT_EQ(client.RequestParamValue(&id, nullptr), -1);
  EXPECT_EQ(sink.calls.size(), 1u);
  InstallSink(FAKE_CLIENT_FULL, nullptr);
}

TEST(DeviceControlClientInterface, AMissingExportOnlyFailsItsOwnOperations) {
  const std::string path = DllName(FAKE_CLIENT_PARTIAL);
  DeviceControlClientInterface client(path.c_str());  // the 8-bit path
  ASSERT_TRUE(client.IsLoaded());
  FakeClientSink sink;
  sink.result = 4;
  InstallSink(FAKE_CLIENT_PARTIAL, &sink);
  Args x;
  for (const Operation& op : Operations()) {
    const std::string name = op.function;
    const bool present = name == "DCX_FindDevices" || name == "DCX_GetDeviceInfo";
    EXPECT_EQ(op.call(client, x), present ? 4 : -1) << name;
  }
  EXPECT_EQ(client.RequestParamValue(&x.id, &x.descriptor), -1);
  sink.result = 0;
  EXPECT_TRUE(client.IsDeviceConnected(&x.id));
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[0].function, "DCX_FindDevices");
  EXPECT_EQ(sink.calls[1].function, "DCX_GetDeviceInfo");
  EXPECT_EQ(sink.calls[2].function, "DCX_IsDeviceConnected");
  InstallSink(FAKE_CLIENT_PARTIAL, nullptr);
}

TEST(DeviceControlClientInterface, DestructionReleasesAllOnceThenUnloads) {
  FakeClientSink sink;
  {
    const std::u16string path = Wide(DllName(FAKE_CLIENT_FULL));
    DeviceControlClientInterface client(path.c_str());
    ASSERT_TRUE(IsLoaded(FAKE_CLIENT_FULL));
    InstallSink(FAKE_CLIENT_FULL, &sink);
  }
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].function, "DCX_ReleaseAll");
  EXPECT_FALSE(IsLoaded(FAKE_CLIENT_FULL));

  // Without DCX_ReleaseAll the library is only unloaded.
  FakeClientSink partialSink;
  {
    DeviceControlClientInterface client(DllName(FAKE_CLIENT_PARTIAL).c_str());
    ASSERT_TRUE(IsLoaded(FAKE_CLIENT_PARTIAL));
    InstallSink(FAKE_CLIENT_PARTIAL, &partialSink);
  }
  EXPECT_TRUE(partialSink.calls.empty());
  EXPECT_FALSE(IsLoaded(FAKE_CLIENT_PARTIAL));
}

TEST(DeviceControlClientInterface, WithoutAPathTheLibraryBesideTheProgramIsLoaded) {
  Sim::DeviceDoor::Instance().Clear();
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    std::unique_ptr<DeviceControlClientInterface> client;
    if (form == 0) client = std::make_unique<DeviceControlClientInterface>();
    if (form == 1) client = std::make_unique<DeviceControlClientInterface>(static_cast<const char*>(nullptr));
    if (form == 2)
      client = std::make_unique<DeviceControlClientInterface>(static_cast<const WCHAR*>(nullptr));
    ASSERT_TRUE(client->IsLoaded());
    EXPECT_TRUE(IsLoaded(FERRANT_MODULE));
    // The machine has no devices: an empty list.
    ZQ::Variant list;
    EXPECT_EQ(client->FindDevices(nullptr, 0, &list), 0);
    EXPECT_EQ(list.GetType(), ZQ::Variant::kPacked);
    EXPECT_EQ(list.GetPackedItemCount(), 0);
  }
}

}  // namespace
