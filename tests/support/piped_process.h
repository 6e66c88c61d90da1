#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace saalwacht::testing {

// A program started with its stdin and stdout on descriptors the caller
// chose (pipes between programs; -1 keeps the caller's). stderr goes to a
// temporary file. The destructor ends it by pid (asked, then killed) and reaps it if it
// still runs, so a failing test leaves nothing behind.
class PipedProcess {
 public:
  PipedProcess() = default;
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // env: variables set for the program on top of ours.
  bool start(const std::string& program, const std::vector<std::string>& args, int stdinFd, int stdoutFd,
             const std::map<std::string, std::string>& env = {});
  // Wait status once it ended within the bound, else nullopt.
  std::optional<int> waitFor(std::chrono::milliseconds bound);
  void signal(int signo);
  std::string errors() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string errorsPath_;
};

// A pipe whose ends close with the object; both ends close-on-exec (the
// child gets its end through dup2).
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRead();
  void closeWrite();
};

}  // namespace saalwacht::testing
