#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/console_lock.h"

namespace saalwacht::platform {

namespace {

// How long a switch may take: a display server on the session's terminal
// must first let go of the screen.
constexpr auto kSwitchWait = std::chrono::seconds(3);
constexpr int kOwnTerminal = 63;

std::optional<int> activeTerminalOn(int console) {
  vt_stat state{};
  if (::ioctl(console, VT_GETSTATE, &state) != 0) return std::nullopt;
  return state.v_active;
}

// Asks for terminal `n` and waits, bounded, until it is active. Without
// VT_WAITACTIVE, which could wait for ever on a display server that does
// not answer.
bool switchTo(int console, int n) {
  if (::ioctl(console, VT_ACTIVATE, n) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kSwitchWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (activeTerminalOn(console) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return activeTerminalOn(console) == n;
}

// VT_LOCKSWITCH holds for the whole system until VT_UNLOCKSWITCH, whoever
// asks; it needs CAP_SYS_TTY_CONFIG, so only a service run as root has it.
// While it holds, nobody switches terminals: no key, no chvt, no display
// server, the service's own return excepted (it unlocks first).
class VtSwitchLock final : public ConsoleSwitchLock {
 public:
  explicit VtSwitchLock(std::filesystem::path device) : device_(std::move(device)) {}
  ~VtSwitchLock() override {
    leaveOwnTerminal();
    unlock();
  }

  std::optional<std::string> lock() override {
    if (locked_) return std::nullopt;
    const int fd = openConsole();
    if (fd < 0) return device_.string() + ": " + std::strerror(errno);
    const bool ok = ::ioctl(fd, VT_LOCKSWITCH, 0) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) return device_.string() + ": terminal switching cannot be locked (" + std::strerror(error) + ")";
    locked_ = true;
    return std::nullopt;
  }

  void unlock() override {
    if (!locked_) return;
    const int fd = openConsole();
    if (fd < 0) return;
    ::ioctl(fd, VT_UNLOCKSWITCH, 0);
    ::close(fd);
    locked_ = false;
  }

  bool locked() const override { return locked_; }

  std::optional<std::string> showOwnTerminal(const std::string& text) override {
    if (own_ > 0) return std::nullopt;
    const int console = openConsole();
    if (console < 0) return device_.string() + ": " + std::strerror(errno);
    std::optional<std::string> error;
    const auto session = activeTerminalOn(console);
    int free = -1;
    if (!session) {
      error = device_.string() + " is no virtual terminal console";
    } else if (*session != kOwnTerminal) {
      // The last terminal, which nothing else uses and the unit lets us open.
      error = take(console, *session, kOwnTerminal, text);
      if (error && ::ioctl(console, VT_OPENQRY, &free) == 0 && free > 0 && free != *session) {
        error = take(console, *session, free, text);
      }
    } else if (::ioctl(console, VT_OPENQRY, &free) != 0 || free <= 0) {
      error = "no free virtual terminal";
    } else {
      error = take(console, *session, free, text);
    }
    ::close(console);
    return error;
  }

  void leaveOwnTerminal() override {
    if (own_ <= 0) return;
    const int console = openConsole();
    if (console >= 0) {
      ::ioctl(console, VT_UNLOCKSWITCH, 0);
      locked_ = false;
      if (activeTerminalOn(console) == own_) switchTo(console, session_);
    }
    stopDraining();
    ::close(terminal_);
    terminal_ = -1;
    if (console >= 0) {
      ::ioctl(console, VT_DISALLOCATE, own_);
      ::close(console);
    }
    own_ = -1;
  }

  std::optional<int> ownTerminal() const override { return own_ > 0 ? std::optional<int>(own_) : std::nullopt; }

 private:
  int openConsole() const { return ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

  std::optional<std::string> take(int console, int session, int n, const std::string& text) {
    const std::string path = "/dev/tty" + std::to_string(n);
    const std::string device = path;
    const int terminal = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal < 0) return device + ": " + std::strerror(errno);
    // Black, the cursor hidden, the text in the middle; keys echo nothing.
    termios mode{};
    if (::tcgetattr(terminal, &mode) == 0) {
      ::cfmakeraw(&mode);
      ::tcsetattr(terminal, TCSANOW, &mode);
    }
    const std::string screen = "\033[0m\033[40m\033[2J\033[?25l\033[12;1H" + text;
    [[maybe_unused]] auto written = ::write(terminal, screen.data(), screen.size());
    if (!switchTo(console, n)) {
      const int error = errno;
      ::close(terminal);
      if (activeTerminalOn(console) == n) switchTo(console, session);
      return path + " cannot be shown (" + std::string(error ? std::strerror(error) : "time-out") + ")";
    }
    if (::ioctl(console, VT_LOCKSWITCH, 0) != 0) {
      const int error = errno;
      switchTo(console, session);
      ::close(terminal);
      return "terminal switching cannot be locked (" + std::string(std::strerror(error)) + ")";
    }
    locked_ = true;
    own_ = n;
    session_ = session;
    terminal_ = terminal;
    startDraining();
    return std::nullopt;
  }

  // Keys typed on our terminal are read and dropped, so none waits there.
  void startDraining() {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    drainer_ = std::thread([terminal = terminal_, stop = stopPipe_[0]] {
      pollfd fds[2] = {{terminal, POLLIN, 0}, {stop, POLLIN, 0}};
      char buffer[256];
      for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (fds[0].revents & POLLIN) {
          while (::read(terminal, buffer, sizeof buffer) > 0) {
          }
        }
      }
    });
  }

  void stopDraining() {
    if (drainer_.joinable()) {
      [[maybe_unused]] auto written = ::write(stopPipe_[1], "x", 1);
      drainer_.join();
    }
    for (int& fd : stopPipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  std::filesystem::path device_;
  bool locked_ = false;
  int own_ = -1;
  int session_ = -1;
  int terminal_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread drainer_;
};

}  // namespace

std::unique_ptr<ConsoleSwitchLock> createConsoleSwitchLock(std::optional<std::filesystem::path> device) {
  return std::make_unique<VtSwitchLock>(device.value_or("/dev/tty0"));
}

}  // namespace saalwacht::platform
