#pragma once
// Counting and ending running processes by their executable file name.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace saalwacht::platform {

// One running process held by its handle (pidfd, process handle), so its id
// cannot pass to another process while it is held. Nothing here waits.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;

  virtual bool ended() = 0;
  // Calls `onEnd()` once when the process has ended (soon, if it has), on a
  // thread of the platform's: the callback must hand its work to the
  // caller's thread. One callback at a time; destroying the handle drops it.
  virtual void onEnd(std::function<void()> onEnd) = 0;
  // Asks it to end (a terminate request where the system has one; Windows
  // has none that every program honours, so nothing happens there).
  virtual void requestEnd() = 0;
  // Ends it at once.
  virtual void kill() = 0;
};

// All calls run on the caller's thread and keep no state between calls.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // Number of running processes whose executable file name equals `exeName`
  // exactly, with case. 0 when the process list cannot be read.
  virtual int count(std::string_view exeName) = 0;

  // Ends the first such process: if it does not end by itself within 100 ms it
  // is killed. True only when this call killed it.
  virtual bool terminateFirst(std::string_view exeName) = 0;

  // Ends every running process whose executable is the file `program` (its
  // full path, not a name a student can give a program of his own) and
  // returns how many it ended. Returns once they are gone.
  virtual int terminateProgram(const std::filesystem::path& program) = 0;

  // Tells every such process to end (`force`: at once) and returns how many
  // it told, without waiting for any of them.
  virtual int endAll(std::string_view exeName, bool force) = 0;

  // Handles of every running process of that name, in snapshot order; one
  // that cannot be opened is left out. The caller ends them without waiting.
  virtual std::vector<std::unique_ptr<ProcessHandle>> open(std::string_view exeName) = 0;
};

std::unique_ptr<ProcessControl> createProcessControl();

// The same, but it sees only processes that this program started and what
// those started in turn, never another program of the same name on the
// machine. Call it once, before any thread starts and before anything is
// launched (on Linux it marks this process's environment, which every
// program started from here inherits).
std::unique_ptr<ProcessControl> createOwnProcessControl();

}  // namespace saalwacht::platform
