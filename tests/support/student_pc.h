#pragma once
// A student PC for end-to-end tests: a real kursdienst on its own loopback
// address, with its own state folder, a power-off stand-in and the helpers
// showing on the given X display. Everything it started is ended by process id.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace saalwacht::testing {

class StudentPc {
 public:
  StudentPc(std::string address, std::string display);
  ~StudentPc();
  StudentPc(const StudentPc&) = delete;
  StudentPc& operator=(const StudentPc&) = delete;

  // Before start(): the service's settings file (kursdienst.conf) holds `text`.
  void configure(const std::string& text);
  // Before start(): the service may open at most `n` descriptors, as under
  // systemd's default limit.
  void limitDescriptors(int n) { descriptorLimit_ = n; }
  // Before start(): a variable of the service's environment (empty: unset).
  void setEnvironment(const std::string& name, const std::string& value) { environment_[name] = value; }
  // Before start(): run the kursdienst (and helpers) of this folder.
  void setProgramFolder(std::filesystem::path folder) { programFolder_ = std::move(folder); }
  // Before start(): hand the service the listening socket `fd` as systemd's
  // socket activation does (descriptor 3, LISTEN_FDS=1, LISTEN_PID its own).
  // start() then waits for the service to say it listens, as the socket
  // accepts connections before the service runs.
  void handOverSocket(int fd) { handedOver_ = fd; }

  // Starts the service and waits until it accepts connections (a refusing
  // one, too: a connection that is closed at once counts).
  bool start();
  void stop();

  const std::string& address() const { return address_; }
  pid_t servicePid() const { return pid_; }
  const std::filesystem::path& stateDir() const { return stateDir_; }
  std::filesystem::path flagFile() const { return stateDir_ / "swdkl.bin"; }
  // File that the power-off stand-in writes when it runs.
  std::filesystem::path powerOffMarker() const { return stateDir_ / "powered-off"; }
  // Files that the restart and log-off stand-ins write.
  std::filesystem::path restartMarker() const { return stateDir_ / "restarted"; }
  std::filesystem::path logOffMarker() const { return stateDir_ / "logged-off"; }
  std::filesystem::path settingsFile() const { return stateDir_ / "kursdienst.conf"; }
  // What the service wrote to its journal so far.
  std::string journal() const;

  // Helper processes that the service started, by executable name.
  std::vector<pid_t> helpers(const std::string& name) const;
  // The arguments (argv) of a process.
  static std::vector<std::string> arguments(pid_t pid);
  // Every process the service started.
  std::vector<pid_t> children() const;

 private:
  std::string address_;
  std::string display_;
  std::filesystem::path stateDir_;
  pid_t pid_ = -1;
  int descriptorLimit_ = 0;
  std::map<std::string, std::string> environment_;
  std::filesystem::path programFolder_;
  int handedOver_ = -1;
};

// Runs saalwacht-cli with the arguments; returns its exit status and output.
// Each run has a console folder of its own, empty (no console key, no pinned
// PCs), unless `environment` names one (SAALWACHT_HOME).
struct CliRun {
  int status = -1;
  std::string output;
};
CliRun runCli(const std::vector<std::string>& args, std::map<std::string, std::string> environment = {});
// Runs `program` with the arguments, its environment this one's with
// `environment` set on top (standard output and error together).
CliRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment = {});

// Polls `condition` every 50 ms until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause {0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
}

std::filesystem::path binDir();

}  // namespace saalwacht::testing
