#pragma once
// The student service's serving loop, the same on every platform: the
// service object, the command server on port 4000 and the 5 s check, all on
// one io_context. The platform hosts wrap it with their own start and stop.

#include <asio.hpp>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/interfaces_report.h"
#include "service/settings.h"

namespace saalwacht::platform {
class ConsoleSwitchLock;
class PowerControl;
class ProcessControl;
class ScreenshotSpool;
class SessionLauncher;
}  // namespace saalwacht::platform

namespace saalwacht::service {

struct ServeParts {
  platform::ProcessControl& processes;
  platform::SessionLauncher& launcher;
  platform::PowerControl& power;
  platform::ScreenshotSpool& spool;
  platform::ConsoleSwitchLock& switchLock;
  std::filesystem::path stateDir;
  std::optional<std::string> bindAddress;  // all addresses when empty
  // Who may command this PC; read at start, a fault in it ends the start.
  std::filesystem::path settingsFile;
  // The PC's own key (crypto/pc_key.h), made at the first secured start in
  // a folder of the service's own; consoles pin it.
  std::filesystem::path pcKeyFile;
  // What the PC tells the consoles of its network interfaces instead of its
  // own (KURSDIENST_INTERFACES; tests on loopback), in the form
  // parseInterfaceList() reads.
  std::optional<std::string> interfacesStandIn;
  // Sockets that listen already, handed over by the service manager (systemd
  // holds port 4000 across restarts); when there are any, the service serves
  // on them and binds nothing itself, whatever bindAddress says.
  struct ListeningSocket {
    asio::ip::tcp protocol;
    asio::ip::tcp::acceptor::native_handle_type handle;
  };
  std::vector<ListeningSocket> listeningSockets;
  // Linux: the service's runtime folder, in which the PC's own VNC server
  // gets a private folder for its socket (service/vnc_server.h).
  std::filesystem::path runtimeDir;
};

// Interfaces written as text: entries separated by ';', each a hardware
// address and then its IP addresses, separated by blanks
// ("02:00:00:00:00:07 10.0.0.7 fe80::7; 02:00:00:00:00:08"). Nothing when
// an entry is not of that form.
std::optional<std::vector<protocol::ReportedInterface>> parseInterfaceList(std::string_view text);

// Reads the settings file and the trusted keys as a start would and says on
// `out` what the service would take; 1 when it would refuse to start or
// refuse every command (a key folder without a usable key). Where keys are
// trusted it also names the PC's own key by its fingerprint, which the
// console shows for this PC.
int checkSettings(const std::filesystem::path& file, const std::filesystem::path& pcKeyFile, std::ostream& out);

// The settings file: KURSDIENST_CONFIG, else `standard`.
std::filesystem::path settingsFile(const std::filesystem::path& standard);

// Listens and serves until stopped; returns the exit code (1 when the
// settings are faulty or the port cannot be opened). Once listening it calls
// `started` on the service's thread with its io_context, a stop function
// that any thread may call, also after the loop has ended (it then does
// nothing), and a function the host calls when a child process changed.
struct ServiceControl {
  asio::io_context& io;
  std::function<void()> stop;          // any thread
  std::function<void()> childChanged;  // the service's thread
};
int serveStudentService(const ServeParts& parts, const std::function<void(const ServiceControl&)>& started);

}  // namespace saalwacht::service
