// The control panel's device-control engine without its user interface, in
// the simulator front end's process: it connects to the controller through
// the client library and prints what a panel would show, the connection
// state and each parameter change, as the application's notification center
// delivers them (Pump, on the thread that runs the front end's loop).
#pragma once

#include <memory>
#include <string>

class HeadlessPanel {
 public:
  HeadlessPanel();
  ~HeadlessPanel();
  // Starts the engine (the client library found beside this program);
  // false when it cannot start.
  bool Start();
  // Prints what arrived since the last call.
  void Pump();
  void Stop();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
