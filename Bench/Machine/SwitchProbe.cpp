// A probe in front of the kernel's KeSetEvent, preloaded into the process
// that runs the streaming driver (the machine service, or the host that
// boots its own machine): each set with the half events' priority boost
// stores the time (CLOCK_MONOTONIC, the same clock in every process) in the
// first eight bytes of the file KR_SWITCH_PROBE names, which the host maps
// too. The file is mapped when the library loads, so the driver's period
// only stores.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <wdm.h>

namespace {

constexpr KPRIORITY kHalfEventBoost = 8;
std::atomic<int64_t>* g_lastSet = nullptr;

__attribute__((constructor)) void MapProbe() {
  const char* path = std::getenv("KR_SWITCH_PROBE");
  if (!path) return;
  int fd = ::open(path, O_RDWR);
  if (fd < 0) return;
  void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) g_lastSet = static_cast<std::atomic<int64_t>*>(p);
}

}  // namespace

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  using Fn = LONG (*)(PRKEVENT, KPRIORITY, BOOLEAN);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Z10KeSetEventP7_KEVENTih"));
  if (!next) {
    std::fprintf(stderr, "the kernel's KeSetEvent was not found\n");
    std::abort();
  }
  if (Increment == kHalfEventBoost && g_lastSet) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    g_lastSet->store(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec, std::memory_order_release);
  }
  return next(Event, Increment, Wait);
}
