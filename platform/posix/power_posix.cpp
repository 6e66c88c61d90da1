#include <cstdlib>
#include <iostream>
#include <string>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "platform/posix/spawn_posix.h"
#include "platform/power.h"

namespace saalwacht::platform {

namespace {

class StandInPowerControl final : public PowerControl {
 public:
  explicit StandInPowerControl(PowerStandIns standIns) : standIns_(std::move(standIns)) {}
  void powerOff() override { run(standIns_.powerOff, "power-off"); }
  void restart() override { run(standIns_.restart, "restart"); }
  void logOff() override { run(standIns_.logOff, "log-off"); }

 private:
  // Starts the program with no arguments. A missing entry or a failed start is only reported, so
  // the request does nothing rather than falling back to the real action.
  static void run(const std::optional<std::filesystem::path>& program, const char* what) {
    if (!program) {
      std::cerr << "kursdienst: no stand-in for the " << what << " is set; the PC is left as it is\n";
      return;
    }
    if (!posix::spawn({*program, {}, std::nullopt, std::nullopt})) {
      std::cerr << "kursdienst: " << what << " replacement " << *program << " could not be started\n";
    }
  }

  PowerStandIns standIns_;
};

class SystemPowerControl final : public PowerControl {
 public:
  void powerOff() override {
    // A refusal by logind also returns false here, so it too falls through to systemctl.
    if (askLogind("PowerOff")) return;
    // Without logind on the bus, systemctl is the other way systemd offers.
    if (!posix::spawn({"/bin/systemctl", {"poweroff", "--ignore-inhibitors"}, std::nullopt, std::nullopt})) {
      std::cerr << "kursdienst: the PC could not be powered off\n";
    }
  }

  void restart() override {
    if (askLogind("Reboot")) return;
    if (!posix::spawn({"/bin/systemctl", {"reboot", "--ignore-inhibitors"}, std::nullopt, std::nullopt})) {
      std::cerr << "kursdienst: the PC could not be restarted\n";
    }
  }

  void logOff() override {
    // The session in front of the PC; others (an administrator's ssh) stay.
    char* session = nullptr;
    uid_t uid = 0;
    // Failure or a null session means the seat has nobody active. Freeing is harmless when session
    // stayed null.
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || !session) {
      std::free(session);
      std::cerr << "kursdienst: nobody is logged on at the PC's screen; nothing to log off\n";
      return;
    }
    // The id is copied before the buffer from sd-login is freed, because it is needed for the bus
    // call below.
    const std::string id(session);
    std::free(session);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
      std::cerr << "kursdienst: the session could not be ended: no system bus\n";
      return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "TerminateSession", &error, nullptr, "s",
                                      id.c_str());
    if (rc < 0) {
      std::cerr << "kursdienst: logind refused to end session " << id << ": " << (error.message ? error.message : "")
                << "\n";
    }
    sd_bus_error_free(&error);
    sd_bus_unref(bus);
  }

 private:
  // Passes a single boolean false, logind's interactive flag. Returns false when the bus cannot be
  // opened or the call fails, which sends callers on to systemctl.
  static bool askLogind(const char* method) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", method, &error, nullptr, "b", 0);
    if (rc < 0) std::cerr << "kursdienst: logind refused " << method << ": " << (error.message ? error.message : "") << "\n";
    sd_bus_error_free(&error);
    sd_bus_unref(bus);
    return rc >= 0;
  }
};

}  // namespace

std::unique_ptr<PowerControl> createPowerControl(PowerStandIns standIns) {
  if (standIns.any()) return std::make_unique<StandInPowerControl>(std::move(standIns));
  return std::make_unique<SystemPowerControl>();
}

}  // namespace saalwacht::platform
