// The USB transport: the driver's link to the USB stack below it. It binds
// the USB bus interface, reads the descriptors, selects the configuration and
// the interfaces, keeps the pipe records, sends control requests, bulk MIDI
// transfers and the internal device controls, and names the per-device
// registry value. The isochronous engine works on its pipes; the MIDI port
// engine uses its bulk pipes (MidiBulkPipes).
#pragma once

#include <ntddk.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "MidiTypes.h"

constexpr ULONG kUsbMaxPipes = 30;
constexpr ULONG kUsbPipeDataBuffers = 15;
// A format-type descriptor is at most 255 bytes: 8 + 3 x 82.
constexpr ULONG kUsbMaxDiscreteRates = 82;
// The largest configuration descriptor the transport reads.
constexpr ULONG kUsbMaxConfigurationLength = 0x4000;
constexpr ULONG kUsbValueNameLength = 256;  // UTF-16 units, without the terminator
constexpr LONG kUsbBulkInMaxFailures = 4;

// One interface of the device's interface table and the alternate setting
// that carries its stream.
struct UsbInterfaceTableEntry {
  UCHAR interfaceNumber;
  UCHAR streamingAlternate;
};

struct UsbInterfaceTable {
  ULONG count;
  const UsbInterfaceTableEntry* entries;
};

// What the class-specific descriptors of an alternate setting say about its
// stream.
struct UsbFormatInfo {
  BOOLEAN in;
  BOOLEAN midiStreaming;
  BOOLEAN asynchronous;
  UCHAR terminalLink;
  USHORT formatTag;
  UCHAR channels;
  UCHAR subframeSize;
  UCHAR bitResolution;
  ULONG rateCount;  // discrete rates; 0 with a minimum and maximum (or none)
  ULONG minRate;
  ULONG maxRate;
  ULONG rates[kUsbMaxDiscreteRates];
};

struct UsbBulkTransfer;

// One endpoint of the selected alternate settings (pool tag "Pipe").
struct UsbPipe {
  UCHAR endpointAddress;  // bit 7 set: IN
  USBD_PIPE_TYPE type;
  ULONG maximumPacketSize;  // bytes per (micro)frame, transactions included
  UCHAR interval;
  USBD_PIPE_HANDLE handle;
  UCHAR interfaceNumber;
  UCHAR alternateSetting;
  UCHAR interfaceClass;
  UCHAR interfaceSubClass;
  BOOLEAN feedback;
  BOOLEAN active;
  UsbFormatInfo format;
  // Isochronous pipes: 15 buffers of 4 x packetsPerMs x maximumPacketSize
  // bytes, physically contiguous on the OUT data pipes.
  PUCHAR dataBuffers[kUsbPipeDataBuffers];
  ULONG dataBufferSize;
  BOOLEAN contiguous;
  LONG volatile inFlight;
  KEVENT idleEvent;  // signalled while nothing is in flight
  // Bulk and interrupt transfers in flight, under the transport's bulk lock.
  LIST_ENTRY transfers;
  BOOLEAN stopping;
  LONG consecutiveFailures;
};

// Streaming parameters set from the bus speed.
struct UsbStreamParameters {
  BOOLEAN highSpeed;
  ULONG packetsPerSecond;
  ULONG packetsPerMs;
  ULONG urbPackets;
  BOOLEAN volatile streaming;
};

// Received bulk MIDI bytes, at DISPATCH_LEVEL.
typedef void (*UsbMidiInputCallback)(PVOID context, const UCHAR* bytes, ULONG length);

class UsbTransport : public MidiBulkPipes {
 public:
  // The device's stack: the device below the driver (where requests go), the
  // physical device (its properties), the driver's remove lock (held by
  // every request sent; none in bare tests) and the driver's registry key.
  struct Binding {
    PDEVICE_OBJECT lowerDevice;
    PDEVICE_OBJECT physicalDevice;
    PIO_REMOVE_LOCK removeLock;
    PCWSTR registryPath;
  };

  UsbTransport();
  ~UsbTransport();
  UsbTransport(const UsbTransport&) = delete;
  UsbTransport& operator=(const UsbTransport&) = delete;

  void Bind(const Binding& binding);

  NTSTATUS TransportOpen(const UsbInterfaceTable& interfaceTable);
  void TransportClose();
  NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
  // Mode 0: every streaming interface of the table to its streaming
  // alternate; mode 1: to alternate 0.
  NTSTATUS SelectStreamingAlternates(ULONG mode);

  // Get-descriptor into a new buffer (pool tag "MUSB", freed by the caller
  // with ExFreePoolWithTag); *returned holds the bytes the device sent.
  NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, PUCHAR* buffer, ULONG* returned);
  // Sends one URB and waits at most 5 s (PASSIVE_LEVEL).
  NTSTATUS SendUrbSync(PURB urb);
  // Class request to an interface or entity; *length in: the buffer's bytes,
  // out: the bytes transferred.
  NTSTATUS ClassRequest(BOOLEAN in, UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG* length);
  // Vendor request; recipient 0 device, 1 interface, 2 endpoint, 3 other.
  NTSTATUS VendorRequest(BOOLEAN in, UCHAR recipient, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                         ULONG* length);
  NTSTATUS ResetPipe(UsbPipe* pipe);
  NTSTATUS ResetPort();
  NTSTATUS CyclePort();
  NTSTATUS GetTopologyAddress(PUSB_TOPOLOGY_ADDRESS address);
  NTSTATUS GetCurrentFrame(PULONG frame);

  // Bulk MIDI.
  void SetMidiInputCallback(UsbMidiInputCallback callback, PVOID context);
  NTSTATUS StartBulkRead(UsbPipe* pipe, ULONG count);
  LONG AppendMidiEvent(const MidiEvent& event, ULONG cable) override;
  ULONG MidiOutPacketRoom(ULONG transfers) override;
  void FlushMidiOut() override;
  ULONG MidiOutTransfersInFlight() override;
  MidiPacketLayout MidiLayout() override;
  NTSTATUS SubmitBulkOut(UsbBulkTransfer* transfer);
  void StopBulkPipes();

  // The per-device registry value.
  const WCHAR* DeviceSettingValueName();
  NTSTATUS WriteDeviceSetting(ULONG value);

  // The isochronous engine's side: every data completion signals it; its
  // transfers go down as every other request, each holding the remove lock.
  void SignalIsoDataCompletion();
  PDEVICE_OBJECT LowerDevice() const { return binding_.lowerDevice; }
  BOOLEAN AcquireRemoveLock(PVOID tag);
  void ReleaseRemoveLock(PVOID tag);
  NTSTATUS SubmitIrp(PIRP irp) { return SubmitToLowerDriver(irp, FALSE); }
  UsbStreamParameters& Stream() { return stream_; }

  // What was read and selected.
  BOOLEAN BusInterfaceBound() const { return busBound_; }
  const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const { return deviceDescriptor_; }
  const WCHAR* ManufacturerString() const { return manufacturer_; }
  const WCHAR* ProductString() const { return product_; }
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor() const { return configuration_; }
  ULONG InterfaceCount() const { return interfaceCount_; }
  const USBD_INTERFACE_INFORMATION* Interface(ULONG index) const {
    return index < interfaceCount_ ? interfaces_[index] : nullptr;
  }
  ULONG PipeCount() const { return pipeCount_; }
  UsbPipe* Pipe(ULONG index) const { return index < pipeCount_ ? pipes_[index] : nullptr; }
  UsbPipe* FindPipe(UCHAR endpointAddress) const;
  UsbPipe* MidiInPipe() const;
  UsbPipe* MidiOutPipe() const;
  // Clock entities (high speed only; 0 when absent).
  UCHAR ClockSourceId() const { return clockSourceId_; }
  BOOLEAN ClockSourceFixed() const { return clockSourceFixed_; }
  UCHAR ClockSelectorId() const { return clockSelectorId_; }
  LONGLONG LastIsoCompletionTime() const { return lastIsoCompletion_; }

 private:
  struct SyncContext;
  static IO_COMPLETION_ROUTINE SyncComplete;
  static IO_COMPLETION_ROUTINE BulkInComplete;
  static IO_COMPLETION_ROUTINE BulkOutComplete;

  NTSTATUS QueryBusInterface();
  NTSTATUS ReadDescriptors();
  NTSTATUS ReadString(UCHAR index, WCHAR* text);
  NTSTATUS ValidateConfiguration() const;
  NTSTATUS SelectConfiguration();
  NTSTATUS KeepInterface(const USBD_INTERFACE_INFORMATION* info);
  NTSTATUS BuildPipes(const USBD_INTERFACE_INFORMATION* info);
  void FreePipesOf(UCHAR interfaceNumber);
  void FreePipe(UsbPipe* pipe);
  NTSTATUS ParseStreamingDescriptors(UCHAR interfaceNumber, UCHAR alternateSetting, UsbFormatInfo* format);
  PUSB_INTERFACE_DESCRIPTOR FindInterfaceDescriptor(UCHAR interfaceNumber, UCHAR alternateSetting) const;
  PUSB_ENDPOINT_DESCRIPTOR FindEndpointDescriptor(PUSB_INTERFACE_DESCRIPTOR alternate, UCHAR address) const;
  NTSTATUS FindClockEntities();
  void FreeAll();

  // Sends an IRP whose next stack location is set up and waits at most
  // `timeoutMs` (kNoTimeout: for as long as it takes); frees the IRP.
  NTSTATUS SendIrpSync(PIRP irp, BOOLEAN control, LONG timeoutMs);
  // Sends an internal device control and waits at most `timeoutMs`.
  NTSTATUS SendInternalSync(ULONG ioControlCode, PVOID argument1, BOOLEAN control, LONG timeoutMs);
  NTSTATUS SubmitToLowerDriver(PIRP irp, BOOLEAN control);
  NTSTATUS ControlRequest(USHORT function, BOOLEAN in, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                          ULONG* length);

  UsbBulkTransfer* NewBulkTransfer(UsbPipe* pipe, BOOLEAN in, ULONG size);
  NTSTATUS SendBulkTransfer(UsbBulkTransfer* transfer);
  void EndBulkTransfer(UsbBulkTransfer* transfer);
  void ReleaseBulkTransfer(UsbBulkTransfer* transfer);
  void CancelPipeTransfers(UsbPipe* pipe);
  BOOLEAN IsMidiPipe(const UsbPipe* pipe) const;

  Binding binding_{};
  USB_BUS_INTERFACE_USBDI_V1 bus_{};
  BOOLEAN busBound_ = FALSE;
  UsbStreamParameters stream_{};
  USB_DEVICE_DESCRIPTOR deviceDescriptor_{};
  WCHAR manufacturer_[128] = {};
  WCHAR product_[128] = {};
  PUSB_CONFIGURATION_DESCRIPTOR configuration_ = nullptr;
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  PUSBD_INTERFACE_INFORMATION interfaces_[32] = {};
  ULONG interfaceCount_ = 0;
  UsbPipe* pipes_[kUsbMaxPipes] = {};
  ULONG pipeCount_ = 0;
  UsbInterfaceTableEntry table_[32] = {};
  ULONG tableCount_ = 0;
  UCHAR clockSourceId_ = 0;
  BOOLEAN clockSourceFixed_ = FALSE;
  UCHAR clockSelectorId_ = 0;

  KMUTEX submissionMutex_;
  KMUTEX controlMutex_;
  KEVENT isoCompletionEvent_;
  LONGLONG volatile lastIsoCompletion_ = 0;

  KSPIN_LOCK bulkLock_;
  KSPIN_LOCK midiOutLock_;
  UsbBulkTransfer* midiOutPending_ = nullptr;
  UsbMidiInputCallback midiInput_ = nullptr;
  PVOID midiInputContext_ = nullptr;

  BOOLEAN valueNameBuilt_ = FALSE;
  WCHAR valueName_[kUsbValueNameLength + 1] = {};
};
