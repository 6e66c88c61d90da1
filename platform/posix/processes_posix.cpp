#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/spawn_posix.h"
#include "platform/processes.h"
#include "platform/system.h"

namespace saalwacht::platform {

namespace {

std::string baseName(std::string path) {
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isZombie(const std::string& procDir) {
  const auto stat = readFile(procDir + "/stat");
  if (!stat) return true;  // gone meanwhile
  // The state follows the command name, which is in parentheses and may hold blanks.
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
         (*stat)[close + 2] == 'X';
}

// The full path of a process's executable, or empty where it cannot be read.
std::string executablePath(const std::string& procDir) {
  char target[4096];
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// The executable file name of a process: the base name of its executable,
// or of argv[0] where the executable cannot be read (another user's process).
std::string executableName(const std::string& procDir) {
  char target[4096];
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) return baseName(std::string(target, static_cast<std::size_t>(n)));
  const auto cmdline = readFile(procDir + "/cmdline");
  if (!cmdline || cmdline->empty()) return {};
  return baseName(cmdline->substr(0, cmdline->find('\0')));
}

// Whether the process's environment holds exactly `entry` ("NAME=value").
bool hasEnvironmentEntry(const std::string& procDir, const std::string& entry) {
  const auto environ = readFile(procDir + "/environ");
  if (!environ) return false;
  std::size_t start = 0;
  while (start < environ->size()) {
    const auto end = std::min(environ->find('\0', start), environ->size());
    if (environ->compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Live processes whose executable `matches`, lowest process id first (the
// order of a process snapshot); with a marker, only those whose environment
// holds it.
template <typename Matches>
std::vector<pid_t> findProcessesWhere(Matches matches, const std::string& marker) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const auto [end, error] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
    if (error != std::errc() || *end != '\0') continue;
    const std::string procDir = std::string("/proc/") + name;
    if (matches(procDir) && !isZombie(procDir) && (marker.empty() || hasEnvironmentEntry(procDir, marker))) {
      found.push_back(pid);
    }
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> findProcesses(std::string_view exeName, const std::string& marker = {}) {
  return findProcessesWhere([exeName](const std::string& procDir) { return executableName(procDir) == exeName; },
                            marker);
}

bool sendSignal(pid_t pid, int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#endif
  return ::kill(pid, sig) == 0;
}

// A process held through its pidfd. A thread of its own waits until the
// pidfd says it ended or the handle goes (an eventfd wakes it), and owns the
// descriptors, so it never touches what the caller has freed.
class PosixProcessHandle final : public ProcessHandle {
 public:
  PosixProcessHandle(pid_t pid, int pidfd) : state_(std::make_shared<State>()) {
    state_->pid = pid;
    state_->pidfd = pidfd;
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([state = state_] { state->watch(); }).detach();
  }
  ~PosixProcessHandle() override {
    std::lock_guard lock(state_->mutex);
    state_->onEnd = nullptr;
    state_->dropped = true;
    if (state_->wake >= 0) ::eventfd_write(state_->wake, 1);
  }

  bool ended() override {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }
  void onEnd(std::function<void()> onEnd) override {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) {
      onEnd();
    } else {
      state_->onEnd = std::move(onEnd);
    }
  }
  void requestEnd() override { send(SIGTERM); }
  void kill() override { send(SIGKILL); }

 private:
  struct State {
    std::mutex mutex;
    pid_t pid = -1;
    int pidfd = -1;
    int wake = -1;
    bool ended = false;
    bool dropped = false;
    std::function<void()> onEnd;

    ~State() {
      if (pidfd >= 0) ::close(pidfd);
      if (wake >= 0) ::close(wake);
    }
    void watch() {
      for (;;) {
        bool gone = false;
        if (pidfd >= 0 && wake >= 0) {
          pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
          const int rc = ::poll(fds, 2, -1);
          if (rc < 0 && errno != EINTR) return;
          gone = rc > 0 && fds[0].revents != 0;
        } else {
          // Without pidfds (or an eventfd) the process is looked at every 50 ms.
          gone = posix::waitForPidExit(pid, -1, std::chrono::milliseconds(50));
        }
        std::lock_guard lock(mutex);
        if (gone) {
          ended = true;
          if (onEnd) onEnd();
          onEnd = nullptr;
          return;
        }
        if (dropped) return;
      }
    }
  };
  void send(int sig) {
    std::lock_guard lock(state_->mutex);
    // Without a pidfd the id is trusted only while the process has not ended.
    if (!state_->ended) sendSignal(state_->pid, state_->pidfd, sig);
  }

  std::shared_ptr<State> state_;
};

class PosixProcessControl final : public ProcessControl {
 public:
  explicit PosixProcessControl(std::string marker = {}) : marker_(std::move(marker)) {}

  int count(std::string_view exeName) override { return static_cast<int>(findProcesses(exeName, marker_).size()); }

  bool terminateFirst(std::string_view exeName) override {
    const auto pids = findProcesses(exeName, marker_);
    if (pids.empty()) return false;
    const pid_t pid = pids.front();
    const int pidfd = posix::openPidfd(pid);
    if (pidfd < 0 && errno != ENOSYS) return false;
    const bool endedByItself = posix::waitForPidExit(pid, pidfd, std::chrono::milliseconds(100));
    const bool killed = !endedByItself && sendSignal(pid, pidfd, SIGKILL);
    // Returns only once the process is gone, so a count right after this
    // call no longer sees it (a blank request that follows a reset at once).
    if (killed) posix::waitForPidExit(pid, pidfd, std::chrono::seconds(1));
    if (pidfd >= 0) ::close(pidfd);
    return killed;
  }

  int terminateProgram(const std::filesystem::path& program) override {
    std::error_code error;
    const std::string wanted = std::filesystem::weakly_canonical(program, error).string();
    const auto pids = findProcessesWhere(
        [&wanted](const std::string& procDir) { return executablePath(procDir) == wanted; }, marker_);
    int ended = 0;
    for (const pid_t pid : pids) {
      const int pidfd = posix::openPidfd(pid);
      if (pidfd < 0 && errno != ENOSYS) continue;
      if (sendSignal(pid, pidfd, SIGKILL)) {
        posix::waitForPidExit(pid, pidfd, std::chrono::seconds(1));
        ++ended;
      }
      if (pidfd >= 0) ::close(pidfd);
    }
    return ended;
  }

  int endAll(std::string_view exeName, bool force) override {
    int told = 0;
    for (const pid_t pid : findProcesses(exeName, marker_)) {
      if (::kill(pid, force ? SIGKILL : SIGTERM) == 0) ++told;
    }
    return told;
  }

  std::vector<std::unique_ptr<ProcessHandle>> open(std::string_view exeName) override {
    std::vector<std::unique_ptr<ProcessHandle>> handles;
    for (const pid_t pid : findProcesses(exeName, marker_)) {
      const int pidfd = posix::openPidfd(pid);
      if (pidfd < 0 && errno != ENOSYS) continue;  // gone meanwhile
      handles.push_back(std::make_unique<PosixProcessHandle>(pid, pidfd));
    }
    return handles;
  }

 private:
  std::string marker_;
};

}  // namespace

std::unique_ptr<ProcessControl> createProcessControl() { return std::make_unique<PosixProcessControl>(); }

std::unique_ptr<ProcessControl> createOwnProcessControl() {
  // The environment goes down to every descendant, also one that leaves the
  // process group or is adopted by init; a marker unique to this run tells
  // them from programs of the same name that others started.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string value = std::to_string(::getpid()) + "-" + std::to_string(now.tv_sec) + "." +
                            std::to_string(now.tv_nsec);
  ::setenv("SAALWACHT_CONSOLE_RUN", value.c_str(), 1);
  return std::make_unique<PosixProcessControl>("SAALWACHT_CONSOLE_RUN=" + value);
}

namespace posix {

std::unique_ptr<ProcessControl> createMarkedProcessControl(const std::string& marker) {
  return std::make_unique<PosixProcessControl>(marker);
}

}  // namespace posix

}  // namespace saalwacht::platform
