// A scriptable stand-in for the client library, to test the binding: every
// function records its call in the sink the test installs and answers the
// sink's result. Built twice: with all 14 functions, and (FAKE_CLIENT_PARTIAL)
// with only DCX_FindDevices, DCX_IsDeviceConnected and DCX_GetDeviceInfo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakeClientCall {
  std::string function;
  std::vector<const void*> pointers;  // the pointer arguments in order
  std::vector<int64_t> numbers;       // the integer arguments in order
};

struct FakeClientSink {
  int32_t result = 0;  // what every function answers
  std::vector<FakeClientCall> calls;
  std::vector<uint8_t> packet;  // DCX_RequestParamValues: the blob's bytes
};

// Exported by the fake: installs the sink (null: none).
typedef void (*FakeClient_SetSinkFn)(FakeClientSink* sink);
