// The control filter on the whole driver: a user-mode client opens it by its
// interface path on the plugged simulated controller and uses the
// driver-control and extension sets the way an ASIO driver does; opens are
// listed on the device object, bad requests are refused without writing
// outside the caller's buffers.
#include <cstring>

#include "ControlFilter.h"
#include "DriverControlProtocol.h"
#include "KsDeviceTestRig.h"
#include "kr_ks_user.h"
#include "windows.h"

namespace {

using namespace DriverControl;

class ControlFilter : public KsDeviceTest::KsDeviceFixture {
 protected:
  void SetUp() override {
    KsDeviceFixture::SetUp();
    KrKsUser::Connect();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    ASSERT_NE(Self(), nullptr);
    auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(paths.size(), 1u);
    path = paths[0];
    filter = Open();
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    KrKernel::SetProcessIs32Bit(false);
    for (HANDLE h : events) CloseHandle(h);
    for (HANDLE h : opens) CloseHandle(h);
    UsbTest::Step(5 * Sim::kMillisecond);
    KsDeviceFixture::TearDown();
  }

  HANDLE Open() {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) opens.push_back(h);
    return h;
  }
  void Close(HANDLE h) {
    std::erase(opens, h);
    CloseHandle(h);
  }
  HANDLE MakeEvent() {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    events.push_back(e);
    return e;
  }

  // One property request: the header (and what follows it in `request`,
  // when given) and `size` bytes of data. Returns the Win32 error (0:
  // success); `returned` gets the bytes answered.
  DWORD Call(HANDLE h, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size, DWORD* returned = nullptr,
             void* request = nullptr, ULONG requestSize = 0) {
    PropertyHeader header{set, id, flags};
    IndexedProperty indexed{};
    if (!request) {
      indexed.Property = header;
      request = &indexed;
      requestSize = sizeof header;
    } else {
      std::memcpy(request, &header, sizeof header);
    }
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, request, requestSize, data, size, &got, nullptr);
    if (returned) *returned = got;
    return ok ? ERROR_SUCCESS : GetLastError();
  }
  DWORD Get(ULONG id, void* data, ULONG size, DWORD* returned = nullptr) {
    return Call(filter, KSPROPSETID_DriverControl, id, KSPROPERTY_TYPE_GET, data, size, returned);
  }
  DWORD Set(ULONG id, void* data, ULONG size) {
    return Call(filter, KSPROPSETID_DriverControl, id, KSPROPERTY_TYPE_SET, data, size);
  }
  DWORD GetIndexed(ULONG id, ULONG index, void* data, ULONG size) {
    IndexedProperty request{};
    request.Index = index;
    return Call(filter, KSPROPSETID_DriverControl, id, KSPROPERTY_TYPE_GET, data, size, nullptr, &request,
                sizeof request);
  }
  ULONG GetValue(ULONG id) {
    ULONG v = 0xDEADBEEF;
    EXPECT_EQ(Get(id, &v, sizeof v), DWORD(ERROR_SUCCESS)) << id;
    return v;
  }
  DWORD SetValue(ULONG id, ULONG v) { return Set(id, &v, sizeof v); }

  // The change event of DriverControl, enabled on an open.
  HANDLE EnableChange(HANDLE h) {
    struct {
      KSEVENT request;
      KSEVENTDATA data;
    } e{};
    e.request.Set = KSEVENTSETID_DriverControl;
    e.request.Id = KSEVENT_DRIVERCONTROL_CHANGE;
    e.request.Flags = KSEVENT_TYPE_ENABLE;
    e.data.NotificationType = KSEVENTF_EVENT_HANDLE;
    e.data.EventHandle.Event = MakeEvent();
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_KS_ENABLE_EVENT, &e.request, sizeof e.request, &e.data, sizeof e.data,
                                &returned, nullptr));
    return e.data.EventHandle.Event;
  }
  static bool Signalled(HANDLE e) {
    const bool set = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
    ResetEvent(e);
    return set;
  }

  // The contexts of the device's opens, in list order.
  std::vector<ControlFilterContext*> Contexts() {
    std::vector<ControlFilterContext*> list;
    ForEachControlFilter(Self(), [&](ControlFilterContext* c) { list.push_back(c); });
    return list;
  }

  std::string path;
  HANDLE filter = INVALID_HANDLE_VALUE;
  std::vector<HANDLE> opens;
  std::vector<HANDLE> events;
};

// The failure statuses as a user-mode caller sees them.
DWORD Unsuccessful() { return DWORD(ERROR_GEN_FAILURE); }

TEST_F(ControlFilter, OpensAreListedOnTheDeviceAndTheNoneOpenEventFollowsThem) {
  DeviceObject* self = Self();
  EXPECT_EQ(self->openControlFilters, 1);
  EXPECT_EQ(KeReadStateEvent(&self->noControlFilterOpen), 0);
  HANDLE second = Open();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(self->openControlFilters, 2);
  auto contexts = Contexts();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_NE(contexts[0], contexts[1]);
  EXPECT_NE(contexts[0]->stream, nullptr);
  Close(second);
  Close(filter);
  filter = INVALID_HANDLE_VALUE;
  EXPECT_EQ(self->openControlFilters, 0);
  EXPECT_TRUE(Contexts().empty());
  EXPECT_NE(KeReadStateEvent(&self->noControlFilterOpen), 0);
}

// An open that could not be put on the device's list would miss the
// device's events and its reset signal, one without its direct client could
// do nothing: either is refused, and nothing of it stays.
TEST_F(ControlFilter, CreateFailsWhenAnyOfItsPartsCannotBeAllocated) {
  const auto before = KrKernel::PoolUsageOfTag(kTagControlFilter).blocks;
  for (uint64_t nth : {1u, 2u, 3u}) {  // the list node, the context, the direct client
    KrKernel::FailNthAllocation(nth, kTagControlFilter);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << nth;
    KrKernel::ClearAllocationFailures();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(Self()->openControlFilters, 1) << nth;
    EXPECT_EQ(Contexts().size(), 1u) << nth;
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagControlFilter).blocks, before) << nth;
  }
  HANDLE again = Open();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Contexts().size(), 2u);
}

// The block is zeroed before it is filled; at most 36 kinds per direction,
// nothing past the 344 bytes is written.
TEST_F(ControlFilter, DeviceInformationBlock) {
  std::vector<UCHAR> buffer(512, 0xAA);
  DWORD returned = 0;
  ASSERT_EQ(Get(KSPROPERTY_DRIVERCONTROL_DEVICE_INFO, buffer.data(), ULONG(buffer.size()), &returned),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(returned, sizeof(DeviceInfoBlock));
  DeviceInfoBlock block;
  std::memcpy(&block, buffer.data(), sizeof block);
  EXPECT_EQ(block.InputChannels, 6u);
  EXPECT_EQ(block.OutputChannels, 4u);
  EXPECT_EQ(block.ProductId, ULONG(kKr4400ProductId));
  EXPECT_EQ(block.One, 1u);
  EXPECT_EQ(block.ModelValue16, 512u);
  EXPECT_EQ(block.ModelValue340, 96u);
  EXPECT_STREQ(block.ProductName, Self()->model->GetProductNameA());
  EXPECT_LT(std::strlen(block.ProductName), 32u);
  StreamConfiguration config{};
  Self()->model->GetStreamConfiguration(&config);
  for (ULONG i = 0; i < kMaxDeviceChannels; ++i) {
    EXPECT_EQ(block.InputKinds[i], i < 6 ? config.inputChannelTypes[i] : 0u) << i;
    EXPECT_EQ(block.OutputKinds[i], i < 4 ? config.outputChannelTypes[i] : 0u) << i;
  }
  for (size_t i = sizeof block; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAA) << i;
  // Too small a buffer is refused by size before anything runs.
  UCHAR small[343];
  std::memset(small, 0x55, sizeof small);
  EXPECT_NE(Get(KSPROPERTY_DRIVERCONTROL_DEVICE_INFO, small, sizeof small), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(small[0], 0x55);
}

TEST_F(ControlFilter, VersionRateListAndClockValues) {
  DriverVersionRecord version{};
  ASSERT_EQ(Get(KSPROPERTY_DRIVERCONTROL_VERSION, &version, sizeof version), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(version.Ready, 7u);
  EXPECT_EQ(version.Version, 3502u);
  EXPECT_EQ(version.Reserved1 | version.Reserved2 | version.Reserved4, 0u);
  ULONG w[4];
  Self()->model->GetDeviceVersion(&w[0], &w[1], &w[2], &w[3]);
  EXPECT_EQ(std::memcmp(version.DeviceVersion, w, sizeof w), 0);

  RateListHeader header{0xFFFF, 9, 9, 9};
  ASSERT_EQ(Get(KSPROPERTY_DRIVERCONTROL_RATE_LIST, &header, sizeof header), DWORD(ERROR_SUCCESS));
  StreamConfiguration config{};
  Self()->model->GetStreamConfiguration(&config);
  EXPECT_EQ(header.ChangeCounter, config.generation);
  ASSERT_EQ(header.RateCount, config.rateCount);
  ASSERT_GE(header.RateCount, 1u);
  EXPECT_EQ(header.CurrentIndex, 0u);
  EXPECT_EQ(header.LockedIndex, kNoLockedRate);
  RateListEntry entry{};
  ASSERT_EQ(GetIndexed(KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY, 0, &entry, sizeof entry), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(entry.ChangeCounter, config.generation);
  EXPECT_EQ(entry.Index, 0u);
  EXPECT_EQ(entry.Rate, 44100u);
  EXPECT_EQ(GetIndexed(KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY, header.RateCount, &entry, sizeof entry),
            Unsuccessful());
  // An indexed request without its index is refused by size.
  EXPECT_NE(Get(KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY, &entry, sizeof entry), DWORD(ERROR_SUCCESS));

  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE), 44100u);
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_CLOCK_STATUS), Self()->model->GetClockStatus() == 2 ? 2u : 
            Self()->model->GetClockStatus() == 1 ? 1u : 0u);
  ClockSelectionRecord clock{9, 9, 9};
  ASSERT_EQ(Get(KSPROPERTY_DRIVERCONTROL_CLOCK_SELECTION, &clock, sizeof clock), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(clock.Group, 0u);
  EXPECT_EQ(clock.SourceCount, 1u);
  EXPECT_EQ(clock.SelectedSource, 0u);
  ClockSourceDescriptor descriptor;
  std::memset(&descriptor, 0x77, sizeof descriptor);
  EXPECT_EQ(GetIndexed(KSPROPERTY_DRIVERCONTROL_CLOCK_SOURCE_DESCRIPTOR, 0, &descriptor, sizeof descriptor),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(descriptor.Words[0] | descriptor.Words[3], 0u);
  EXPECT_EQ(GetIndexed(KSPROPERTY_DRIVERCONTROL_CLOCK_SOURCE_DESCRIPTOR, 1, &descriptor, sizeof descriptor),
            Unsuccessful());
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_STREAMING), 0u);
}

// The fixed answers: id 16 always fails, ids 19 and 20 answer zeros, the
// mode SET succeeds although the model refuses the operation, the client
// mark is set by any data.
TEST_F(ControlFilter, FixedAnswers) {
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_RESERVED16, 1), Unsuccessful());
  std::vector<UCHAR> block(1024, 0xCC);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERCONTROL_BLOCK1024, block.data(), ULONG(block.size())), DWORD(ERROR_SUCCESS));
  for (UCHAR b : block) ASSERT_EQ(b, 0);
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_VALUE20), 0u);
  USHORT mode[2] = {1, 7};
  EXPECT_EQ(Set(KSPROPERTY_DRIVERCONTROL_DEVICE_MODE, mode, sizeof mode), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Self()->model->SetDeviceMode(TRUE, 7), kModelRefused);
  EXPECT_EQ(Contexts()[0]->vendorClient, 0);
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_CLIENT_FLAG, 0), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Contexts()[0]->vendorClient, 1);
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_MODEL_FLAG), 0u);
  ULONG counters[64];
  std::memset(counters, 0x11, sizeof counters);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERCONTROL_COUNTERS_A, counters, sizeof counters), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Get(KSPROPERTY_DRIVERCONTROL_COUNTERS_B, counters, sizeof counters), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_CORE_SWITCH, 1), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_CORE_SWITCH), 1u);
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_CORE_SWITCH, ULONG(-5)), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_CORE_SWITCH), 0u);
}

// The per-rate value 64 is the smallest size, the model's 32 the step:
// 64, 96, ... 4096.
TEST_F(ControlFilter, BufferLimitsAndTheBufferSizeSet) {
  ControlFilterContext* context = Contexts()[0];
  ULONG minimum = 0, maximum = 0;
  LONG granularity = 0;
  context->GetBufferLimits(&minimum, &maximum, &granularity);
  EXPECT_EQ(minimum, 64u);
  EXPECT_EQ(maximum, 4096u);
  EXPECT_EQ(granularity, 32);
  DirectClientStream* direct = context->Direct();
  for (ULONG valid : {64u, 96u, 256u, 4096u}) EXPECT_EQ(direct->ValidateBufferSize(valid), valid);

  HANDLE second = Open();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  HANDLE change = EnableChange(filter);
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE), 512u);
  // A size validation would round fails and changes nothing.
  for (ULONG bad : {100u, 32u, 8192u}) {
    EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, bad), Unsuccessful()) << bad;
    EXPECT_EQ(Self()->bufferSize, 512u);
  }
  EXPECT_FALSE(Signalled(change));
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, 256), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Self()->bufferSize, 256u);
  EXPECT_TRUE(Signalled(change));
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE), 256u);
  // Every open learns of the change.
  for (ControlFilterContext* open : Contexts()) EXPECT_EQ(open->Direct()->Status() & kStatusBufferSizeChanged, kStatusBufferSizeChanged);
  EXPECT_EQ(direct->FramesPerPeriod() == 0 || direct->SubBlockCount() >= 1, true);
  // The same size again changes nothing.
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, 256), DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(Signalled(change));
}

// A rate outside the list fails and still tells the clients; a listed rate
// the device runs at succeeds.
TEST_F(ControlFilter, SampleRateSet) {
  HANDLE change = EnableChange(filter);
  for (ULONG rate : {48000u, 0u, 44101u}) {
    EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, rate), Unsuccessful()) << rate;
    EXPECT_TRUE(Signalled(change)) << rate;
  }
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, 44100), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(Signalled(change));
  EXPECT_EQ(Self()->requestedRate, 44100u);
  EXPECT_EQ(GetValue(KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE), 44100u);
}

// Reset events: one per open, referenced as an event (a 32-bit caller's
// 4-byte handle is widened), released and stored again; surprise removal
// signals it.
TEST_F(ControlFilter, ResetEvent) {
  HANDLE reset = MakeEvent();
  ResetEventRecord record{reinterpret_cast<ULONG64>(reset)};
  EXPECT_EQ(Set(KSPROPERTY_DRIVERCONTROL_RESET_EVENT, &record, sizeof record), DWORD(ERROR_SUCCESS));
  EXPECT_NE(Contexts()[0]->resetEvent, nullptr);
  EXPECT_EQ(Set(KSPROPERTY_DRIVERCONTROL_RESET_EVENT, &record, sizeof record), Unsuccessful());
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_RELEASE_RESET_EVENT, 0), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Contexts()[0]->resetEvent, nullptr);
  EXPECT_EQ(SetValue(KSPROPERTY_DRIVERCONTROL_RELEASE_RESET_EVENT, 0), DWORD(ERROR_SUCCESS));

  // A handle that is no event is refused.
  ResetEventRecord notEvent{reinterpret_cast<ULONG64>(filter)};
  EXPECT_NE(Set(KSPROPERTY_DRIVERCONTROL_RESET_EVENT, &notEvent, sizeof notEvent), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Contexts()[0]->resetEvent, nullptr);

  // A 32-bit caller: the low four bytes hold the handle, the rest is junk.
  KrKernel::SetProcessIs32Bit(true);
  ULONG narrow[2] = {ULONG(reinterpret_cast<ULONG_PTR>(reset)), 0xFFFFFFFF};
  ASSERT_EQ(reinterpret_cast<ULONG_PTR>(reset) >> 31, 0u);
  EXPECT_EQ(Set(KSPROPERTY_DRIVERCONTROL_RESET_EVENT, narrow, sizeof narrow), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(Contexts()[0]->resetHandle, reset);
  KrKernel::SetProcessIs32Bit(false);
  EXPECT_EQ(Contexts()[0]->node->resetEvent, Contexts()[0]->resetEvent);
  KsDeviceTest::RunDriver([&] { Self()->SignalClientResetEvents(); });
  EXPECT_EQ(WaitForSingleObject(reset, 0), DWORD(WAIT_OBJECT_0));
}

// Rows and columns are bounded in 64 bits against the table and the block:
// a wrapping column range or an unbounded row count fails without touching
// memory; a row in range reads and writes back.
TEST_F(ControlFilter, ValueMatrixIsBounded) {
  auto block = std::make_unique<ValueMatrixBlock>();
  struct Case {
    ULONG firstRow, rowCount, firstColumn, columnCount;
  };
  for (Case c : {Case{0, 1, 0xFFFFFFF0u, 0x20}, Case{0, 0xFFFFFFFFu, 0, 1}, Case{0xFFFFFFFFu, 2, 0, 1},
                 Case{63, 2, 0, 1}, Case{0, 1, 60, 8}}) {
    std::memset(block.get(), 0x5A, sizeof *block);
    block->FirstRow = c.firstRow;
    block->RowCount = c.rowCount;
    block->FirstColumn = c.firstColumn;
    block->ColumnCount = c.columnCount;
    EXPECT_EQ(Get(KSPROPERTY_DRIVERCONTROL_VALUE_MATRIX, block.get(), sizeof *block), Unsuccessful())
        << c.firstRow << " " << c.rowCount << " " << c.firstColumn << " " << c.columnCount;
    EXPECT_EQ(Set(KSPROPERTY_DRIVERCONTROL_VALUE_MATRIX, block.get(), sizeof *block), Unsuccessful());
  }
  std::memset(block.get(), 0, sizeof *block);
  block->FirstRow = 1;
  block->RowCount = 1;
  block->FirstColumn = 0;
  block->ColumnCount = 2;
  ASSERT_EQ(Get(KSPROPERTY_DRIVERCONTROL_VALUE_MATRIX, block.get(), sizeof *block), DWORD(ERROR_SUCCESS));
  const ULONG64 original = block->Cells[64 + 1];
  block->Cells[64 + 1] = original ^ 0x1000;
  ASSERT_EQ(Set(KSPROPERTY_DRIVERCONTROL_VALUE_MATRIX, block.get(), sizeof *block), DWORD(ERROR_SUCCESS));
  block->Cells[64 + 1] = 0;
  ASSERT_EQ(Get(KSPROPERTY_DRIVERCONTROL_VALUE_MATRIX, block.get(), sizeof *block), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(block->Cells[64 + 1], original ^ 0x1000);
}

// The extension request: a vendor request to the device's interface, its
// direction the property's, the transfer never longer than the data buffer
// given; a wrong magic value is refused before anything is sent.
TEST_F(ControlFilter, ExtensionClassRequest) {
  auto request = [](ULONG magic, UCHAR code, ULONG length) {
    DriverControl::ExtensionRequest r{};
    r.Magic = magic;
    r.Request = code;
    r.Value = 0x0100;
    r.Index = 0x2800;
    r.TransferLength = length;
    return r;
  };
  auto send = [&](DriverControl::ExtensionRequest r, ULONG flags, void* data, ULONG size) {
    // The transfer runs on the bus: the clock moves while the caller waits.
    DWORD error = 0;
    KsDeviceTest::RunDriver([&] {
      error = Call(filter, KSPROPSETID_Extension, KSPROPERTY_EXTENSION_CLASS_REQUEST, flags, data, size, nullptr, &r,
                   sizeof r);
    });
    return error;
  };
  std::vector<UCHAR> data(256, 0xEE);
  device.ClearSetupLog();
  EXPECT_EQ(send(request(4095, 0x81, 4), KSPROPERTY_TYPE_GET, data.data(), 128), Unsuccessful());
  // Longer than the data buffer given (128 bytes), and longer than any.
  EXPECT_EQ(send(request(DriverControl::kExtensionMagic, 0x81, 129), KSPROPERTY_TYPE_GET, data.data(), 128),
            DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(send(request(DriverControl::kExtensionMagic, 0x01, 0xFFFFFFFF), KSPROPERTY_TYPE_SET, data.data(), 256),
            DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(device.SetupLog().empty());
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], 0xEE) << i;

  // The transfer's own status comes back as it is; what matters here is
  // what reached the bus.
  for (UCHAR i = 0; i < 4; ++i) data[i] = UCHAR(0xA0 + i);
  send(request(DriverControl::kExtensionMagic, 0x01, 4), KSPROPERTY_TYPE_SET, data.data(), 128);
  send(request(DriverControl::kExtensionMagic, 0x81, 4), KSPROPERTY_TYPE_GET, data.data(), 128);
  auto log = device.SetupLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup[0], 0x41);  // vendor, out, to the interface
  EXPECT_EQ(log[0].setup[1], 0x01);
  EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));  // the property data as sent
  EXPECT_EQ(log[1].setup[0], 0xC1);  // vendor, in, to the interface
  EXPECT_EQ(log[1].setup[1], 0x81);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.setup[2] | entry.setup[3] << 8, 0x0100);
    EXPECT_EQ(entry.setup[4] | entry.setup[5] << 8, 0x2800);
    EXPECT_EQ(entry.setup[6] | entry.setup[7] << 8, 4);
  }
  for (size_t i = 128; i < data.size(); ++i) ASSERT_EQ(data[i], 0xEE) << i;
}

// Which of GET and SET each id serves; ids 3 and 6 do not exist.
TEST_F(ControlFilter, OperationsEachIdServes) {
  struct Row {
    ULONG id;
    bool get, set;
  };
  const Row rows[] = {{3, false, false}, {6, false, false}, {KSPROPERTY_DRIVERCONTROL_DEVICE_INFO, true, false},
                      {KSPROPERTY_DRIVERCONTROL_CLIENT_FLAG, false, true},
                      {KSPROPERTY_DRIVERCONTROL_RESET_EVENT, false, true},
                      {KSPROPERTY_DRIVERCONTROL_STREAMING, true, false},
                      {KSPROPERTY_DRIVERCONTROL_DEVICE_MODE, false, true}, {25, false, false}};
  std::vector<UCHAR> data(512);
  for (const Row& row : rows) {
    if (!row.get) {
      EXPECT_EQ(Get(row.id, data.data(), ULONG(data.size())), DWORD(ERROR_NOT_FOUND)) << row.id;
    }
    if (!row.set) {
      EXPECT_EQ(Set(row.id, data.data(), ULONG(data.size())), DWORD(ERROR_NOT_FOUND)) << row.id;
    }
  }
}

// Closing an open tells the others.
TEST_F(ControlFilter, ClosingAnOpenRaisesTheChangeEventOnTheOthers) {
  HANDLE second = Open();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  HANDLE change = EnableChange(filter);
  EXPECT_FALSE(Signalled(change));
  Close(second);
  KrKernel::WaitIdle();
  EXPECT_TRUE(Signalled(change));
  EXPECT_EQ(Contexts().size(), 1u);
}

}  // namespace
