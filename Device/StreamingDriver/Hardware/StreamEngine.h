// The stream engine: the one place where all audio of a device meets.
//
// Two rings: the device render ring, laid out in the device's output groups
// (one block per group, read by the isochronous OUT transfers), and the
// client mix ring (one block of 32-bit samples, one channel per client render
// channel) kept for metering. Clients write at positions they keep
// themselves; the device takes packets out of the render ring; once per
// completed transfer the device core runs the period, which advances the
// rings, meters, clears what the device consumed, mixes monitored input into
// the render ring and hands the captured buffers to the listener.
//
// Lock order: period lock, configuration lock, a meter lock; the run lock
// alone or inside the configuration lock; the packet lock (bounce table)
// inside the configuration lock. The listener is called with no engine lock
// held, except OnPeriod (period lock).
#pragma once

#include "GainMatrix.h"
#include "MultiChannelRing.h"
#include "StreamConfiguration.h"
#include "ntddk.h"
#include "QueuedLock.h"

// The listener's operations (the audio interface), in slot order.
class StreamEngineListener {
 public:
  virtual void OnConfigurationChanged(const StreamConfiguration& configuration) = 0;
  virtual ULONG OnPeriod(ULONG generation, BYTE* const* captureBuffers, ULONG frames, ULONG capturePosition,
                         ULONG statusBits) = 0;
  virtual void OnRateChanged(ULONG generation, ULONG rate) = 0;
  virtual bool IsActive() = 0;

 protected:
  ~StreamEngineListener() = default;
};

// What the engine asks of the device core that owns it.
class StreamEngineCore {
 public:
  virtual bool IsReconfigurationBlocked() = 0;
  virtual ULONG GetGuardFrames() = 0;  // 400
  virtual void OnConfigurationApplied(const StreamConfiguration& configuration) = 0;
  virtual LONG StartStreaming(ULONG mode) = 0;  // 1 first client, 2 a further one / resynchronise
  virtual void StopStreaming() = 0;
  virtual LONG SwitchRate(ULONG rateIndex) = 0;
  virtual void SetAudioRunning(bool on) = 0;

 protected:
  ~StreamEngineCore() = default;
};

struct OutputBounceRecord {
  BOOLEAN done;
  ULONG block;
  BYTE* first;
  ULONG firstBytes;
  BYTE* second;
  ULONG secondBytes;
  BYTE* transferBuffer;
};

constexpr ULONG kStatusRestart = 0x100;  // first period after a (re)start
constexpr ULONG kBounceRecords = 64;
constexpr ULONG kNoClientResult = 0xFFFFFFFF;

class StreamEngine {
 public:
  StreamEngine();
  ~StreamEngine();
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  void SetCore(StreamEngineCore* core) { core_ = core; }
  void SetListener(StreamEngineListener* listener) { listener_ = listener; }
  StreamEngineListener* Listener() const { return listener_; }
  // Settling time after a start before the engine counts as started.
  void SetStartDelay(ULONG ms) { startDelayMs_ = ms; }

  // Configuration and rate. extraBufferingMs is the per-device setting: the
  // rings hold 3 buffers plus that many milliseconds at the highest rate.
  LONG ApplyConfiguration(const StreamConfiguration& configuration, ULONG extraBufferingMs);
  ULONG SelectRate(ULONG* generation, ULONG rateIndex);
  ULONG GetRate(ULONG* generation, ULONG* rateIndex);
  LONG RequestRun(ULONG mode);
  LONG SetRunSwitch(ULONG value);
  void ResetPositions();
  void Shutdown();

  // A new stream start: the start delay runs again, the monitor and loopback
  // positions are placed anew, the first started period carries 0x100.
  void PrepareStart();

  // Client data.
  LONG WriteRender(ULONG generation, ULONG* position, const BYTE* const* sources, ULONG frames, ULONG format,
                   ULONG channelCount, ULONG firstChannel);
  LONG ReadMonitor(LONG* position, BYTE* const* captureBuffers, ULONG frames);

  // Device side.
  // Answers the address the packet is sent from: the ring itself, or
  // transferBuffer holding a copy (a bounce record then keeps it up to date;
  // its index goes to recordIndex, else kNoRecord). A ring address stays
  // valid only until the next ApplyConfiguration, which lays the rings out
  // anew: a caller that may see one while a configuration is applied asks
  // for the copy (forceCopy), as the device core does.
  static constexpr ULONG kNoRecord = 0xFFFFFFFF;
  BYTE* ProvideOutputPacket(ULONG frameNumber, ULONG frames, ULONG block, BYTE* transferBuffer, bool forceCopy,
                            ULONG referenceFrame, ULONG referencePosition, ULONG* recordIndex = nullptr);
  ULONG RunPeriod(ULONG ignored, BYTE* const* captureBuffers, ULONG framesReceived, ULONG statusBits,
                  ULONG framesConsumed, ULONG positionOffset);
  void ReleaseOutputRecord(ULONG index);

  // Meters: copies up to count peaks and resets them; returns how many.
  ULONG TakeClientMeters(ULONG* peaks, ULONG count);
  ULONG TakeOutputMeters(ULONG* peaks, ULONG count);

  // The gain matrix, under the configuration lock.
  LONG SetGainRow(ULONG row, const ULONGLONG* values, ULONG firstColumn, ULONG count);
  ULONGLONG GetGain(ULONG row, ULONG column);

  // State, for the owner and for inspection.
  ULONG Generation();
  // The applied record with copies of its tables, taken together under the
  // configuration lock (the engine's own tables change with the next
  // configuration).
  void Configuration(StreamSnapshot* snapshot);
  ULONG CurrentRate() const { return currentRate_; }
  ULONG Capacity() const { return renderRing_.Capacity(); }
  // The same under the configuration lock, for callers on other threads.
  ULONG RenderCapacity();
  ULONG BufferSize() const { return config_.bufferSize; }
  ULONG CapturePosition() const { return capturePosition_; }
  // The capture position, the frames received and the ring's capacity of
  // the latest period, taken together under the configuration lock.
  void PlacementState(ULONG* position, ULONG* received, ULONG* capacity);
  ULONG RenderReadPosition() const { return renderRead_; }
  ULONG Deficit() const { return deficit_; }
  bool IsStarted() const { return started_ != 0; }
  LONG MonitorPosition() const { return monitorWrite_; }
  LONG LoopbackPosition() const { return loopbackRead_; }
  ULONG FramesReceived() const { return received_; }
  ULONG FramesConsumed() const { return consumed_; }
  bool IsRunRequested() const { return runRequested_ != 0; }
  MultiChannelRing& RenderRing() { return renderRing_; }
  MultiChannelRing& MixRing() { return mixRing_; }
  ULONG OutputBounceCount();

 private:
  using ScopedLock = QueuedLock;

  LONG CopyConfiguration(const StreamConfiguration& configuration);
  void ResetPositionsLocked();
  void RefreshBounces(ULONG position, ULONG frames);
  void MeterRing(MultiChannelRing& ring, ULONG position, ULONG frames, ULONG* peaks, ULONG peakCount);
  ULONG MonitorGroupCount(ULONG* channels) const;
  ULONG ExposedOutputs() const;
  ULONG RingChannelOfColumn(ULONG column) const;

  // The plans of client writes: one per source layout (format, channel count
  // and first channel of a write), made at the layout's first write after a
  // configuration, so that a write only runs the kernels. The least recently
  // used one makes room for a new layout.
  struct WritePlan {
    bool used = false;
    ULONG format = 0;
    ULONG channelCount = 0;
    ULONG firstChannel = 0;
    ULONG lastUse = 0;
    ULONG groupCount = 0;
    ULONG count = 0;  // channels written
    ChannelGroup groups[kMaxRingBlocks] = {};
    RingWritePlan mix;
    RingWritePlan render;
  };
  static constexpr ULONG kWritePlans = 8;
  WritePlan* PlanFor(ULONG format, ULONG channelCount, ULONG firstChannel);

  KSPIN_LOCK configLock_ = 0;
  KSPIN_LOCK periodLock_ = 0;
  StreamEngineListener* listener_ = nullptr;
  StreamConfiguration config_{};
  // Our own copies of what the engine reads through the record's pointers.
  ChannelGroup outputGroups_[kMaxRingBlocks] = {};
  ChannelGroup inputGroups_[kMaxRingBlocks] = {};
  ULONG rates_[kMaxRingBlocks] = {};
  ULONG captureOffsets_[kMaxRingBlocks] = {};
  ULONG perRateValues_[kMaxRingBlocks] = {};
  ULONG selectedRate_ = 0;
  ULONG currentRate_ = 0;
  MultiChannelRing renderRing_;
  ContiguousAllocator renderAllocator_;
  MultiChannelRing mixRing_;
  PoolAllocator mixAllocator_;
  StreamEngineCore* core_ = nullptr;
  LONG monitorWrite_ = -1;
  LONG loopbackRead_ = -1;
  ULONG renderRead_ = 0;
  ULONG capturePosition_ = 0;
  ULONG deficit_ = 0;
  ULONG received_ = 0;
  ULONG consumed_ = 0;
  BOOLEAN started_ = 0;
  ULONG startDelayMs_ = 0;
  GainMatrix matrix_;
  ULONG monitorRows_ = 0;
  U32Array clientMeters_;
  KSPIN_LOCK clientMeterLock_ = 0;
  U32Array outputMeters_;
  KSPIN_LOCK outputMeterLock_ = 0;
  BOOLEAN restartPending_ = 0;
  OutputBounceRecord bounce_[kBounceRecords] = {};
  ULONG producer_ = 0;
  ULONG consumer_ = 0;
  KSPIN_LOCK packetLock_ = 0;
  BOOLEAN running_ = 0;
  BOOLEAN runRequested_ = 0;
  KSPIN_LOCK runLock_ = 0;
  // Packet placement (ProvideOutputPacket).
  bool packetPlaced_ = false;
  ULONG packetFrame_ = 0;
  ULONG packetPosition_ = 0;
  ULONG packetFrames_ = 0;
  ULONG lastReference_ = 0;
  ULONG lastResyncFrame_ = 0;
  ULONG lastResyncPosition_ = 0;
  WritePlan writePlans_[kWritePlans];
  ULONG planUse_ = 0;
  ULONG lastPlan_ = 0;  // the plan of the latest write
};
