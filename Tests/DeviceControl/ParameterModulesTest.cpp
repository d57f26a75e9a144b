// The parameter-module tree and the root module: the id layout, the
// defaults, the broken-invariant errors, and ids through the root in both
// directions.
#include <gtest/gtest.h>

#include <string>

#include "RootModule.h"
#include "ScriptedBinding.h"
#include "SimClock.h"

using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;

namespace {

std::string ThrownMessage(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

Variant Packed(std::initializer_list<Variant> items) {
  std::vector<Variant> v(items);
  Variant out;
  out.Pack(v.data(), static_cast<int32_t>(v.size()));
  return out;
}

std::string ModuleName(LParameterizedModule* m) {
  if (!m) return "none";
  if (dynamic_cast<LVersions*>(m)) return "LVersions";
  if (dynamic_cast<LDriverStandardProperties*>(m)) return "LDriverStandardProperties";
  if (dynamic_cast<LAudioStatus*>(m)) return "LAudioStatus";
  return "other";
}

// A root over a scripted library: what it reports through its value callback.
class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset();
    link = RCPtr<LDeviceCommunicationInterface>(new LDeviceCommunicationInterface());
    ASSERT_EQ(link->Open(), 0);
    cache = RCPtr<LParamCache>(new LParamCache(11));
  }
  void TearDown() override {
    root = nullptr;
    link = nullptr;
  }
  void MakeRoot(bool noDevice, int32_t first = 0) {
    root = LRootModule::Create(noDevice);
    ASSERT_EQ(root->Init(&Collect, this, cache, link, first), 0);
  }
  static void Collect(void* self, const std::vector<ZQ::ParamValue>& values) {
    auto* f = static_cast<RootFixture*>(self);
    for (const auto& v : values) f->reported.push_back(v);
    if (f->onReport) f->onReport();
  }
  std::vector<ZQ::ParamValue> TakeReported() {
    Sim::Clock::Instance().WaitIdle();
    std::vector<ZQ::ParamValue> out;
    out.swap(reported);
    return out;
  }
  // The 11 values as the cache holds them.
  std::vector<ZQ::ParamValue> CachedValues(int32_t first = 0) {
    std::vector<ZQ::ParamValue> out;
    for (int32_t i = 0; i < 11; ++i) {
      Variant v;
      root->GetParamValue(ParamDescriptor(first + i), v);
      out.emplace_back(first + i, v);
    }
    return out;
  }

  EngineTest::ScriptedLibrary library;
  RCPtr<LDeviceCommunicationInterface> link;
  RCPtr<LParamCache> cache;
  RCPtr<LRootModule> root;
  std::vector<ZQ::ParamValue> reported;
  std::function<void()> onReport;
};

}  // namespace

TEST_F(RootFixture, TheElevenIdsTheirModulesAndDefaults) {
  const Variant range = Packed({Variant(int32_t{64}), Variant(int32_t{4096}), Variant(int32_t{32})});
  const Variant rates = Packed({Variant(int32_t{0}), Variant(false), Variant(44100.0)});
  const Variant sources = Packed({Packed({Variant(int32_t{0}), Variant(int32_t{0x73706466})})});
  struct Row {
    int32_t offset;
    const char* module;
    Variant value;
  } rows[] = {
      {0, "LVersions", Variant()},
      {1, "LVersions", Variant()},
      {2, "LDriverStandardProperties", Variant(int32_t{256})},
      {3, "LDriverStandardProperties", range},
      {4, "LDriverStandardProperties", Variant(44100.0)},
      {5, "LDriverStandardProperties", rates},
      {6, "LDriverStandardProperties", Variant(int32_t{0})},
      {7, "LDriverStandardProperties", sources},
      {8, "LDriverStandardProperties", Variant(true)},
      {9, "LAudioStatus", Variant(false)},
      {10, "LAudioStatus", Variant(false)},
      {11, "none", Variant()},
      {-1, "none", Variant()},
  };
  for (int32_t first : {0, 100}) {
    MakeRoot(true, first);
    for (const Row& r : rows) {
      const int32_t id = first + r.offset;
      EXPECT_EQ(ModuleName(root->GetModule(id).Get()), r.module) << "id " << id;
      if (r.offset < 0 || r.offset > 10) continue;
      Variant cached;
      EXPECT_EQ(root->GetParamValue(ParamDescriptor(id), cached), 0);
      EXPECT_EQ(cached, r.value) << "id " << id;
    }
  }
  EXPECT_EQ(rates.GetPackedItemCount(), 3);
  Variant entry;
  EXPECT_EQ(sources.GetPackedItemCount(), 1);
  sources.GetPackedItem(0, entry);
  EXPECT_EQ(entry.GetPackedItemCount(), 2);
}

TEST_F(RootFixture, BrokenInvariantsThrowTheirMessages) {
  MakeRoot(true, 0);
  RCPtr<LDevice> device = root->GetDeviceModule();
  const std::string src = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\";
  struct Case {
    std::function<void()> fn;
    std::string message;
  } cases[] = {
      {[&] { device->GetAudioStatus()->SetFirstParamID(device.Get(), 8, 0); },
       "Logic Error : Invalid FirstParamID : LAudioStatus::SetFirstParamID : " + src +
           "AudioStatus : Line 72"},
      {[&] { device->GetVersions()->SetFirstParamID(device.Get(), 1, 0); },
       "Logic Error : Invalid FirstParamID : LVersions::SetFirstParamID : " + src + "Versions : Line 72"},
      {[&] { device->GetDriverStandardProperties()->SetFirstParamID(device.Get(), 3, 0); },
       "Logic Error : Invalid FirstParamID : LDriverStandardProperties::SetFirstParamID : " + src +
           "DriverStandardProperties : Line 72"},
      {[&] { device->SetFirstParamID(root.Get(), 4, 0); },
       "Logic Error : Invalid FirstParamID : LDevice::SetFirstParamID : " + src + "Device : Line 72"},
      {[&] {
         Variant v;
         device->GetAudioStatus()->GetParamValueLocal(v, ParamDescriptor(2));
       },
       "Logic Error : LAudioStatus::GetParamValueLocal : " + src + "AudioStatus : Line 96"},
      {[&] {
         Variant v;
         device->GetDriverStandardProperties()->GetParamValueLocal(v, ParamDescriptor(9));
       },
       "Logic Error : LDriverStandardProperties::GetParamValueLocal : " + src +
           "DriverStandardProperties : Line 121"},
      {[&] {
         Variant v;
         device->GetVersions()->GetParamValueLocal(v, ParamDescriptor(-1));
       },
       "Logic Error : LVersions::GetParamValueLocal : " + src + "Versions : Line 96"},
      {[&] {
         Variant v;
         device->GetAudioStatus()->GetParamValueDefault(v, 0);
       },
       "Logic Error : LAudioStatus::GetParamValueDefault : " + src + "AudioStatus : Line 224"},
      {[&] {
         Variant v;
         device->GetDriverStandardProperties()->GetParamValueDefault(v, 1);
       },
       "Logic Error : LDriverStandardProperties::GetParamValueDefault : " + src +
           "DriverStandardProperties : Line 320"},
      {[&] {
         Variant v;
         device->GetVersions()->GetParamValueDefault(v, 2);
       },
       "Logic Error : LVersions::GetParamValueDefault : " + src + "Versions : Line 224"},
      {[&] { root->SetParamValueLocal(ParamDescriptor(0), Variant(true), false); },
       "Logic Error : LParameterizedModule::SetParamValueLocal : "
       "devicecontrol\\generatedcode\\engine\\inc\\RootModuleInterface : Line 102"},
      {[&] {
         Variant v;
         device->GetParamValueLocal(v, ParamDescriptor(0));
       },
       "Logic Error : LParameterizedModule::GetParamValueLocal : "
       "devicecontrol\\generatedcode\\engine\\inc\\RootModuleInterface : Line 116"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage(c.fn), c.message);
    root->SetFirstParamID(nullptr, 0, 0);  // the ids as they were
  }
}

TEST_F(RootFixture, SpecialAndUnknownIdsOnALeaf) {
  MakeRoot(false, 0);
  RCPtr<LAudioStatus> leaf = root->GetDeviceModule()->GetAudioStatus();
  library.script.ClearCalls();
  // -200 from the user goes to the device first, then the (empty) table: 1.
  EXPECT_EQ(leaf->SetParamValueLocal(ParamDescriptor(-200), Variant(int32_t{1}), false), 1);
  EXPECT_EQ(library.script.setIds, (std::vector<int32_t>{-200}));
  // From the device it is only looked up.
  EXPECT_EQ(leaf->SetParamValueLocal(ParamDescriptor(-200), Variant(int32_t{1}), true), 1);
  EXPECT_EQ(library.script.setIds.size(), 1u);
  EXPECT_EQ(leaf->SetParamValueLocal(ParamDescriptor(-5), Variant(int32_t{1}), false), -1);
  EXPECT_EQ(leaf->SetParamValueLocal(ParamDescriptor(3), Variant(int32_t{1}), false), -1);  // not its own
  EXPECT_EQ(library.script.setIds.size(), 1u);
  EXPECT_TRUE(TakeReported().empty());
}

TEST_F(RootFixture, DevicePacketsReportOnlyChangesAndPassUnownedIdsOn) {
  MakeRoot(false, 0);
  ASSERT_GE(root->Connect(Variant("dev")), 0);
  // The connect asked for the 11 values and the device text.
  int32_t first = -1, count = -1;
  ASSERT_EQ(library.script.lastRanges.GetAt(0, first, count), 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(count, 11);
  ZQ::ParamDescriptor asked;
  ASSERT_EQ(library.script.lastDescriptors.GetAt(0, asked), 0);
  EXPECT_EQ(asked.id, -8);

  library.script.SendValues(CachedValues());  // the values the cache holds already
  EXPECT_TRUE(TakeReported().empty());

  std::vector<ZQ::ParamValue> changed = CachedValues();
  changed[4].value = Variant(48000.0);
  changed[0].value = Variant();  // an empty value never replaces one
  library.script.SendValues(changed);
  auto got = TakeReported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ZQ::ParamValue(4, Variant(48000.0)));

  library.script.SendValues({ZQ::ParamValue(-2, Variant(true)), ZQ::ParamValue(11, Variant(int32_t{5})),
                             ZQ::ParamValue(-200, Variant(int32_t{1})),
                             ZQ::ParamValue(-244, Variant(int32_t{7}), Variant(int32_t{3}))});
  got = TakeReported();
  // Ids without a module reach the engine: -2 and 11 unchanged, -200 (the
  // special table has no module), -244 without its qualifier.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], ZQ::ParamValue(-2, Variant(true)));
  EXPECT_EQ(got[1], ZQ::ParamValue(11, Variant(int32_t{5})));
  EXPECT_EQ(got[2], ZQ::ParamValue(-200, Variant(int32_t{1})));
  EXPECT_EQ(got[3], ZQ::ParamValue(-244, Variant(int32_t{7})));
}

TEST_F(RootFixture, UserSetsThroughTheRoot) {
  MakeRoot(false, 0);
  ASSERT_GE(root->Connect(Variant("dev")), 0);
  TakeReported();
  library.script.ClearCalls();
  library.script.setResult = 7;
  // A set of id 3 is stored and reported before the library hears of it.
  std::vector<std::string> callsAtReport;
  onReport = [&] { callsAtReport = library.script.Calls(); };
  const Variant range = Packed({Variant(int32_t{32}), Variant(int32_t{2048}), Variant(int32_t{-1})});
  EXPECT_EQ(root->SetParamValue(ParamDescriptor(3), range), 7);
  EXPECT_TRUE(callsAtReport.empty());
  onReport = nullptr;
  auto got = TakeReported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ZQ::ParamValue(3, range));
  EXPECT_EQ(library.script.setIds, (std::vector<int32_t>{3}));

  struct Case {
    int32_t id;
    int32_t result;
    bool reachesLibrary;
  } cases[] = {
      {-240, ZQ::ZQ_E_FAIL, false},
      {-241, ZQ::ZQ_E_FAIL, false},
      {-242, ZQ::ZQ_E_FAIL, false},
      {-8, 7, true},
      {-5, 7, true},
      {-200, 7, true},  // -200: through the (empty) special table
      {11, 7, true},    // no module: sent as it is
  };
  for (const Case& c : cases) {
    library.script.ClearCalls();
    EXPECT_EQ(root->SetParamValue(ParamDescriptor(c.id), Variant(true)), c.result) << c.id;
    EXPECT_EQ(library.script.setIds.size(), c.reachesLibrary ? 1u : 0u) << c.id;
  }
  EXPECT_TRUE(TakeReported().empty());

  // -4: the communication interface reports [value, connected] back.
  library.script.ClearCalls();
  EXPECT_EQ(root->SetParamValue(ParamDescriptor(-4), Variant(int64_t{42})), 0);
  got = TakeReported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, -4);
  EXPECT_EQ(got[0].value, Packed({Variant(int64_t{42}), Variant(true)}));
  EXPECT_TRUE(library.script.setIds.empty());
}

TEST_F(RootFixture, AfterAFailedConnectSetsOnlyReachTheCache) {
  MakeRoot(false, 0);
  library.script.connectResult = -1;
  EXPECT_EQ(root->Connect(Variant("dev")), -1);
  EXPECT_TRUE(root->HasNoDevice());
  library.script.ClearCalls();
  EXPECT_EQ(root->SetParamValue(ParamDescriptor(2), Variant(int32_t{512})), 0);
  auto got = TakeReported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ZQ::ParamValue(2, Variant(int32_t{512})));
  EXPECT_TRUE(library.script.Calls().empty());
  Variant v;
  EXPECT_EQ(root->GetParamValue(ParamDescriptor(2), v), 0);
  EXPECT_EQ(v, Variant(int32_t{512}));
  EXPECT_EQ(root->GetParamValue(ParamDescriptor(11), v), 0);  // from the cache: nothing there
  EXPECT_TRUE(v.IsEmpty());
}

// Without a binding (Open never called) the interface answers some ids itself.
TEST(CommunicationWithoutBinding, AnswersItsOwnIds) {
  Sim::Clock::Instance().Reset();
  RCPtr<LDeviceCommunicationInterface> link(new LDeviceCommunicationInterface());
  struct Case {
    int32_t id;
    int32_t result;
    Variant value;
  } cases[] = {
      {-2, 0, Variant(true)},         {-8, -1, Variant()},
      {-9, 0, Variant("Corvix DJ")},  {-10, 0, Variant("KR4400")},
      {-4, ZQ::ZQ_E_FAIL, Variant()}, {3, ZQ::ZQ_E_FAIL, Variant()},
  };
  for (const Case& c : cases) {
    Variant out;
    EXPECT_EQ(link->GetParamValue(ParamDescriptor(c.id), out), c.result) << c.id;
    EXPECT_EQ(out, c.value) << c.id;
  }
  EXPECT_EQ(Variant("KR4400").GetType(), Variant::kString);
  // No receiver yet: every set fails.
  EXPECT_EQ(link->SetParamValue(ParamDescriptor(-8), Variant("x")), ZQ::ZQ_E_FAIL);
  std::vector<Variant> list{Variant("stale")};
  EXPECT_EQ(link->FindDevices({}, list), -1);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(link->IsDeviceConnected());
  Variant id;
  EXPECT_EQ(link->GetDevice(id), -1);
}
