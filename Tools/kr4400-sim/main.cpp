// kr4400-sim: boots the simulated machine on the real-time clock and shows
// what it is doing, once a second.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "SimClock.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;  // 0: until interrupted
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Sim::Clock& clock = Sim::Clock::Instance();
  clock.SetMode(Sim::Clock::Mode::RealTime);
  for (int s = 1; !gStop && (seconds <= 0 || s <= seconds); ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("t=%8.3f s  machine up\n", clock.Now() / 1e9);
    std::fflush(stdout);
  }
  clock.SetMode(Sim::Clock::Mode::Virtual);
  return 0;
}
