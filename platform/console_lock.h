#pragma once
// Locking the switch between virtual terminals, so that a blanked student
// cannot step from the covered desktop to a text console. Where the platform
// has no such switch, or the service may not lock it, nothing happens.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace saalwacht::platform {

class ConsoleSwitchLock {
 public:
  virtual ~ConsoleSwitchLock() = default;
  // Locks the switch; an error text when it cannot (the switch stays as it was).
  virtual std::optional<std::string> lock() = 0;
  // Releases it; harmless when it is not locked.
  virtual void unlock() = 0;
  virtual bool locked() const = 0;

  // A console of the service's own, out of reach of the student's programs
  // (his display server included): switches the console to a terminal the
  // service opens and keeps (black, showing `text`, its keys read and
  // dropped) and locks switching there. An error text when it cannot; then
  // nothing changed. Where the platform has no such terminals, always that.
  virtual std::optional<std::string> showOwnTerminal(const std::string& text) {
    (void)text;
    return std::string("no virtual terminals");
  }
  // Unlocks and returns to the terminal that was shown before.
  virtual void leaveOwnTerminal() {}
  // The terminal shown by showOwnTerminal(), while it is.
  virtual std::optional<int> ownTerminal() const { return std::nullopt; }
};

// `device`: the console device to lock (Linux: /dev/tty0 by default).
std::unique_ptr<ConsoleSwitchLock> createConsoleSwitchLock(std::optional<std::filesystem::path> device = {});

}  // namespace saalwacht::platform
