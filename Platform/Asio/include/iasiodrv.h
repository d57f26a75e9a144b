// The ASIO driver object's interface: an in-process COM object whose vtable
// holds IUnknown's three methods and then these, in their published order.
// Hosts create it with CoCreateInstance(clsid, 0, CLSCTX_INPROC_SERVER,
// clsid, ...): the driver's class id is also the interface id.
#pragma once

#include "asio.h"
#include "unknwn.h"

struct IASIO : public IUnknown {
  virtual ASIOBool init(void* sysHandle) = 0;
  virtual void getDriverName(char* name) = 0;     // at most 32 bytes with the terminator
  virtual ASIOLong getDriverVersion() = 0;
  virtual void getErrorMessage(char* string) = 0;  // at most 124 bytes with the terminator
  virtual ASIOError start() = 0;
  virtual ASIOError stop() = 0;
  virtual ASIOError getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) = 0;
  virtual ASIOError getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) = 0;
  virtual ASIOError getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                  ASIOLong* granularity) = 0;
  virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
  virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) = 0;  // count in/out
  virtual ASIOError setClockSource(ASIOLong reference) = 0;
  virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
  virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
  virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                                  ASIOCallbacks* callbacks) = 0;
  virtual ASIOError disposeBuffers() = 0;
  virtual ASIOError controlPanel() = 0;
  virtual ASIOError future(ASIOLong selector, void* opt) = 0;
  virtual ASIOError outputReady() = 0;
};
