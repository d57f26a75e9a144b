// The KS device on the simulated controller: entry, add and start publish
// the control filter and the filter set; the pin-name categories; the PnP
// and power sequences; the filter set rebuilt after a stop.
#include "DirectClientRecord.h"
#include "KsDeviceTestRig.h"

namespace KsDeviceTest {
namespace {

std::vector<std::u16string> Names(const GUID& category) {
  std::vector<std::u16string> names;
  for (auto& r : Enabled(category)) names.push_back(FriendlyName(r));
  return names;
}

TEST_F(KsDeviceFixture, PlugPublishesControlFilterAndFilterSet) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->state, kPnpStarted);
  EXPECT_TRUE(self->IsDeviceStarted());
  EXPECT_TRUE(node->Capabilities().SurpriseRemovalOK);
  EXPECT_EQ(std::u16string(self->hardwareIdPrefix), u"USB\\VID_2B7A&PID_4400");

  auto topology = Enabled(KSCATEGORY_TOPOLOGY);
  ASSERT_EQ(topology.size(), 1u);
  EXPECT_EQ(topology[0].referenceString, u"{F4032BC1-5036-4556-A305-7022AD85A20F}");

  // Four render and six capture channels, all line: two stereo pairs and a
  // multichannel filter out, three pairs and a multichannel filter in.
  struct Expected {
    const char16_t* name;
    ULONG first, count, kind;
    UCHAR firstPair, input;
    const char16_t* category;
  };
  const Expected expected[] = {
      {u"Corvix DJ KR4400 Stereo Out 1-2", 0, 2, kChannelsLine, 0, 0, u"Line 1/2"},
      {u"Corvix DJ KR4400 Stereo Out 3-4", 2, 2, kChannelsLine, 0, 0, u"Line 3/4"},
      {u"Corvix DJ KR4400 Multichannel Out", 0, 4, kChannelsLine, 1, 0, u"Multichannel"},
      {u"Corvix DJ KR4400 Stereo In 1-2", 0, 2, kChannelsLine, 0, 1, u"Line 1/2"},
      {u"Corvix DJ KR4400 Stereo In 3-4", 2, 2, kChannelsLine, 0, 1, u"Line 3/4"},
      {u"Corvix DJ KR4400 Stereo In 5-6", 4, 2, kChannelsLine, 0, 1, u"Line 5/6"},
      {u"Corvix DJ KR4400 Multichannel In", 0, 6, kChannelsLine, 0, 1, u"Multichannel"},
  };
  auto records = AudioRecords();
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    const FilterDescription& d = records[i]->description;
    SCOPED_TRACE(testing::Message() << "filter " << i);
    EXPECT_EQ(std::u16string(d.name), expected[i].name);
    EXPECT_EQ(d.firstChannel, expected[i].first);
    EXPECT_EQ(d.channelCount, expected[i].count);
    EXPECT_EQ(d.channelKind, expected[i].kind);
    EXPECT_EQ(d.firstPair, expected[i].firstPair);
    EXPECT_EQ(d.input, expected[i].input);
    EXPECT_EQ(d.category, PinNameCategoryGuid(expected[i].category));
    EXPECT_EQ(d.lowestRate, 44100u);
    EXPECT_EQ(d.highestRate, 44100u);
    EXPECT_TRUE(records[i]->enabled);
  }
  // Render interfaces: the three audio filters and the MIDI port's factory
  // (both directions); capture the same.
  auto render = Names(KSCATEGORY_RENDER);
  auto capture = Names(KSCATEGORY_CAPTURE);
  EXPECT_EQ(render.size(), 4u);
  EXPECT_EQ(capture.size(), 5u);
  EXPECT_EQ(render[0], u"Corvix DJ KR4400 Stereo Out 1-2");
  EXPECT_EQ(capture[0], u"Corvix DJ KR4400 Stereo In 1-2");

  // One MIDI factory, of kind 2, for the device's one port pair.
  int midi = 0;
  KsAcquireDevice(Ks());
  for (PKSFILTERFACTORY f = KsDeviceGetFirstChildFilterFactory(Ks()); f;
       f = KsFilterFactoryGetNextSiblingFilterFactory(f)) {
    if (f->FilterDescriptor->ReferenceGuid != &kMidiFilterReference) continue;
    auto* record = static_cast<MidiFactoryRecord*>(f->Context);
    EXPECT_EQ(record->kind, 2u);
    EXPECT_EQ(record->inputPort, 0u);
    EXPECT_EQ(record->outputPort, 0u);
    ++midi;
  }
  KsReleaseDevice(Ks());
  EXPECT_EQ(midi, 1);
}

TEST_F(KsDeviceFixture, AddWritesPinNameCategories) {
  ASSERT_EQ(Run(&SimPnp::DeviceNode::Add), STATUS_SUCCESS);
  const std::u16string base = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";
  struct Row {
    const char16_t* guid;
    const char16_t* name;
  };
  const Row rows[] = {
      {u"{6E7982E0-055C-4684-808A-6E481F5FA041}", u"Multichannel"},
      {u"{6E7982E1-055C-4684-808A-6E481F5FA041}", u"Line 1/2"},
      {u"{6E7982EF-055C-4684-808A-6E481F5FA041}", u"Line 15/16"},
      {u"{6E7982E8-055C-4684-808A-6E481F5FA041}", u"ADAT (1)"},
      {u"{6E7982E9-055C-4684-808A-6E481F5FA041}", u"ADAT (1)"},
      {u"{6E7982EA-055C-4684-808A-6E481F5FA041}", u"ADAT (3)"},
      {u"{6E7982EB-155C-4684-808A-6E481F5FA041}", u"Output"},
      {u"{6E7982E5-2550-4684-808A-6E481F5FA041}", u"Line In"},
  };
  for (const Row& row : rows) {
    HANDLE key = OpenKey(base + row.guid, false);
    ASSERT_NE(key, nullptr) << std::string(row.guid, row.guid + 38);
    EXPECT_EQ(ReadString(key, u"Name"), row.name);
    Value display;
    ASSERT_TRUE(ReadValue(key, u"Display", &display));
    EXPECT_EQ(display.type, ULONG(REG_DWORD));
    EXPECT_EQ(display.data, (std::vector<UCHAR>{0, 0, 0, 0}));
    ZwClose(key);
  }
  HANDLE root = OpenKey(base.substr(0, base.size() - 1), false);
  ASSERT_NE(root, nullptr);
  ULONG count = 0;
  UCHAR info[600];
  ULONG length = 0;
  while (NT_SUCCESS(ZwEnumerateKey(root, count, KeyBasicInformation, info, sizeof info, &length))) ++count;
  ZwClose(root);
  EXPECT_GE(count, 24u);
}

// The system version is the newest known step the running system reaches;
// below 6.0 no pin-name categories are written.
TEST_F(KsDeviceFixture, TheSystemVersionIsTheKnownStepBelowTheRunningSystem) {
  const std::u16string multichannel =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\"
      u"{6E7982E0-055C-4684-808A-6E481F5FA041}";
  if (HANDLE key = OpenKey(multichannel, false)) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Name");
    ZwDeleteValueKey(key, &name);
    ZwClose(key);
  }
  const KrKernel::SystemVersion running = KrKernel::GetSystemVersion();
  KrKernel::SetSystemVersion({5, 1, 2600, 3, 0});
  ASSERT_EQ(Run(&SimPnp::DeviceNode::Add), STATUS_SUCCESS);
  EXPECT_EQ(Self()->GetOsVersion(), 0x05010000u);
  if (HANDLE key = OpenKey(multichannel, false)) {
    Value name;
    EXPECT_FALSE(ReadValue(key, u"Name", &name));
    ZwClose(key);
  }

  struct Row {
    KrKernel::SystemVersion system;
    ULONG version;
  };
  const Row rows[] = {
      {{10, 0, 19045, 0, 0}, 0x06020000}, {{6, 3, 9600, 0, 0}, 0x06020000}, {{6, 2, 9200, 0, 0}, 0x06020000},
      {{6, 1, 7601, 1, 0}, 0x06010000},   {{6, 0, 6002, 2, 0}, 0x06000100}, {{6, 0, 6001, 1, 0}, 0x06000100},
      {{6, 0, 6000, 0, 0}, 0x06000000},   {{5, 2, 3790, 2, 0}, 0x05020000}, {{5, 1, 2600, 0, 0}, 0x05010000},
      {{5, 0, 2195, 4, 0}, 0x05000000},   {{4, 0, 1381, 6, 0}, 0x05000000},
  };
  for (const Row& row : rows) {
    KrKernel::SetSystemVersion(row.system);
    Self()->osVersion = kNoOsVersion;
    EXPECT_EQ(Self()->GetOsVersion(), row.version) << row.system.major << "." << row.system.minor;
    KrKernel::SetSystemVersion(running);
    EXPECT_EQ(Self()->GetOsVersion(), row.version);  // asked once, then kept
  }
  KrKernel::SetSystemVersion(running);
}

TEST_F(KsDeviceFixture, StopAndRemoveQueriesAndTheirCancels) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  // A cancel outside its pending state changes nothing.
  EXPECT_EQ(Run(&SimPnp::DeviceNode::CancelStop), STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpStarted);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::QueryStop), STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpStopPending);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::CancelStop), STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpStarted);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::QueryRemove), STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpRemovePending);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::CancelRemove), STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpStarted);
  EXPECT_EQ(self->previousState, kPnpRemovePending);
  EXPECT_TRUE(self->IsDeviceStarted());

  // A second start of a started device answers success and builds nothing.
  auto records = AudioRecords();
  NTSTATUS again = STATUS_UNSUCCESSFUL;
  RunDriver([&] { again = kDeviceDescriptor.Dispatch->Start(Ks(), nullptr, nullptr, nullptr); });
  EXPECT_EQ(again, STATUS_SUCCESS);
  EXPECT_EQ(AudioRecords(), records);
  EXPECT_TRUE(self->IsDeviceStarted());
}

// Without memory for the device object the add fails and no context is
// set; without memory for the model the start fails.
TEST_F(KsDeviceFixture, NoMemoryForTheObjectOrTheModel) {
  KrKernel::FailNthAllocation(1, kTagDeviceObject);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::Add), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(node->State(), SimPnp::NodeState::Absent);
  KrKernel::ClearAllocationFailures();

  KrKernel::FailNthAllocation(2, kTagDeviceObject);  // the model's block
  ASSERT_EQ(Run(&SimPnp::DeviceNode::Add), STATUS_SUCCESS);
  KrKernel::ClearAllocationFailures();
  EXPECT_EQ(Self()->model, nullptr);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::Start), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Enabled(KSCATEGORY_RENDER).empty());
}

// A second remove finds the lock delete-pending: it neither releases nor
// waits (a release without an acquire would be a bug check).
TEST_F(KsDeviceFixture, RemoveReleasesOnlyALockItTook) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  uint64_t bugChecks = KrKernel::BugCheckCount();
  RunDriver([&] { self->OnRemove(); });
  EXPECT_EQ(self->state, kPnpRemoved);
  EXPECT_FALSE(self->AcquireDeviceRemoveLock());
  RunDriver([&] { self->OnRemove(); });
  EXPECT_EQ(KrKernel::BugCheckCount(), bugChecks);
  // Nor does a deferred operation queue once removal is under way.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  self->RebuildFilterSet();
  KeLowerIrql(old);
  EXPECT_EQ(self->rebuildPending.load(), 0);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagDeviceMisc).blocks, 2u);  // the hardware ID and its prefix
}

// A configuration change reported at DISPATCH_LEVEL rebuilds the set in a
// work item, reusing the factories it disabled.
TEST_F(KsDeviceFixture, DeferredRebuildReusesTheFactories) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  auto before = AudioRecords();
  auto names = Names(KSCATEGORY_CAPTURE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  static_cast<DeviceEventSink*>(self)->OnConfigurationChanged();
  KeLowerIrql(old);
  KrKernel::WaitIdle();
  EXPECT_EQ(self->rebuildPending.load(), 0);
  EXPECT_EQ(AudioRecords(), before);
  for (auto* r : before) EXPECT_TRUE(r->enabled);
  EXPECT_EQ(Names(KSCATEGORY_CAPTURE), names);
  EXPECT_EQ(KrKernel::RemoveLockCount(&self->removeLock), 0);
}

TEST_F(KsDeviceFixture, RebalanceReusesTheDisabledFactories) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  auto before = AudioRecords();
  auto renderBefore = Names(KSCATEGORY_RENDER);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::QueryStop), STATUS_SUCCESS);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::Stop), STATUS_SUCCESS);
  DeviceObject* self = Self();
  EXPECT_EQ(self->state, kPnpStopped);
  EXPECT_FALSE(self->IsDeviceStarted());
  EXPECT_TRUE(Enabled(KSCATEGORY_RENDER).empty());
  EXPECT_TRUE(Enabled(KSCATEGORY_TOPOLOGY).empty());
  for (auto* r : before) EXPECT_FALSE(r->enabled);

  ASSERT_EQ(Run(&SimPnp::DeviceNode::Start), STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpStarted);
  EXPECT_TRUE(self->IsDeviceStarted());
  EXPECT_EQ(AudioRecords(), before);  // no new factory
  for (auto* r : before) EXPECT_TRUE(r->enabled);
  EXPECT_EQ(Names(KSCATEGORY_RENDER), renderBefore);
}

TEST_F(KsDeviceFixture, PowerDownStopsTheModelAndPowerUpRestartsIt) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  EXPECT_EQ(node->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
  KrKernel::WaitIdle();
  EXPECT_EQ(self->state, kPnpPoweredDown);
  EXPECT_FALSE(self->IsDeviceStarted());
  // D3 to D3 does nothing.
  EXPECT_EQ(node->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpPoweredDown);
  NTSTATUS up = STATUS_UNSUCCESSFUL;
  RunDriver([&] { up = node->SetDevicePower(PowerDeviceD0); });
  EXPECT_EQ(up, STATUS_SUCCESS);
  EXPECT_EQ(self->state, kPnpStarted);
  EXPECT_TRUE(self->IsDeviceStarted());
  // The filter set stays as it was.
  EXPECT_EQ(AudioRecords().size(), 7u);

  // From DISPATCH_LEVEL the change goes through a work item.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  self->OnSetPower(PowerDeviceD3, PowerDeviceD0);
  KeLowerIrql(old);
  RunDriver([] { KrKernel::WaitIdle(); });
  EXPECT_EQ(self->state, kPnpPoweredDown);
  EXPECT_FALSE(self->IsDeviceStarted());
  EXPECT_EQ(self->powerWorkCount.load(), 0);
  EXPECT_EQ(KrKernel::RemoveLockCount(&self->removeLock), 0);
}

TEST_F(KsDeviceFixture, PowerDownWithoutAWorkItemIsAppliedAtPassiveLevel) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  // Another power item pending makes this one queue; its block is refused.
  self->powerWorkCount = 1;
  KrKernel::FailNthAllocation(1, kTagDeviceMisc);
  RunDriver([&] { self->OnSetPower(PowerDeviceD3, PowerDeviceD0); });
  self->powerWorkCount = 0;
  EXPECT_EQ(self->state, kPnpPoweredDown);
  EXPECT_FALSE(self->IsDeviceStarted());
  EXPECT_EQ(KrKernel::RemoveLockCount(&self->removeLock), 0);
}

TEST_F(KsDeviceFixture, SurpriseRemovalSignalsTheStoredResetEvents) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  KEVENT reset;
  KeInitializeEvent(&reset, NotificationEvent, FALSE);
  ControlClient withEvent{{}, nullptr, &reset, nullptr, 0};
  ControlClient withoutEvent{{}, nullptr, nullptr, nullptr, 0};
  InsertTailList(&self->controlClients, &withEvent.link);
  InsertTailList(&self->controlClients, &withoutEvent.link);
  RunDriver([&] { node->SurpriseRemove(); });
  EXPECT_EQ(KeReadStateEvent(&reset), 1);
  EXPECT_EQ(node->State(), SimPnp::NodeState::Removed);
  // The device object went with the device (the fixture checks the ledger).
}

TEST_F(KsDeviceFixture, RemoveWaitsForQueuedWorkItems) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  // An endpoint update from DISPATCH_LEVEL is deferred to a work item that
  // holds the remove lock until it ends.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(self->UpdateEndpointFormats(48000), STATUS_SUCCESS);
  self->RebuildFilterSet();
  KeLowerIrql(old);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::RequestRemove), STATUS_SUCCESS);
  EXPECT_EQ(node->State(), SimPnp::NodeState::Removed);
}

}  // namespace
}  // namespace KsDeviceTest

namespace KsDeviceTest {
namespace {

int unloads = 0;
void CountUnload(PDRIVER_OBJECT) { ++unloads; }

TEST(KsDriverEntry, UnloadHookCallsTheSavedRoutineOnce) {
  PDRIVER_OBJECT driver = KrKernel::CreateDriverObject(u"\\Driver\\KR4400Unload");
  driver->DriverUnload = &CountUnload;
  ASSERT_EQ(DriverEntry(driver, nullptr), STATUS_SUCCESS);
  ASSERT_NE(driver->DriverUnload, &CountUnload);
  unloads = 0;
  driver->DriverUnload(driver);
  driver->DriverUnload(driver);
  EXPECT_EQ(unloads, 1);
  KrKernel::DeleteDriverObject(driver);
}

// Pins of the listed filters, and what the busy and active checks make of them.
struct TestPin : FilterPin {
  bool active = false;
  int asked = 0;
  bool IsActive() override {
    ++asked;
    return active;
  }
};

TEST_F(KsDeviceFixture, ActivityChecksWalkTheListedFilters) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  TestPin pins[3];
  FilterPinEntry second{nullptr, &pins[1]};
  FilterPinEntry first{&second, &pins[0]};
  FilterPinEntry other{nullptr, &pins[2]};
  ListedFilter filter{};
  KeInitializeSpinLock(&filter.lock);
  filter.pins[0] = &first;  // capture pins
  filter.pins[1] = &other;  // render pins
  InsertTailList(&self->audioFilters, &filter.link);
  ListedFilter midiFilter{};
  KeInitializeSpinLock(&midiFilter.lock);
  FilterPinEntry m0{nullptr, &pins[0]}, m1{nullptr, &pins[1]};
  m0.next = &m1;
  midiFilter.pins[0] = &m0;
  InsertTailList(&self->midiFilters, &midiFilter.link);

  EXPECT_FALSE(self->IsAudioPinActive());
  EXPECT_FALSE(self->IsMidiPinActive());
  EXPECT_FALSE(self->IsDeviceBusy());
  pins[2].active = true;  // a render pin
  EXPECT_TRUE(self->IsAudioPinActive());
  EXPECT_TRUE(self->IsDeviceBusy());
  pins[2].active = false;
  pins[0].active = true;
  for (auto& p : pins) p.asked = 0;
  EXPECT_TRUE(self->IsMidiPinActive());
  EXPECT_EQ(pins[1].asked, 0);  // the MIDI walk stops at the first active pin

  // A control client's direct-client record that is active makes the device busy.
  pins[0].active = false;
  EXPECT_FALSE(self->IsDeviceBusy());
  DirectClientRecord record{};
  ControlClient client{{}, nullptr, nullptr, &record, 0};
  InsertTailList(&self->controlClients, &client.link);
  EXPECT_FALSE(self->IsDirectClientActive());
  record.active = 1;
  EXPECT_TRUE(self->IsDirectClientActive());
  EXPECT_TRUE(self->IsDeviceBusy());
  RemoveEntryList(&client.link);
  RemoveEntryList(&filter.link);
  RemoveEntryList(&midiFilter.link);
}

}  // namespace
}  // namespace KsDeviceTest

namespace KsDeviceTest {
namespace {

constexpr ULONG Code(const char (&t)[5]) {
  return ULONG(t[0]) << 24 | ULONG(t[1]) << 16 | ULONG(t[2]) << 8 | ULONG(t[3]);
}

// A configuration of 18 line and 2 digital render channels: nine line pairs
// (the ninth named like the eighth), a digital pair and a mixed
// multichannel filter; the capture side is unchanged and keeps its factories.
TEST_F(KsDeviceFixture, ConfigurationChangeBuildsPairsByChannelType) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  auto before = AudioRecords();
  StreamConfiguration c{};
  self->model->GetStreamConfiguration(&c);
  ULONG types[20];
  for (ULONG i = 0; i < 20; ++i) types[i] = i < 18 ? Code("line") : Code("spdf");
  ChannelGroup group{0x80000003, 20, 0, 0};
  c.generation += 1;
  c.outputChannelCount = 20;
  c.clientRenderChannelCount = 20;
  c.outputChannelTypes = types;
  c.outputChannelNames = nullptr;
  c.outputGroups = ChannelGroupList{1, &group};
  const ULONG rate = 48000;
  c.rates = &rate;
  LONG applied = -1;
  RunDriver([&] { applied = self->model->ApplyStreamConfiguration(c); });
  ASSERT_EQ(applied, 0);

  std::vector<AudioFactoryRecord*> render;
  std::vector<AudioFactoryRecord*> capture;
  for (auto* r : AudioRecords())
    if (r->enabled) (r->description.input ? capture : render).push_back(r);
  ASSERT_EQ(render.size(), 11u);
  const char16_t* categories[10] = {u"Line 1/2",   u"Line 3/4",   u"Line 5/6",   u"Line 7/8",   u"Line 9/10",
                                    u"Line 11/12", u"Line 13/14", u"Line 15/16", u"Line 15/16", u"S/PDIF"};
  for (ULONG i = 0; i < 10; ++i) {
    SCOPED_TRACE(testing::Message() << "pair " << i);
    const FilterDescription& d = render[i]->description;
    EXPECT_EQ(d.firstChannel, 2 * i);
    EXPECT_EQ(d.channelCount, 2u);
    EXPECT_EQ(d.category, PinNameCategoryGuid(categories[i]));
    EXPECT_EQ(d.channelKind, i < 9 ? kChannelsLine : kChannelsDigital);
    EXPECT_EQ(d.digital, i < 9 ? 0 : 1);
  }
  EXPECT_EQ(std::u16string(render[9]->description.name), u"Corvix DJ KR4400 Stereo Out 19-20");
  const FilterDescription& multi = render[10]->description;
  EXPECT_EQ(std::u16string(multi.name), u"Corvix DJ KR4400 Multichannel Out");
  EXPECT_EQ(multi.channelCount, 20u);
  EXPECT_EQ(multi.channelKind, kChannelsMixed);
  EXPECT_EQ(multi.digital, 1);
  // The first pair's render factory and the four capture factories are the
  // ones of the first build, enabled again.
  EXPECT_EQ(render[0], before[0]);
  EXPECT_EQ(render[1], before[1]);
  ASSERT_EQ(capture.size(), 4u);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(capture[i], before[3 + i]);
  // A factory that came back announces the new rate in its ranges; its
  // streaming pin is named by its pin-name category.
  for (AudioFactoryRecord* r : {render[0], capture[0]}) {
    const KSFILTER_DESCRIPTOR& descriptor = r->descriptor;
    ASSERT_GE(descriptor.PinDescriptorsCount, 2u);
    bool streaming = false;
    for (ULONG p = 0; p < descriptor.PinDescriptorsCount; ++p) {
      const KSPIN_DESCRIPTOR& pin = descriptor.PinDescriptors[p].PinDescriptor;
      if (pin.Category == &KSCATEGORY_BRIDGE) continue;
      streaming = true;
      EXPECT_EQ(pin.Name, r->description.category);
      for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(pin.DataRanges[i]);
        EXPECT_EQ(range->MinimumSampleFrequency, 48000u);
        EXPECT_EQ(range->MaximumSampleFrequency, 48000u);
        EXPECT_EQ(range->MaximumChannels, 2u);
      }
    }
    EXPECT_TRUE(streaming);
  }
  EXPECT_EQ(multi.lowestRate, 48000u);
  // The old multichannel factory (all line) is left disabled.
  EXPECT_FALSE(before[2]->enabled);
  EXPECT_EQ(Enabled(KSCATEGORY_RENDER).size(), 11u + 1u);  // and the MIDI factory
}

}  // namespace
}  // namespace KsDeviceTest

namespace KsDeviceTest {
namespace {

// The model keeps the per-device setting under the driver family's key the
// device object hands it: written at stop, read back at the next start.
TEST_F(KsDeviceFixture, PerDeviceSettingLivesUnderTheDriverKey) {
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  DeviceObject* self = Self();
  const std::u16string key =
      u"\\Registry\\Machine\\Software\\Wow6432Node\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}";
  EXPECT_EQ(std::u16string(self->model->RegistryPath()), key);
  std::u16string valueName;
  RunDriver([&] {
    valueName = self->model->GetCore()->Transport().DeviceSettingValueName();
    self->model->SetDeviceSetting(5);
  });
  ASSERT_FALSE(valueName.empty());
  EXPECT_EQ(Run(&SimPnp::DeviceNode::QueryStop), STATUS_SUCCESS);
  EXPECT_EQ(Run(&SimPnp::DeviceNode::Stop), STATUS_SUCCESS);
  HANDLE driverKey = OpenKey(key, false);
  ASSERT_NE(driverKey, nullptr);
  Value stored;
  EXPECT_TRUE(ReadValue(driverKey, valueName, &stored));
  EXPECT_EQ(stored.type, ULONG(REG_DWORD));
  EXPECT_EQ(stored.data, (std::vector<UCHAR>{5, 0, 0, 0}));
  ZwClose(driverKey);
  RunDriver([&] { self->model->SetDeviceSetting(kDefaultDeviceSetting); });
  ASSERT_EQ(Run(&SimPnp::DeviceNode::Start), STATUS_SUCCESS);
  EXPECT_EQ(self->model->GetDeviceSetting(), 5u);
}

}  // namespace
}  // namespace KsDeviceTest
