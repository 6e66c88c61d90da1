#pragma once

#include <chrono>
#include <memory>

#include <sys/types.h>

namespace saalwacht::helpers {

// A process of the blanker's own that holds the Composite overlay window
// and keeps it black. The server keeps the overlay mapped while any client
// holds it, so when the student kills the blanker's X client (XKillClient
// on a blank window ends the whole program), the screen stays black until
// the service has started the next blanker. The guard's X connection owns
// no resource a client could name, so XKillClient cannot reach it. It
// outlives a blanker that died by that long and then lets go; told to end,
// it lets go at once.
class OverlayGuard {
 public:
  // Forks the guard. Call while the program has no other threads (before
  // Qt starts). Nothing where it cannot.
  static std::unique_ptr<OverlayGuard> start(std::chrono::milliseconds outlive);

  ~OverlayGuard();
  OverlayGuard(const OverlayGuard&) = delete;
  OverlayGuard& operator=(const OverlayGuard&) = delete;

  // Lets the overlay go and waits (briefly) until the server knows.
  void end();

 private:
  OverlayGuard(pid_t pid, int channel) : pid_(pid), channel_(channel) {}

  pid_t pid_;
  int channel_;
};

}  // namespace saalwacht::helpers
