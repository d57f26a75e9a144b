// The engine against a scripted library, in the test application, on the
// simulated clock: start-up, the connection state, sets and change
// requests, and the worker's discovery turns.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "RootModuleEngine.h"
#include "ScriptedBinding.h"
#include "TestApplication.h"

using EngineTest::Posted;
using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;

namespace {

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset();
    app = RCPtr<KrTest::TestApplication>(new KrTest::TestApplication());
    ui = EngineTest::UiRecorder::Create();
    engine = RCPtr<LRootModuleEngine>(new LRootModuleEngine());
    app->SetRootModuleEngine(engine.Get());
  }
  void TearDown() override {
    app->SetRootModuleEngine(nullptr);
    EXPECT_TRUE(EngineTest::RunOnClock([&] { engine = nullptr; }));
    ui->UnregisterAll();
    ZQ::LNotificationCenterManager::GetInstance()->ProcessAll(false);
    app = nullptr;
  }
  int Calls(const char* name) { return library.script.Count(name); }
  void Advance(int ms) { Sim::Clock::Instance().Advance(ms * Sim::kMillisecond); }

  EngineTest::ScriptedLibrary library;
  RCPtr<KrTest::TestApplication> app;
  RCPtr<EngineTest::UiRecorder> ui;
  RCPtr<LRootModuleEngine> engine;
};

}  // namespace

TEST_F(EngineFixture, StartWithOneDeviceThenItsValues) {
  library.script.devices = {Variant("dev")};
  EXPECT_EQ(LRootModuleEngine::GetInstance(), engine);
  ASSERT_EQ(engine->Initialize(0), 0);
  std::vector<Posted> posted = ui->Take();
  ASSERT_EQ(posted.size(), 2u);
  // The 11 defaults in one packet, then the connection.
  EXPECT_EQ(posted[0].name, u"NID_PARAM_MODULE_STATE_CHANGE");
  EXPECT_TRUE(posted[0].packet);
  ASSERT_EQ(posted[0].values.size(), 11u);
  for (int32_t i = 0; i < 11; ++i) EXPECT_EQ(posted[0].values[static_cast<size_t>(i)].id, i);
  EXPECT_EQ(posted[0].values[2].value, Variant(int32_t{256}));
  EXPECT_EQ(posted[0].values[4].value, Variant(44100.0));
  EXPECT_EQ(EngineTest::States(posted), (std::vector<int32_t>{3}));
  EXPECT_EQ(engine->GetFirstParamID(), 0);
  // The connect asked for the values; the device sends them: only the
  // changed ones are posted, one pair each.
  std::vector<ZQ::ParamValue> values;
  for (const auto& v : posted[0].values) values.push_back(v);
  values[2].value = Variant(int32_t{512});
  library.script.SendValues(values);
  posted = ui->Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(posted[0].packet);
  ASSERT_EQ(posted[0].values.size(), 1u);
  EXPECT_EQ(posted[0].values[0], ZQ::ParamValue(2, Variant(int32_t{512})));
  // Three changes at once come as one packet.
  values[4].value = Variant(48000.0);
  values[9].value = Variant(true);
  values[6].value = Variant(int32_t{1});
  library.script.SendValues(values);
  posted = ui->Take();
  ASSERT_EQ(posted.size(), 3u);  // the root reports each entry as it stores it
  // The worker watches the present device: its turns change nothing.
  Advance(4000);
  EXPECT_TRUE(EngineTest::States(ui->Take()).empty());
  EXPECT_GE(Calls("DCX_GetDeviceInfo"), 3);
}

TEST_F(EngineFixture, TheStateIsPostedOnlyWhenItChanges) {
  library.script.devices = {Variant("dev")};
  ASSERT_EQ(engine->Initialize(0), 0);
  EXPECT_EQ(EngineTest::States(ui->Take()), (std::vector<int32_t>{3}));
  engine->UpdateConnectionState();
  engine->UpdateConnectionState();
  EXPECT_TRUE(EngineTest::States(ui->Take()).empty());
  // A failed set re-evaluates: the library no longer has the device.
  library.script.setResult = -1;
  library.script.connected = 1;
  EXPECT_EQ(engine->SetParamValues(ParamDescriptor(2), Variant(int32_t{128})), -1);
  EXPECT_EQ(EngineTest::States(ui->Take()), (std::vector<int32_t>{0}));
  // In state 0 sets are refused and reach nothing.
  library.script.ClearCalls();
  EXPECT_EQ(engine->SetParamValues(ParamDescriptor(2), Variant(int32_t{64})), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(Calls("DCX_SetParamValue"), 0);
}

TEST_F(EngineFixture, NoDeviceStaysInStateZero) {
  ASSERT_EQ(engine->Initialize(0), 0);
  std::vector<Posted> posted = ui->Take();
  ASSERT_EQ(posted.size(), 1u);  // the defaults only
  EXPECT_EQ(Calls("DCX_ConnectDevice"), 0);
  library.script.ClearCalls();
  EXPECT_EQ(engine->SetParamValues(ParamDescriptor(2), Variant(int32_t{64})), ZQ::ZQ_E_FAIL);
  EXPECT_TRUE(library.script.Calls().empty());
  Variant v;
  EXPECT_EQ(engine->GetParamValue(ParamDescriptor(2), v), 0);
  EXPECT_EQ(v, Variant(int32_t{256}));
}

TEST_F(EngineFixture, ChangeRequestsAreSetOnlyWhileConnected) {
  library.script.devices = {Variant("dev")};
  ASSERT_EQ(engine->Initialize(0), 0);
  ui->Take();
  library.script.ClearCalls();
  auto center = ZQ::LNotificationCenterManager::GetAppCenter();
  RCPtr<LRootModuleEngine::ParamPair> request(
      new LRootModuleEngine::ParamPair(ParamDescriptor(2), Variant(int32_t{1024})));
  center->PostNotification(u"NID_PARAM_MODULE_CHANGE_REQ", RCPtr<ZQ::LRefCountedObject>(request.Get()));
  ui->Take();  // the request is handled as the center drains; what it posts comes with the next drain
  EXPECT_EQ(library.script.setIds, (std::vector<int32_t>{2}));
  std::vector<Posted> posted = ui->Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].values[0], ZQ::ParamValue(2, Variant(int32_t{1024})));
  // A payload of another kind is dropped.
  center->PostNotification(u"NID_PARAM_MODULE_CHANGE_REQ",
                           RCPtr<ZQ::LRefCountedObject>(ZQ::LHolder<int>::Create().Get()));
  ui->Take();
  EXPECT_EQ(library.script.setIds.size(), 1u);
}

TEST_F(EngineFixture, RemoteDiscoverySwitch) {
  ASSERT_EQ(engine->Initialize(0), 0);
  ui->Take();
  // The first switch-on queries once: no remote device gives 1.
  EXPECT_EQ(engine->EnableRemoteDiscovery(true), 1);
  const int queries = Calls("DCX_FindRemoteDevices(0)");
  EXPECT_GE(queries, 1);
  EXPECT_EQ(engine->EnableRemoteDiscovery(true), 0);  // unchanged
  EXPECT_EQ(engine->EnableRemoteDiscovery(false), 0);
  library.script.ClearCalls();
  // The first result, kept (the stopping run is waited for on the clock).
  EXPECT_TRUE(EngineTest::RunOnClock([&] { EXPECT_EQ(engine->EnableRemoteDiscovery(true), 1); }));
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(1)"), 0);
  EXPECT_EQ(engine->EnableRemoteDiscovery(false), 0);
  // With discovery off the caller's list is left as it was.
  std::vector<Variant> list{Variant("mine")};
  EXPECT_EQ(engine->GetRemoteDevices(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], Variant("mine"));
}

TEST_F(EngineFixture, DiscoveryTurnsOnTheClock) {
  ASSERT_EQ(engine->Initialize(0), 0);
  ui->Take();
  EXPECT_EQ(engine->EnableRemoteDiscovery(true), 1);  // one query of its own, at t0
  // Eight waiting turns of 1500 ms, each querying every 250 ms (7 calls),
  // then one full query at 12000 ms and a 1500 ms sleep.
  Advance(11999);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(0)"), 1 + 7 * 7 + 6);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(1)"), 0);
  Advance(1);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(0)"), 1 + 8 * 7);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(1)"), 1);
  Advance(1499);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(0)"), 1 + 8 * 7);
  Advance(1);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(0)"), 1 + 8 * 7 + 1);  // waiting turns again
  EXPECT_TRUE(ui->Take().empty());                              // the list never changed

  // A full query answering 1 makes every turn a full query until it stops.
  library.script.remoteResult = 1;
  Advance(12000);  // eight more waiting turns, to the next full query at t0 + 25500
  const int full = Calls("DCX_FindRemoteDevices(1)");
  EXPECT_EQ(full, 2);
  const int waiting = Calls("DCX_FindRemoteDevices(0)");
  Advance(3000);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(1)"), full + 2);
  EXPECT_EQ(Calls("DCX_FindRemoteDevices(0)"), waiting);
  library.script.remoteResult = 0;
  Advance(1500);  // one more full query, answering 0
  Advance(1500);
  EXPECT_GT(Calls("DCX_FindRemoteDevices(0)"), waiting);
}

TEST_F(EngineFixture, RemoteListChangesArePostedWithTheirCount) {
  {
    std::lock_guard lock(library.script.mutex);
    library.script.remote = {Variant("a"), Variant("b")};
  }
  ASSERT_EQ(engine->Initialize(0), 0);
  ui->Take();
  EXPECT_EQ(engine->EnableRemoteDiscovery(true), 0);  // devices found
  Advance(1);
  std::vector<Posted> posted = ui->Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].count, 2);
  std::vector<Variant> list;
  EXPECT_EQ(engine->GetRemoteDevices(list), 0);
  EXPECT_EQ(list.size(), 2u);
  {
    std::lock_guard lock(library.script.mutex);
    library.script.remote.clear();
  }
  Advance(250);
  posted = ui->Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].count, 0);
}
