#pragma once
// Powering the PC off, restarting it and ending the student's session.

#include <filesystem>
#include <memory>
#include <optional>

namespace saalwacht::platform {

class PowerControl {
 public:
  virtual ~PowerControl() = default;
  // Each acts at once, without asking running programs. Failures are
  // written to the service's log; the caller goes on either way.
  virtual void powerOff() = 0;
  virtual void restart() = 0;
  // Ends the session of whoever is logged on at the PC's own screen.
  virtual void logOff() = 0;
};

// Programs run instead of the real actions (tests, demo, trial installs).
// Once any of them is given, the machine is never touched: an action
// without its own stand-in only writes to the log, so a trial set up for
// power-off alone cannot reboot the PC or log its user off.
struct PowerStandIns {
  std::optional<std::filesystem::path> powerOff;
  std::optional<std::filesystem::path> restart;
  std::optional<std::filesystem::path> logOff;

  bool any() const { return powerOff || restart || logOff; }
};

std::unique_ptr<PowerControl> createPowerControl(PowerStandIns standIns);

}  // namespace saalwacht::platform
