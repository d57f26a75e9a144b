// WorkQueue: a worker thread that runs deferred calls (the parameter sends
// that must not run on the host's thread). Sixteen items are allocated at
// start, so posting never allocates; with none free the call runs at once on
// the poster's thread. Items run in the order they were posted; Stop joins
// the worker before the items go.
#pragma once

#include <atomic>
#include <cstdint>

#include "windows.h"

namespace Vantor {

class WorkQueue {
 public:
  using Function = void (*)(void* context, uint64_t a, uint64_t b, uint64_t c);
  static constexpr int kCapacity = 16;

  WorkQueue() = default;
  ~WorkQueue() { Stop(); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  bool Start();
  void Stop();
  // 22 (and nothing done) without a worker; else 0.
  int Post(Function function, void* context, uint64_t argument);

 private:
  struct alignas(16) Item {
    SLIST_ENTRY link;
    Function function;
    void* context;
    uint64_t args[3];
  };
  static_assert(sizeof(void*) != 8 || sizeof(Item) == 64, "work item layout");
  static DWORD WINAPI WorkerMain(LPVOID self);
  void Run();

  PSLIST_HEADER free_ = nullptr;
  PSLIST_HEADER pending_ = nullptr;
  Item* items_[kCapacity] = {};
  HANDLE event_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace Vantor
