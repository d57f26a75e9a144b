// The streaming pins of a MIDI filter. The MIDI In pin takes what an
// application writes (music-format or DirectMusic-format frames) and sends it
// to the device's output port through an output client of the MIDI
// interface; the MIDI Out pin fills the application's frames with what the
// device's input port received, through an input client.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <atomic>

#include "DeviceObject.h"
#include "MidiInterface.h"

// DirectMusic stream records and the synthesizer property structures.
KR_DEFINE_GUID(KSPROPSETID_SynthClock, 0xFEDFAE26, 0xE46E, 0x11D1, 0xAA, 0xCE, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);

#pragma pack(push, 4)
typedef struct {
  ULONG cbEvent;
  ULONG dwChannelGroup;
  LONGLONG rtDelta;
  ULONG dwFlags;
} DMUS_EVENTHEADER, *PDMUS_EVENTHEADER;
#pragma pack(pop)
static_assert(sizeof(DMUS_EVENTHEADER) == 20, "DMUS_EVENTHEADER layout");
#define DMUS_EVENT_STRUCTURED 0x00000001

typedef struct {
  GUID Guid;
  ULONG Flags;
  ULONG MemorySize;
  ULONG MaxChannelGroups;
  ULONG MaxVoices;
  ULONG MaxAudioChannels;
  ULONG EffectFlags;
  WCHAR Description[128];
} SYNTH_CAPS, *PSYNTH_CAPS;
static_assert(sizeof(SYNTH_CAPS) == 296, "SYNTH_CAPS layout");
#define SYNTH_PC_EXTERNAL 0x00000002

typedef struct {
  ULONG ValidParams;
  ULONG Voices;
  ULONG ChannelGroups;
  ULONG AudioChannels;
  ULONG SampleRate;
  ULONG EffectsFlags;
  ULONG Share;
} SYNTH_PORTPARAMS, *PSYNTH_PORTPARAMS;
static_assert(sizeof(SYNTH_PORTPARAMS) == 28, "SYNTH_PORTPARAMS layout");
#define SYNTH_PORTPARAMS_CHANNELGROUPS 0x00000002

constexpr ULONG kTagMidiPin = PoolTag("PcNw");
constexpr ULONG kTagMidiDelivery = PoolTag("MiCq");
constexpr ULONG kMidiNoPort = 0xFFFFFFFF;
constexpr ULONG kMidiStreamMusic = 0;
constexpr ULONG kMidiStreamDirectMusic = 1;
constexpr ULONG kMidiModernFirmware = 0x6000000;
constexpr ULONG kMidiOutFramesPerCall = 128;

// What both pin kinds share: the KS pin, its stream format and port.
class MidiPinContext : public FilterPin {
 public:
  virtual bool HasClient() = 0;

  PKSPIN pin = nullptr;
  ULONG streamFormat = kMidiStreamMusic;
  ULONG port = kMidiNoPort;
  DeviceObject* device = nullptr;
};

// The MIDI Out pin (data flow out): device input -> application.
class MidiOutPin final : public MidiPinContext, public MidiInputClientCallback {
 public:
  bool IsActive() override;
  bool HasClient() override { return client != nullptr; }

  LONG OnMessage(MidiInputClient* from, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete) override;
  void OnDataAvailable(MidiInputClient* from) override;
  void OnConfigurationChanged(MidiInputClient* from, ULONG identifier) override;

  NTSTATUS SetState(KSSTATE to, KSSTATE from);
  NTSTATUS Process();
  // One delivery pass (the pin's own client only).
  void Deliver();
  // Writes one event into the clone's frame and completes it.
  LONG FillFrame(PKSSTREAM_POINTER clone, LONGLONG time, const UCHAR* bytes, ULONG length, bool unstructured);

  MidiInputClient* client = nullptr;
  PIKSREFERENCECLOCK clock = nullptr;
  LONGLONG runStart = 0;
  ULONG readSize = 4;
  ULONG eventsPerPass = 8;
  ULONG firmwareVersion = kMidiModernFirmware;
  std::atomic<LONG> deliveriesRunning{0};
  std::atomic<LONG> inMessage{0};
  KSPIN_LOCK cloneLock = 0;  // guards the clones and the client pointer

 private:
  void ScheduleDelivery();
  bool CloneWaiting() { return KsPinGetFirstCloneStreamPointer(pin) != nullptr; }
  void Flush();
  static void DeliveryWork(PDEVICE_OBJECT, PVOID context);
};

// The MIDI In pin (data flow in): application -> device output.
class MidiInPin final : public MidiPinContext, public MidiOutputClientCallback {
 public:
  bool IsActive() override;
  bool HasClient() override { return client != nullptr; }

  void OnBufferDone(MidiOutputClient* from, const void* buffer) override;
  void OnConfigurationChanged(MidiOutputClient* from, ULONG identifier) override;

  NTSTATUS SetState(KSSTATE to, KSSTATE from);
  NTSTATUS Process();

  MidiOutputClient* client = nullptr;
  KSPIN_LOCK cloneLock = 0;

 private:
  void Flush();
};

// Pin dispatch.
NTSTATUS MidiOutPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS MidiOutPinClose(PKSPIN pin, PIRP irp);
NTSTATUS MidiOutPinProcess(PKSPIN pin);
NTSTATUS MidiOutPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);
NTSTATUS MidiInPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS MidiInPinClose(PKSPIN pin, PIRP irp);
NTSTATUS MidiInPinProcess(PKSPIN pin);
NTSTATUS MidiInPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);
NTSTATUS MidiPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PVOID oldAttributes, const KSDATARANGE* range,
                              const void* attributeRange);
NTSTATUS MidiPinIntersect(PVOID context, PIRP irp, PKSP_PIN pinRequest, PKSDATARANGE callerRange,
                          PKSDATARANGE pinRange, ULONG bufferSize, PVOID data, PULONG dataSize);

extern const KSPIN_DISPATCH kMidiOutPinDispatch;
extern const KSPIN_DISPATCH kMidiInPinDispatch;
