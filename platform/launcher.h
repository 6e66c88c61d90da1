#pragma once
// Opening programs, documents and web addresses for the teacher.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace saalwacht::platform {

// Results follow the shell's "open" convention: above 32 means started.
inline constexpr int kLaunchFileNotFound = 2;
inline constexpr int kLaunchPathNotFound = 3;
inline constexpr int kLaunchAccessDenied = 5;
inline constexpr int kLaunchBadFormat = 11;
inline constexpr int kLaunchNoAssociation = 31;
inline constexpr int kLaunchStarted = 42;
// The launch was not tried at all; nothing is to be shown.
inline constexpr int kLaunchNotAttempted = -1;
// start(): the file went to the system's handler, which gives no handle.
inline constexpr int kLaunchNoHandle = -2;

// A program the launcher started, known by its handle (never by its name):
// the owner learns when and how it ended and can end it. Dropping it neither
// waits for nor ends the program.
class StartedProgram {
 public:
  virtual ~StartedProgram() = default;

  // Its exit status once it has ended (0: it reports success; a program ended
  // by a signal counts as a failure); nothing while it runs. Never blocks.
  virtual std::optional<int> exitStatus() = 0;
  // Calls `onExit(status)` once when the program has ended (soon, if it has),
  // on a thread of the launcher's: the callback must hand its work to the
  // caller's thread. One callback at a time; destroying this object drops it.
  virtual void onExit(std::function<void(int status)> onExit) = 0;
  // Asks the program, and what it started in its own group, to end (a
  // terminate request); returns at once.
  virtual void requestEnd() = 0;
  // Ends them at once; returns at once.
  virtual void kill() = 0;
};

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;

  // Opens `file` with the parameter text `parameters` and returns at once
  // (never waits for the program). An executable is started with the text
  // split into words; a document or URL goes to the system's handler. Runs on
  // the caller's thread.
  virtual int open(const std::string& file, const std::string& parameters) = 0;

  // Starts the program `file` like open() does and keeps its handle, so the
  // caller can follow it. Nothing when it did not start; `result` then holds
  // open()'s failure code. A document or URL is handed to the system's
  // handler like open() does and yields nothing, with `result` kLaunchNoHandle.
  virtual std::unique_ptr<StartedProgram> start(const std::string& file, const std::string& parameters,
                                                int& result) = 0;
};

std::unique_ptr<ProgramLauncher> createProgramLauncher();

// `text` as one word of a parameter text, quoted the way this platform's
// launcher splits parameters; unchanged when it needs no quoting.
std::string quoteParameter(const std::string& text);

// The German message for a failed result; empty when `result` means started
// or not attempted. Portable.
std::string launchFailureText(int result);

}  // namespace saalwacht::platform
