// The KS stand-in's device side driven by the PnP manager: driver and
// device initialisation, the PnP and power sequences as the driver's
// dispatch table sees them, filter factories and their interfaces, object
// bags.
#include "KsTestDriver.h"

namespace KsTest {
namespace {

using Log = std::vector<std::string>;

TEST_F(KsFixture, PlugAddsStartsAndPublishesBothFactories) {
  ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
  EXPECT_EQ(State().TakeLog(), (Log{"Add", "Start", "PostStart", "QueryCapabilities"}));
  EXPECT_EQ(node->State(), SimPnp::NodeState::Started);
  EXPECT_TRUE(node->Capabilities().SurpriseRemovalOK);
  PKSDEVICE ks = KsDevice();
  ASSERT_NE(ks, nullptr);
  EXPECT_TRUE(ks->Started);
  EXPECT_EQ(ks->PhysicalDeviceObject, bus->PhysicalDevice());
  EXPECT_EQ(KrKernel::BottomOfStack(ks->FunctionalDeviceObject), bus->PhysicalDevice());

  // The descriptor's factory is named by its reference GUID and has one
  // interface; the driver's own has one per category.
  auto topology = Enabled(KSCATEGORY_TOPOLOGY);
  ASSERT_EQ(topology.size(), 1u);
  EXPECT_EQ(topology[0].referenceString, u"{6A1E3F10-2B4C-4D5E-8F60-718293A4B5C6}");
  EXPECT_EQ(topology[0].physicalDevice, bus->PhysicalDevice());
  EXPECT_EQ(topology[0].userPath.rfind("\\\\?\\USB#VID_", 0), 0u) << topology[0].userPath;
  ASSERT_EQ(Enabled(KSCATEGORY_AUDIO).size(), 1u);
  ASSERT_EQ(Enabled(KSCATEGORY_RENDER).size(), 1u);
  EXPECT_EQ(Enabled(KSCATEGORY_RENDER)[0].referenceString, u"Wave");

  // Walking the factories under the device mutex: the descriptor's first.
  KsAcquireDevice(ks);
  PKSFILTERFACTORY first = KsDeviceGetFirstChildFilterFactory(ks);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->FilterDescriptor, &kControlFilter);
  EXPECT_EQ(first->Context, ks->Context);  // factories start with the device's context
  PKSFILTERFACTORY second = KsFilterFactoryGetNextSiblingFilterFactory(first);
  EXPECT_EQ(second, State().wave);
  EXPECT_EQ(KsFilterFactoryGetNextSiblingFilterFactory(second), nullptr);
  EXPECT_EQ(KsFilterFactoryGetFirstChildFilter(first), nullptr);
  EXPECT_EQ(KsGetDevice(second), ks);
  KsReleaseDevice(ks);

  // The link the factory hands out is the kernel's.
  PUNICODE_STRING link = KsFilterFactoryGetSymbolicLink(first);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(std::u16string(link->Buffer, link->Length / 2), topology[0].symbolicLink);
}

TEST_F(KsFixture, InterfaceKeyIsKeptPerReferenceString) {
  ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
  PUNICODE_STRING link = KsFilterFactoryGetSymbolicLink(State().wave);
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"FriendlyName");
  const char16_t text[] = u"Wave Out";
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(text), sizeof text), STATUS_SUCCESS);
  ZwClose(key);
  // Opened again through the same link: the value is there.
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(link, KEY_READ, &key), STATUS_SUCCESS);
  UCHAR buffer[128];
  ULONG length = 0;
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
  ZwClose(key);
  UNICODE_STRING unknown;
  RtlInitUnicodeString(&unknown, u"\\??\\NOWHERE#{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&unknown, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

// PnP sequences after the plug: what the driver sees, where the node ends
// up and whether the topology interface is still there.
struct Sequence {
  const char* name;
  bool vetoQueryStop, vetoQueryRemove;
  NTSTATUS (*run)(SimPnp::DeviceNode&);
  NTSTATUS result;
  Log log;
  SimPnp::NodeState state;
  bool published;
};

class PnpSequence : public KsFixture, public ::testing::WithParamInterface<Sequence> {};

TEST_P(PnpSequence, DriverSeesThePlatformOrder) {
  const Sequence& s = GetParam();
  ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
  State().TakeLog();
  State().vetoQueryStop = s.vetoQueryStop;
  State().vetoQueryRemove = s.vetoQueryRemove;
  EXPECT_EQ(s.run(*node), s.result);
  EXPECT_EQ(State().TakeLog(), s.log);
  EXPECT_EQ(node->State(), s.state);
  EXPECT_EQ(Enabled(KSCATEGORY_TOPOLOGY).size(), s.published ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ks, PnpSequence,
    ::testing::Values(
        Sequence{"QueryStopThenCancel", false, false,
                 [](SimPnp::DeviceNode& n) {
                   NTSTATUS s = n.QueryStop();
                   n.CancelStop();
                   return s;
                 },
                 STATUS_SUCCESS, {"QueryStop", "CancelStop"}, SimPnp::NodeState::Started, true},
        Sequence{"RebalanceStopsAndRestarts", false, false, [](SimPnp::DeviceNode& n) { return n.Rebalance(); },
                 STATUS_SUCCESS, {"QueryStop", "Stop", "Start", "PostStart"}, SimPnp::NodeState::Started, true},
        Sequence{"RefusedQueryStopIsCancelled", true, false, [](SimPnp::DeviceNode& n) { return n.Rebalance(); },
                 STATUS_UNSUCCESSFUL, {"QueryStop", "CancelStop"}, SimPnp::NodeState::Started, true},
        Sequence{"QueryRemoveThenCancel", false, false,
                 [](SimPnp::DeviceNode& n) {
                   NTSTATUS s = n.QueryRemove();
                   n.CancelRemove();
                   return s;
                 },
                 STATUS_SUCCESS, {"QueryRemove", "CancelRemove"}, SimPnp::NodeState::Started, true},
        // A started device is stopped before its removal.
        Sequence{"OrderlyRemoval", false, false, [](SimPnp::DeviceNode& n) { return n.RequestRemove(); },
                 STATUS_SUCCESS, {"QueryRemove", "Stop", "Remove", "FreeContext"}, SimPnp::NodeState::Removed,
                 false},
        Sequence{"RefusedQueryRemoveIsCancelled", false, true,
                 [](SimPnp::DeviceNode& n) { return n.RequestRemove(); }, STATUS_UNSUCCESSFUL,
                 {"QueryRemove", "CancelRemove"}, SimPnp::NodeState::Started, true},
        // Without open files the removal follows at once, with its stop.
        Sequence{"SurpriseRemovalWithoutOpens", false, false,
                 [](SimPnp::DeviceNode& n) {
                   n.SurpriseRemove();
                   return STATUS_SUCCESS;
                 },
                 STATUS_SUCCESS, {"SurpriseRemoval", "Stop", "Remove", "FreeContext"}, SimPnp::NodeState::Removed,
                 false},
        Sequence{"StopFromStartedIsRefusedByTheManager", false, false,
                 [](SimPnp::DeviceNode& n) { return n.Stop(); }, STATUS_INVALID_DEVICE_STATE, {},
                 SimPnp::NodeState::Started, true}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

TEST_F(KsFixture, StopFreesFreeOnStopCreateItemsAndRestartKeepsTheOthers) {
  ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
  ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
  ASSERT_EQ(node->Stop(), STATUS_SUCCESS);
  EXPECT_FALSE(KsDevice()->Started);
  ASSERT_EQ(node->Start(), STATUS_SUCCESS);
  // The descriptor's factory comes back; the free-on-stop one has no create
  // item any more, so its interfaces stay off.
  EXPECT_EQ(Enabled(KSCATEGORY_TOPOLOGY).size(), 1u);
  EXPECT_EQ(Enabled(KSCATEGORY_RENDER).size(), 0u);
  // Disabling and enabling device classes is the driver's to do.
  PKSFILTERFACTORY control = KsDeviceGetFirstChildFilterFactory(KsDevice());
  EXPECT_EQ(KsFilterFactorySetDeviceClassesState(control, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Enabled(KSCATEGORY_TOPOLOGY).size(), 0u);
  EXPECT_EQ(KsFilterFactorySetDeviceClassesState(control, FALSE), STATUS_SUCCESS);  // already off
  EXPECT_EQ(KsFilterFactorySetDeviceClassesState(control, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Enabled(KSCATEGORY_TOPOLOGY).size(), 1u);
}

TEST_F(KsFixture, PowerChangesReachTheDriverInOrder) {
  ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
  State().TakeLog();
  ASSERT_EQ(node->Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(KsDevice()->DevicePowerState, PowerDeviceD3);
  EXPECT_EQ(KsDevice()->SystemPowerState, PowerSystemSleeping3);
  ASSERT_EQ(node->Wake(), STATUS_SUCCESS);
  EXPECT_EQ(KsDevice()->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(KsDevice()->SystemPowerState, PowerSystemWorking);
  EXPECT_EQ(State().TakeLog(), (Log{"QueryPower", "SetPower", "SetPower"}));  // no query going up
  std::lock_guard lock(State().mutex);
  EXPECT_EQ(State().power, (std::vector<std::pair<DEVICE_POWER_STATE, DEVICE_POWER_STATE>>{
                               {PowerDeviceD3, PowerDeviceD0}, {PowerDeviceD0, PowerDeviceD3}}));
}

TEST_F(KsFixture, RefusedAddLeavesNoDeviceBehind) {
  State().failAdd = true;
  EXPECT_EQ(node->Plug(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(node->State(), SimPnp::NodeState::Absent);
  EXPECT_EQ(node->Top(), bus->PhysicalDevice());
  EXPECT_TRUE(KrKernel::DeviceInterfaces(nullptr, false).empty());
}

TEST_F(KsFixture, AddFailsCleanlyWhenTheBagCannotGrow) {
  // The driver's context goes into the device's bag; the bag's entry is the
  // second allocation of its tag's kind... fail every bag entry instead.
  KrKernel::FailNthAllocation(1, KrKernel::TagFromText("KsBg"));
  EXPECT_EQ(node->Plug(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kContextTag).blocks, 0u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsDv")).blocks, 0u);
  EXPECT_EQ(node->Top(), bus->PhysicalDevice());
}

TEST_F(KsFixture, ObjectBagCountsAddsAndFreesAtRemoval) {
  ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
  PKSDEVICE ks = KsDevice();
  static std::vector<int> freed;
  freed.clear();
  static int a = 1, b = 2;
  auto record = [](PVOID item) { freed.push_back(*static_cast<int*>(item)); };
  ASSERT_EQ(KsAddItemToObjectBag(ks->Bag, &a, record), STATUS_SUCCESS);
  ASSERT_EQ(KsAddItemToObjectBag(ks->Bag, &b, record), STATUS_SUCCESS);
  ASSERT_EQ(KsAddItemToObjectBag(ks->Bag, &b, record), STATUS_SUCCESS);
  EXPECT_EQ(KsRemoveItemFromObjectBag(ks->Bag, &b, TRUE), 1u);  // one reference left: not freed
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(KsRemoveItemFromObjectBag(ks->Bag, &b, TRUE), 0u);
  EXPECT_EQ(freed, (std::vector<int>{2}));
  EXPECT_EQ(KsRemoveItemFromObjectBag(ks->Bag, &b, TRUE), 0u);  // no longer in the bag
  EXPECT_EQ(freed.size(), 1u);
  ASSERT_EQ(node->RequestRemove(), STATUS_SUCCESS);
  EXPECT_EQ(freed, (std::vector<int>{2, 1}));
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsBg")).blocks, 0u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kContextTag).blocks, 0u);
}

TEST_F(KsFixture, FactoryWithoutCategoriesOrWithBadDescriptor) {
  ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
  PDEVICE_OBJECT fdo = KsDevice()->FunctionalDeviceObject;
  KSFILTER_DESCRIPTOR bad = kWaveFilter;
  bad.PinDescriptorsCount = 1;  // pins announced, none given
  PKSFILTERFACTORY factory = reinterpret_cast<PKSFILTERFACTORY>(1);
  EXPECT_EQ(KsCreateFilterFactory(fdo, &bad, nullptr, nullptr, 0, nullptr, nullptr, &factory),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(KsCreateFilterFactory(bus->PhysicalDevice(), &kWaveFilter, nullptr, nullptr, 0, nullptr, nullptr,
                                  &factory),
            STATUS_INVALID_PARAMETER);  // not a KS device
  KSFILTER_DESCRIPTOR hidden = kWaveFilter;
  hidden.CategoriesCount = 0;
  ASSERT_EQ(KsCreateFilterFactory(fdo, &hidden, nullptr, nullptr, 0, nullptr, nullptr, &factory), STATUS_SUCCESS);
  EXPECT_EQ(KsFilterFactoryGetSymbolicLink(factory), nullptr);
  EXPECT_EQ(KsDeleteFilterFactory(factory), STATUS_SUCCESS);
}

}  // namespace
}  // namespace KsTest
