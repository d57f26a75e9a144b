// A scriptable stand-in for the driver's control filter: registered in the
// user-mode device table under an interface path, opened with no sharing,
// answering the property requests of the shared wire contract from a state
// a test sets, and recording what it was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DriverControlProtocol.h"
#include "SimClock.h"
#include "kr_win32.h"

namespace AsioTest {

class ControlFilterDouble {
 public:
  struct Sent {
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG inSize;
    ULONG outSize;
    ULONG index;
    std::vector<uint8_t> data;  // the data buffer as sent
  };

  explicit ControlFilterDouble(std::string path);
  ~ControlFilterDouble();
  const std::string& Path() const { return path_; }

  // Scripted state.
  std::mutex mutex;
  ULONG inputs = 4;
  ULONG outputs = 4;
  std::string productName = "KR4400";
  std::vector<ULONG> rates = {44100, 48000, 88200, 96000};
  ULONG currentRate = 1;  // index into rates
  ULONG changeCounter = 5;
  std::set<ULONG> refusedRates;  // KsCanSampleRate and SET sample rate refuse these
  ULONG bufferSize = 512;
  ULONG roundBufferTo = 0;  // non-zero: a SET of the buffer size reads back as this
  ULONG version = 3502;
  ULONG ready = 7;
  ULONG latencyIn = 600, latencyOut = 700;
  DriverControl::BufferSizes bufferSizes{64, 2048, 512, 1};
  ULONG clockStatus = 1;
  std::vector<std::string> clockNames = {"Internal"};
  ULONG currentClock = 0;
  std::map<std::pair<int, ULONG>, bool> refuse;  // {set 0..1, id} -> fail with ERROR_GEN_FAILURE
  bool refuseAll = false;  // every request fails (a device gone)
  bool blockOpens = false;
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> handlesOpen{0};
  HANDLE resetEvent = nullptr;  // the last one registered
  std::vector<Sent> sent;

  // The direct client's side of streaming. Start primes (half 1, its
  // event set); then every period of bufferSize frames at the current rate
  // on the simulated clock the position advances, the half flips and the
  // event of the half now worked on is set (autoPeriods false: only when a
  // test calls SetHalfEvent). BufferDone is refused while status bits are
  // pending; Status answers them and clears them unless holdStatus.
  HANDLE notifyEvents[2] = {};
  bool autoPeriods = true;
  bool streaming = false;
  ULONG halfIndex = 0;
  ULONG64 position = 0;
  ULONG statusBits = 0;
  bool holdStatus = false;
  std::vector<ULONG> donesReported;  // the halves BufferDone was given
  int starts = 0;
  int stops = 0;

  void PostStatus(ULONG bits);
  bool SetHalfEvent(int half);
  Sim::Nanos Period();

  // Set numbers for `refuse`.
  static constexpr int kDriverControl = 0;
  static constexpr int kStreamClient = 1;

  std::vector<Sent> SentOf(const GUID& set, ULONG id);
  void ClearSent();
  // As the driver does on surprise removal: sets the reset event.
  bool SignalReset();

 private:
  DWORD Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  DWORD Answer(const DriverControl::PropertyHeader& p, ULONG index, void* out, DWORD outSize, DWORD* returned);
  DWORD Streaming(const DriverControl::PropertyHeader& p, void* out, DWORD outSize, DWORD* returned);
  void SchedulePeriod();  // under the mutex
  void CancelPeriod();    // under the mutex
  Sim::Clock::TimerId timer_ = 0;
  std::string path_;
};

}  // namespace AsioTest
