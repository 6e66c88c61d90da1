#pragma once
// Ends a child process the test started and reaps it: asked first (SIGTERM),
// killed only when it has not ended after a moment. An X client that is
// killed outright leaves its shared memory segments behind, and the machine
// has a few thousand of them for all its runs.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace saalwacht::testing {

// The child's wait status.
inline int endChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2)) {
  int status = 0;
  if (pid <= 0) return status;
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace saalwacht::testing
