// The benchmarks' ASIO host: loads the ASIO driver of a class through COM
// and streams every channel of it to a host's callbacks.
#pragma once

#include <cstddef>
#include <vector>

#include "iasiodrv.h"
#include "objbase.h"

namespace KrBench {

// Streams frames-frame buffers at rate to callbacks until done is set (the
// callbacks set it after the switches they wait for), then stops and
// releases the driver. False when a step failed or done was not set within
// twice the switches' time and 5 s.
inline bool StreamThroughCom(const GUID& cls, double rate, ASIOLong frames, ASIOCallbacks* callbacks, HANDLE done,
                             size_t switches) {
  CoInitialize(nullptr);
  IASIO* asio = nullptr;
  bool ok = CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, cls, reinterpret_cast<void**>(&asio)) == S_OK &&
            asio->init(nullptr);
  ASIOLong inputs = 0, outputs = 0;
  std::vector<ASIOBufferInfo> infos;
  if (ok) {
    asio->getChannels(&inputs, &outputs);
    for (ASIOLong c = 0; c < inputs; ++c) infos.push_back({ASIOTrue, c, {}});
    for (ASIOLong c = 0; c < outputs; ++c) infos.push_back({ASIOFalse, c, {}});
    ok = asio->setSampleRate(rate) == ASE_OK &&
         asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()), frames, callbacks) == ASE_OK;
  }
  bool streamed = false;
  if (ok && asio->start() == ASE_OK) {
    const double seconds = 2.0 * static_cast<double>(switches) * static_cast<double>(frames) / rate + 5;
    streamed = WaitForSingleObject(done, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0;
    asio->stop();
  }
  if (asio) {
    asio->disposeBuffers();
    asio->Release();
  }
  CoUninitialize();
  return streamed;
}

}  // namespace KrBench
