/*
 * Handles each device request in one pass: Ioctl checks its shape, records it, applies the
 * scripted refusals and hands it to Answer, which passes the stateful streaming requests on to
 * Streaming. A timer on the simulated clock plays the part of the hardware, advancing the position
 * and setting events once a START has armed it. Requests, test helpers and the timer callback
 * share one non-recursive mutex; Ioctl holds it for the whole of Answer and Streaming, so nothing
 * below it may lock again. A thread that already holds the mutex must not issue a request or call
 * a locking helper.
 */
#include "ControlFilterDouble.h"

#include <algorithm>
#include <cstring>

namespace AsioTest {

using namespace DriverControl;

ControlFilterDouble::ControlFilterDouble(std::string path) : path_(std::move(path)) {
  KrWin32::DeviceHandlers handlers;
  // The handlers capture this, so the object has to stay at its address until the destructor
  // unregisters the path. A blocked open returns before the counters move, so opens counts
  // successes alone.
  handlers.open = [this](const std::string&, DWORD, DWORD, void** context) -> DWORD {
    std::lock_guard lock(mutex);
    if (blockOpens) return ERROR_FILE_NOT_FOUND;
    ++opens;
    ++handlesOpen;
    *context = this;
    return ERROR_SUCCESS;
  };
  handlers.close = [this](void*) {
    ++closes;
    --handlesOpen;
  };
  handlers.ioctl = [this](void*, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* returned) { return Ioctl(code, in, inSize, out, outSize, returned); };
  KrWin32::RegisterDevicePath(path_, handlers);
}

ControlFilterDouble::~ControlFilterDouble() {
  {
    // The timer callback also captures this, so a pending one is cancelled before the members go
    // away.
    std::lock_guard lock(mutex);
    CancelPeriod();
  }
  KrWin32::UnregisterDevicePath(path_);
}

void ControlFilterDouble::PostStatus(ULONG bits) {
  std::lock_guard lock(mutex);
  statusBits |= bits;
}

bool ControlFilterDouble::SetHalfEvent(int half) {
  std::lock_guard lock(mutex);
  // Masking keeps the index in range: 2 selects event 0 and 3 selects event 1. Position and
  // halfIndex stay as they are.
  HANDLE event = notifyEvents[half & 1];
  return event && SetEvent(event);
}

Sim::Nanos ControlFilterDouble::Period() {
  ULONG rate = rates.at(currentRate);
  // Widening before the multiplication keeps frames times kSecond out of 32-bit arithmetic. 512
  // frames at 48000 Hz give about 10.67 ms.
  return static_cast<Sim::Nanos>(bufferSize) * Sim::kSecond / rate;
}

void ControlFilterDouble::SchedulePeriod() {
  timer_ = Sim::Clock::Instance().ScheduleAfter(Period(), [this] {
    std::lock_guard lock(mutex);
    // This timer has fired, so its id is dropped before anything could try to cancel it.
    timer_ = 0;
    // A callback that was waiting for the mutex while STOP ran ends here and arms nothing further.
    if (!streaming) return;
    position += bufferSize;
    halfIndex ^= 1;
    if (notifyEvents[halfIndex]) SetEvent(notifyEvents[halfIndex]);
    // Each period arms the next one, so a buffer size or rate changed meanwhile takes effect from
    // here on.
    SchedulePeriod();
  });
}

void ControlFilterDouble::CancelPeriod() {
  if (timer_) Sim::Clock::Instance().Cancel(timer_);
  timer_ = 0;
}

std::vector<ControlFilterDouble::Sent> ControlFilterDouble::SentOf(const GUID& set, ULONG id) {
  std::lock_guard lock(mutex);
  std::vector<Sent> out;
  for (const Sent& s : sent)
    if (s.set == set && s.id == id) out.push_back(s);
  return out;
}

void ControlFilterDouble::ClearSent() {
  std::lock_guard lock(mutex);
  sent.clear();
}

bool ControlFilterDouble::SignalReset() {
  HANDLE event;
  {
    std::lock_guard lock(mutex);
    event = resetEvent;
  }
  return event && SetEvent(event);
}

DWORD ControlFilterDouble::Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                 DWORD* returned) {
  if (code != IOCTL_KS_PROPERTY || !in || inSize < sizeof(PropertyHeader)) return ERROR_INVALID_PARAMETER;
  PropertyHeader p;
  std::memcpy(&p, in, sizeof p);
  ULONG index = 0;
  if (inSize >= sizeof(IndexedProperty)) {
    IndexedProperty ip;
    std::memcpy(&ip, in, sizeof ip);
    index = static_cast<ULONG>(ip.Index);
  }
  std::lock_guard lock(mutex);
  // Recording comes before the refusals below, so sent also holds requests that fail; the
  // malformed ones rejected above are absent. The data is copied now because Answer may overwrite
  // the same buffer with its reply.
  Sent s{p.Set, p.Id, p.Flags, inSize, outSize, index, {}};
  if (out && outSize) s.data.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outSize);
  sent.push_back(std::move(s));
  int set = p.Set == KSPROPSETID_DriverControl ? kDriverControl : p.Set == KSPROPSETID_StreamClient ? kStreamClient : -1;
  if (set < 0) return ERROR_NOT_SUPPORTED;
  // The presence of the key refuses the request; the bool mapped to it is not read.
  if (refuseAll || refuse.count({set, p.Id})) return ERROR_GEN_FAILURE;
  return Answer(p, index, out, outSize, returned);
}

namespace {
ULONG Word(const void* data) {
  ULONG v;
  std::memcpy(&v, data, sizeof v);
  return v;
}
template <class T>
DWORD Reply(const T& value, void* out, DWORD outSize, DWORD* returned) {
  if (outSize < sizeof value) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, &value, sizeof value);
  *returned = sizeof value;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD ControlFilterDouble::Answer(const PropertyHeader& p, ULONG index, void* out, DWORD outSize, DWORD* returned) {
  bool get = p.Flags == KSPROPERTY_TYPE_GET;
  // SET values arrive in the out buffer too, so this guard is what lets Word read four bytes from
  // it in the cases below. It applies to requests without a payload as well, such as the release
  // ones.
  if (!out || outSize < 4) return ERROR_INSUFFICIENT_BUFFER;
  if (p.Set == KSPROPSETID_DriverControl) {
    switch (p.Id) {
      case KSPROPERTY_DRIVERCONTROL_DEVICE_INFO: {
        DeviceInfoBlock b{};
        b.InputChannels = inputs;
        b.OutputChannels = outputs;
        b.ProductId = 0x4400;
        b.One = 1;
        b.ModelValue16 = 512;
        std::strncpy(b.ProductName, productName.c_str(), 31);
        b.ModelValue340 = 96;
        return Reply(b, out, outSize, returned);
      }
      case KSPROPERTY_DRIVERCONTROL_VERSION:
        return Reply(DriverVersionRecord{ready, 0, 0, version, 0, {1, 2, 3, 4}}, out, outSize, returned);
      case KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE:
        if (get) return Reply(rates.at(currentRate), out, outSize, returned);
        {
          ULONG rate = Word(out);
          auto it = std::find(rates.begin(), rates.end(), rate);
          // A rate that is unlisted or refused changes nothing. An accepted one moves the counter
          // even when it is the current rate: 96000 with the default list sets index 3 and takes
          // the counter from 5 to 6.
          if (it == rates.end() || refusedRates.count(rate)) return ERROR_GEN_FAILURE;
          currentRate = static_cast<ULONG>(it - rates.begin());
          ++changeCounter;
          return ERROR_SUCCESS;
        }
      case KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE:
        if (get) return Reply(bufferSize, out, outSize, returned);
        bufferSize = roundBufferTo ? roundBufferTo : Word(out);
        return ERROR_SUCCESS;
      case KSPROPERTY_DRIVERCONTROL_RESET_EVENT: {
        // The handle travels as eight bytes whatever the pointer size of the client, hence a
        // stricter check than the general four.
        if (outSize < 8) return ERROR_INSUFFICIENT_BUFFER;
        // One registration at a time: another is refused until RELEASE_RESET_EVENT clears the
        // slot.
        if (resetEvent) return ERROR_GEN_FAILURE;
        ULONG64 handle;
        std::memcpy(&handle, out, sizeof handle);
        resetEvent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
        return ERROR_SUCCESS;
      }
      case KSPROPERTY_DRIVERCONTROL_RELEASE_RESET_EVENT:
        resetEvent = nullptr;
        return ERROR_SUCCESS;
      case KSPROPERTY_DRIVERCONTROL_CLOCK_STATUS:
        return Reply(clockStatus, out, outSize, returned);
      case KSPROPERTY_DRIVERCONTROL_RATE_LIST:
        return Reply(RateListHeader{changeCounter, static_cast<ULONG>(rates.size()), currentRate, kNoLockedRate}, out,
                     outSize, returned);
      case KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY:
        if (index >= rates.size()) return ERROR_GEN_FAILURE;
        return Reply(RateListEntry{changeCounter, index, rates[index]}, out, outSize, returned);
      default:
        return ERROR_NOT_SUPPORTED;
    }
  }
  switch (p.Id) {
    case KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES:
      if (outSize < sizeof(ClockSourceList)) return ERROR_INSUFFICIENT_BUFFER;
      if (get) {
        ClockSourceList list{};
        list.Count = static_cast<ULONG>(clockNames.size());
        for (size_t i = 0; i < clockNames.size() && i < kMaxClockSources; ++i) {
          list.Entries[i].Index = static_cast<ULONG>(i);
          list.Entries[i].IsCurrent = i == currentClock;
          std::strncpy(list.Entries[i].Name, clockNames[i].c_str(), 31);
        }
        return Reply(list, out, outSize, returned);
      } else {
        // The first four bytes are skipped: the selected source is the second ULONG. The size
        // check above covers this read.
        ULONG selected = Word(static_cast<uint8_t*>(out) + 4);
        if (selected >= clockNames.size()) return ERROR_GEN_FAILURE;
        currentClock = selected;
        return ERROR_SUCCESS;
      }
    case KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS:
    case KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS:
      return outSize >= sizeof(ClientBufferRecord) ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
    case KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS:
    case KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS:
      return ERROR_SUCCESS;
    case KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS:
    case KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS:
    case KSPROPERTY_STREAMCLIENT_START:
    case KSPROPERTY_STREAMCLIENT_STOP:
    case KSPROPERTY_STREAMCLIENT_BUFFER_DONE:
    case KSPROPERTY_STREAMCLIENT_STATUS:
    case KSPROPERTY_STREAMCLIENT_POSITION:
      return Streaming(p, out, outSize, returned);
    case KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO:
    case KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO: {
      bool input = p.Id == KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO;
      if (index >= (input ? inputs : outputs)) return ERROR_GEN_FAILURE;
      ChannelInfoRecord r{};
      std::string name = productName + (input ? " In " : " Out ") + std::to_string(index + 1);
      for (size_t i = 0; i < name.size() && i < 32; ++i) r.Name[i] = static_cast<WCHAR>(name[i]);
      // Channels are grouped in pairs: indices 2 and 3 both give group 1, while the names count
      // from 1.
      r.Group = index / 2;
      return Reply(r, out, outSize, returned);
    }
    case KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE: {
      ULONG rate = Word(out);
      bool known = std::find(rates.begin(), rates.end(), rate) != rates.end();
      return known && !refusedRates.count(rate) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
    case KSPROPERTY_STREAMCLIENT_LATENCIES:
      return Reply(StreamLatencies{latencyIn, latencyOut}, out, outSize, returned);
    case KSPROPERTY_STREAMCLIENT_BUFFER_SIZES:
      return Reply(bufferSizes, out, outSize, returned);
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

DWORD ControlFilterDouble::Streaming(const PropertyHeader& p, void* out, DWORD outSize, DWORD* returned) {
  switch (p.Id) {
    case KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS: {
      if (outSize < sizeof(NotifyEventPair)) return ERROR_INSUFFICIENT_BUFFER;
      NotifyEventPair pair;
      std::memcpy(&pair, out, sizeof pair);
      for (int i = 0; i < 2; ++i) notifyEvents[i] = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pair.Events[i]));
      return ERROR_SUCCESS;
    }
    case KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS:
      notifyEvents[0] = notifyEvents[1] = nullptr;
      return ERROR_SUCCESS;
    case KSPROPERTY_STREAMCLIENT_START:
      ++starts;
      streaming = true;
      statusBits = 0;
      position = 0;
      // Starting at 1 makes the first period flip to half 0: with 512 frames the events go 1, 0, 1
      // at positions 0, 512, 1024.
      halfIndex = 1;
      if (notifyEvents[1]) SetEvent(notifyEvents[1]);
      // A START without a STOP in between would otherwise leave two timers running and advance the
      // position twice per period.
      CancelPeriod();
      if (autoPeriods) SchedulePeriod();
      return ERROR_SUCCESS;
    case KSPROPERTY_STREAMCLIENT_STOP:
      ++stops;
      streaming = false;
      CancelPeriod();
      return ERROR_SUCCESS;
    case KSPROPERTY_STREAMCLIENT_BUFFER_DONE: {
      ULONG half = Word(out);
      // The half is logged before it is judged, so refused reports and values above 1 show up too.
      donesReported.push_back(half);
      return streaming && half <= 1 && statusBits == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
    case KSPROPERTY_STREAMCLIENT_STATUS: {
      DWORD r = Reply(statusBits, out, outSize, returned);
      if (!holdStatus) statusBits = 0;
      return r;
    }
    default: {
      // The clock counts nanoseconds and the record takes units of 100 ns, so 1 ms becomes 10000.
      auto time = static_cast<ULONG64>(Sim::Clock::Instance().Now() / 100);
      return Reply(StreamPosition{position, time}, out, outSize, returned);
    }
  }
}

}  // namespace AsioTest
