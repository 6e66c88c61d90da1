/*
 * Starts helper programs with fork and execve and tracks them afterwards. spawn builds argv and
 * envp before the fork, then sets up the child: a new session, standard input on /dev/null,
 * inherited descriptors marked close-on-exec, an optional report descriptor, priority and account.
 * A failed step is reported through a close-on-exec pipe that stays silent on success. The
 * returned ChildProcess uses a pidfd, where the kernel offers one, for waiting, signalling and
 * exit notification, and otherwise polls. Reports reads the child's lines through asio, and the
 * destructor cuts it off before the object goes.
 */
#include "platform/posix/spawn_posix.h"

#include <asio.hpp>

#include <array>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
// Lets close_range mark descriptors close-on-exec instead of closing them, when the system headers
// lack the flag.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace saalwacht::platform::posix {

namespace {

// Reports the failed step to the parent and ends the child. Only
// async-signal-safe calls from here on.
[[noreturn]] void failChild(int pipeFd) {
  // errno is saved first because write may change it; the parent reads exactly this int and hands
  // it back as errno to spawn's caller.
  const int error = errno;
  [[maybe_unused]] auto written = ::write(pipeFd, &error, sizeof error);
  // _exit skips atexit handlers and the stdio buffers copied from the parent; the parent reaps the
  // 127 status with waitpid.
  _exit(127);
}

void markDescriptorsCloseOnExec() {
  // Marking instead of closing keeps the error pipe and report pipe usable until execve. If the
  // syscall fails, every number up to the open-file limit (1024 if unknown) is marked one by one.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Failure gives -1, as on systems without the syscall, and callers then fall back to the plain
  // pid.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool waitForPidExit(pid_t pid, int pidfd, std::chrono::milliseconds timeout) {
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    int rc;
    do {
      // A readable pidfd means the process has ended, so rc is 1; 0 is the time-out. After EINTR
      // the full timeout starts again.
      rc = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }
  // Without pidfds: look every 10 ms whether the process is gone or a zombie.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie for reapChildren; kill with ESRCH covers a process that is already
    // gone entirely.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The pidfd becomes readable when the process ends; without pidfds a timer
// looks every 50 ms.
struct ChildProcess::Watch {
  std::optional<asio::posix::stream_descriptor> descriptor;
  std::optional<asio::steady_timer> timer;
  std::function<void()> onExit;
  pid_t pid = -1;

  // Re-arms every 50 ms, checking with a zero timeout, until the process has ended; onExit then
  // runs once.
  void poll() {
    timer->expires_after(std::chrono::milliseconds(50));
    // Destroying the watch cancels the wait; the handler then only sees the error.
    timer->async_wait([this](const asio::error_code& error) {
      if (error) return;
      if (waitForPidExit(pid, -1, std::chrono::milliseconds(0))) {
        onExit();
      } else {
        poll();
      }
    });
  }
};

// Reads the report channel line by line. Shared with the pending read, so
// that a read completing after the ChildProcess is gone finds it cut off.
struct ChildProcess::Reports {
  // A longer line is no report of ours; it is dropped.
  static constexpr std::size_t kMaxLine = 256;

  explicit Reports(asio::io_context& io, int fd) : descriptor(io, fd) {}

  static void read(const std::shared_ptr<Reports>& self) {
    // The handler holds a shared copy of self, so chunk and line outlive a pending read. A line
    // may span chunks. With kMaxLine 256, a 300-character line keeps 256 characters, sets overlong
    // and is dropped at its newline. Any error, including end of file, stops reading, and clearing
    // onLine stops it mid-chunk and before re-arming.
    self->descriptor.async_read_some(asio::buffer(self->chunk), [self](const asio::error_code& error, std::size_t n) {
      if (error || !self->onLine) return;
      for (std::size_t i = 0; i < n && self->onLine; ++i) {
        const char c = self->chunk[i];
        if (c == '\n') {
          if (!self->overlong) self->onLine(self->line);
          self->line.clear();
          self->overlong = false;
        } else if (self->line.size() < kMaxLine) {
          self->line += c;
        } else {
          self->overlong = true;
        }
      }
      if (self->onLine) read(self);
    });
  }

  asio::posix::stream_descriptor descriptor;
  std::array<char, 512> chunk{};
  std::string line;
  bool overlong = false;
  std::function<void(std::string_view)> onLine;
};

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

// onLine is cleared before the close, so a read that completes anyway calls nothing; closing
// cancels the pending read.
ChildProcess::~ChildProcess() {
  watch_.reset();
  if (reports_) {
    reports_->onLine = nullptr;
    asio::error_code ignored;
    reports_->descriptor.close(ignored);
  }
  if (reportFd_ >= 0) ::close(reportFd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

// The descriptor moves into Reports and reportFd_ becomes -1, so a later call returns false unless
// setReportDescriptor gave a new one.
bool ChildProcess::watchReports(asio::io_context& io, std::function<void(std::string_view line)> onLine) {
  if (reportFd_ < 0) return false;
  if (reports_) {
    reports_->onLine = nullptr;
    asio::error_code ignored;
    reports_->descriptor.close(ignored);
  }
  reports_ = std::make_shared<Reports>(io, reportFd_);
  reportFd_ = -1;
  reports_->onLine = std::move(onLine);
  Reports::read(reports_);
  return true;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  return waitForPidExit(pid_, pidfd_, timeout);
}

void ChildProcess::asyncWaitForExit(asio::io_context& io, std::function<void()> onExit) {
  watch_ = std::make_unique<Watch>();
  watch_->pid = pid_;
  // asio gets its own duplicate to own and close, while pidfd_ stays for signal and waitForExit;
  // it is close-on-exec so later children do not inherit it.
  const int copy = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 3) : -1;
  if (copy >= 0) {
    watch_->descriptor.emplace(io, copy);
    watch_->descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                   [onExit = std::move(onExit)](const asio::error_code& error) {
                                     // Destroying the watch aborts the wait with an error, so
                                     // onExit is then not called.
                                     if (!error) onExit();
                                   });
    return;
  }
  watch_->onExit = std::move(onExit);
  watch_->timer.emplace(io);
  watch_->poll();
}

bool ChildProcess::terminate() { return signal(SIGKILL); }

bool ChildProcess::askToEnd() { return signal(SIGTERM); }

bool ChildProcess::signal(int number) {
  if (hasExited()) return false;
#ifdef SYS_pidfd_send_signal
  // The pidfd names this very process, so the signal cannot reach another process that took over
  // the pid.
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0) == 0;
#endif
  return ::kill(pid_, number) == 0;
}

bool ChildProcess::stopped() {
  const auto state = processState(pid_);
  // The pid is ours as long as the pidfd says the process has not ended.
  return state && (*state == 'T' || *state == 't') && !hasExited();
}

std::optional<char> processState(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // The state follows the command name, which is in parentheses and may hold blanks.
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  // rfind, because the command name may itself hold ')'. In "1234 (a b) T 1", ')' is at 9 and the
  // state 'T' at 11; a read cut short before it gives nothing.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

std::unique_ptr<ChildProcess> spawn(const SpawnRequest& request) {
  // Everything the child needs is built before the fork.
  const std::string program = request.program.string();
  std::vector<std::string> argStrings;
  // argv[0] is the bare file name; execve gets the full path and searches no PATH.
  argStrings.push_back(request.program.filename().string());
  argStrings.insert(argStrings.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Copies made before the fork, so the child needs no allocation and the pointers stay valid in
  // it.
  std::vector<std::string> envStrings = request.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* childEnv = request.environment ? envp.data() : environ;

  int errorPipe[2];
  // Close-on-exec on both ends: a successful execve closes the child's end and the parent reads
  // end of file.
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return nullptr;
  // The parent's end never blocks the service's loop; the child's blocks
  // nothing either once the child sets it so.
  int reportPipe[2] = {-1, -1};
  if (request.reportChannel && ::pipe2(reportPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    return nullptr;
  }
  const auto closeReportPipe = [&] {
    for (int fd : reportPipe)
      if (fd >= 0) ::close(fd);
  };

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    closeReportPipe();
    return nullptr;
  }
  if (pid == 0) {
    ::close(errorPipe[0]);
    // The signal mask and ignored dispositions survive execve, so both are reset here.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGCHLD, SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0 && devnull != 0) {
      ::dup2(devnull, 0);
      ::close(devnull);
    }
    markDescriptorsCloseOnExec();
    if (reportPipe[1] >= 0) {
      // The error pipe may sit on the report descriptor's number: move it first.
      if (errorPipe[1] == kReportDescriptor) {
        // The lowest free number from 4 upward; otherwise dup2 onto 3 would close the error pipe.
        const int moved = ::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, kReportDescriptor + 1);
        if (moved < 0) _exit(127);
        errorPipe[1] = moved;
      }
      // dup2 onto the same number changes nothing and keeps close-on-exec, so the flag is cleared
      // directly; dup2 creates the copy without it.
      if (reportPipe[1] == kReportDescriptor) {
        if (::fcntl(kReportDescriptor, F_SETFD, 0) != 0) failChild(errorPipe[1]);
      } else if (::dup2(reportPipe[1], kReportDescriptor) < 0) {
        failChild(errorPipe[1]);
      }
    }
    // The result is ignored: without the privilege a negative niceness fails and the child runs at
    // normal priority.
    if (request.niceness != 0) ::setpriority(PRIO_PROCESS, 0, request.niceness);
    if (request.account) {
      const auto& account = *request.account;
      // setgroups and setgid need root, so they come before setuid gives it up.
      if (::setgroups(account.groups.size(), account.groups.data()) != 0) failChild(errorPipe[1]);
      if (::setgid(account.gid) != 0) failChild(errorPipe[1]);
      if (::setuid(account.uid) != 0) failChild(errorPipe[1]);
    }
    ::execve(program.c_str(), argv.data(), childEnv);
    failChild(errorPipe[1]);
  }

  ::close(errorPipe[1]);
  // The parent's copies of the writing ends must close, or the read below would never see end of
  // file.
  if (reportPipe[1] >= 0) ::close(reportPipe[1]);
  int childError = 0;
  ssize_t got;
  do {
    // Blocks until the child either executes (0 bytes) or reports its errno.
    got = ::read(errorPipe[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    if (reportPipe[0] >= 0) ::close(reportPipe[0]);
    errno = childError;
    return nullptr;
  }
  auto child = std::make_unique<ChildProcess>(pid, openPidfd(pid));
  child->setReportDescriptor(reportPipe[0]);
  return child;
}

void reapChildren() {
  // Stops once waitpid returns 0 (children still running) or -1 (none left).
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace saalwacht::platform::posix
