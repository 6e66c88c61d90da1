// kursdienst on Linux: runs in the foreground under systemd; /INSTALL and
// /UNINSTALL register it as a systemd unit.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <asio.hpp>
#include <systemd/sd-daemon.h>
#include <cctype>
#include <cstring>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_lock.h"
#include "platform/posix/spawn_posix.h"
#include "platform/power.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "platform/spool.h"
#include "platform/system.h"
#include "service/serve.h"
#include "service/settings.h"

namespace fs = std::filesystem;
using namespace saalwacht;

namespace {

constexpr const char* kUnitName = "kursdienst.service";
constexpr const char* kSocketUnitName = "kursdienst.socket";

struct Options {
  enum class Action { Run, Install, Uninstall, Check } action = Action::Run;
  bool silent = false;
  std::optional<std::string> bindAddress;
};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

void usage(std::ostream& out) {
  out << "Aufruf: kursdienst [--bind ADRESSE]\n"
         "        kursdienst /INSTALL [/SILENT]     als systemd-Dienst einrichten\n"
         "        kursdienst /UNINSTALL [/SILENT]   Dienst entfernen\n"
         "        kursdienst /CHECK                 kursdienst.conf und die Schlüssel prüfen\n";
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bind" && i + 1 < argc) {
      options.bindAddress = argv[++i];
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      std::exit(0);
    }
    const std::string name = upper(arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') ? arg.substr(1) : "");
    if (name == "INSTALL") {
      options.action = Options::Action::Install;
    } else if (name == "UNINSTALL") {
      options.action = Options::Action::Uninstall;
    } else if (name == "CHECK") {
      options.action = Options::Action::Check;
    } else if (name == "SILENT") {
      options.silent = true;
    } else {
      std::cerr << "kursdienst: unbekannter Schalter " << arg << "\n";
      usage(std::cerr);
      return std::nullopt;
    }
  }
  return options;
}

// ---- registration with systemd ----

fs::path unitFolder() {
  return platform::environmentValue("KURSDIENST_SYSTEMD_DIR").value_or("/etc/systemd/system");
}

bool run(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  auto child = platform::posix::spawn({program, args, std::nullopt, std::nullopt});
  if (!child) {
    error = program + " konnte nicht gestartet werden";
    return false;
  }
  int status = 0;
  waitpid(child->pid(), &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = fs::path(program).filename().string();
    for (const auto& a : args) error += " " + a;
    error += " ist fehlgeschlagen";
    return false;
  }
  return true;
}

bool systemctl(const std::vector<std::string>& args, std::string& error) {
  return run(platform::environmentValue("KURSDIENST_SYSTEMCTL").value_or("/bin/systemctl"), args, error);
}

// The settings folder, closed to all but root, with a commented file that
// changes nothing until the admin sets a key. An admin's own file is kept.
bool installSettings(std::string& error) {
  const fs::path file = service::settingsFile("/etc/kursdienst/kursdienst.conf");
  const fs::path folder = file.parent_path();
  std::error_code fsError;
  fs::create_directories(folder / "trusted-keys", fsError);
  for (const fs::path& dir : {folder, folder / "trusted-keys"}) {
    if (::chmod(dir.c_str(), 0755) != 0 || (::geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0)) {
      error = dir.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (fs::exists(file, fsError)) return true;
  if (const auto failure = platform::replaceFile(file, service::sampleSettings())) {
    error = *failure;
    return false;
  }
  ::chmod(file.c_str(), 0644);
  return true;
}

// The dedicated account the helpers run as, so that the student can neither
// signal nor trace them nor touch their files.
bool installHelperUser(std::string& error) {
  const std::string name = platform::environmentValue("KURSDIENST_HELPER_USER").value_or("kursdienst");
  if (::getpwnam(name.c_str())) return true;
  const std::string useradd = platform::environmentValue("KURSDIENST_USERADD").value_or("/usr/sbin/useradd");
  return run(useradd, {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                       "/usr/sbin/nologin", "--comment", "kursdienst helpers", name},
             error);
}

bool install(std::string& error) {
  if (!installSettings(error) || !installHelperUser(error)) return false;
  const fs::path exe = platform::executableDir() / "kursdienst";
  const fs::path unit = unitFolder() / kUnitName;
  // The packaged unit with its hardening, pointed at this program.
  std::string text(service::systemdUnit());
  const std::string packaged = "ExecStart=/usr/lib/kursdienst/kursdienst";
  if (const auto at = text.find(packaged); at != std::string::npos) {
    text.replace(at, packaged.size(), "ExecStart=" + exe.string());
  }
  // The service needs its socket unit, which holds the port for it.
  const fs::path socketUnit = unitFolder() / kSocketUnitName;
  for (const auto& [file, content] : {std::pair{unit, std::string_view(text)},
                                      std::pair{socketUnit, service::systemdSocketUnit()}}) {
    if (const auto failure = platform::replaceFile(file, content)) {
      error = *failure;
      return false;
    }
    ::chmod(file.c_str(), 0644);
  }
  return systemctl({"daemon-reload"}, error) && systemctl({"enable", kSocketUnitName, kUnitName}, error);
}

bool uninstall(std::string& error) {
  const fs::path unit = unitFolder() / kUnitName;
  if (!fs::exists(unit)) {
    error = "Der Dienst ist nicht installiert (" + unit.string() + " fehlt)";
    return false;
  }
  if (!systemctl({"disable", kSocketUnitName, kUnitName}, error)) return false;
  for (const fs::path& file : {unit, unitFolder() / kSocketUnitName}) {
    std::error_code fsError;
    fs::remove(file, fsError);
    if (fsError) {
      error = file.string() + ": " + fsError.message();
      return false;
    }
  }
  return systemctl({"daemon-reload"}, error);
}

int registerService(const Options& options) {
  std::string error;
  const bool installing = options.action == Options::Action::Install;
  const bool ok = installing ? install(error) : uninstall(error);
  if (!options.silent) {
    if (ok) {
      std::cout << (installing ? "Service erfolgreich installiert" : "Service erfolgreich deinstalliert") << "\n";
    } else {
      std::cout << "Service1: " << error << "\n";
    }
  }
  return ok ? 0 : 1;
}

// ---- serving ----

fs::path stateFolder() { return platform::environmentValue("KURSDIENST_STATE_DIR").value_or("/var/lib/kursdienst"); }

// The state folder is the service's own; the key gets a folder of its own
// in it that only root may enter.
fs::path pcKeyFile(const fs::path& stateDir) { return stateDir / "key" / "kursdienst.key"; }

// The listening sockets systemd hands over (kursdienst.socket): it holds
// port 4000 while the service restarts or is stopped, so no other program
// takes it in between. Taken out of the environment, so no helper sees them.
std::optional<std::vector<service::ServeParts::ListeningSocket>> handedOverSockets() {
  std::vector<service::ServeParts::ListeningSocket> sockets;
  const int count = sd_listen_fds(1);
  if (count < 0) {
    std::cerr << "kursdienst: the sockets systemd hands over: " << std::strerror(-count) << "\n";
    return std::nullopt;
  }
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    if (sd_is_socket_inet(fd, AF_INET6, SOCK_STREAM, 1, 0) > 0) {
      sockets.push_back({asio::ip::tcp::v6(), fd});
    } else if (sd_is_socket_inet(fd, AF_INET, SOCK_STREAM, 1, 0) > 0) {
      sockets.push_back({asio::ip::tcp::v4(), fd});
    } else {
      std::cerr << "kursdienst: systemd handed over descriptor " << fd
                << ", which is no listening TCP socket (see kursdienst.socket)\n";
      return std::nullopt;
    }
  }
  return sockets;
}

int run(const Options& options) {
  auto listeningSockets = handedOverSockets();
  if (!listeningSockets) return 1;
  const fs::path stateDir = stateFolder();
  std::error_code error;
  fs::create_directories(stateDir, error);
  if (error) {
    std::cerr << "kursdienst: state folder " << stateDir << ": " << error.message() << "\n";
    return 1;
  }

  // Helpers carry the service's state folder in their environment, so that
  // services side by side on one machine (a test room) each see only their own.
  const std::string marker = "KURSDIENST_INSTANCE=" + fs::weakly_canonical(stateDir).string();
  auto processes = platform::posix::createMarkedProcessControl(marker);
  const auto log = [](const std::string& line) { std::cout << "kursdienst: " << line << std::endl; };
  const fs::path runtimeDir = platform::environmentValue("KURSDIENST_RUNTIME_DIR")
                                 .value_or(platform::environmentValue("RUNTIME_DIRECTORY").value_or("/run/kursdienst"));
  auto launcher = platform::createSessionLauncher({
      .useOwnSession = platform::environmentValue("KURSDIENST_SESSION") == "service",
      .helperEnvironment = {marker},
      .helperUser = platform::environmentValue("KURSDIENST_HELPER_USER").value_or("kursdienst"),
      .runtimeDir = runtimeDir,
      .sessionUser = platform::environmentValue("KURSDIENST_SESSION_USER"),
      .log = log,
  });
  auto switchLock = platform::createConsoleSwitchLock(platform::environmentValue("KURSDIENST_CONSOLE_DEVICE"));
  auto power = platform::createPowerControl({.powerOff = platform::environmentValue("KURSDIENST_POWEROFF"),
                                             .restart = platform::environmentValue("KURSDIENST_RESTART"),
                                             .logOff = platform::environmentValue("KURSDIENST_LOGOFF")});
  auto spool = platform::createScreenshotSpool(stateDir);

  // SIGTERM and SIGINT stop the service; SIGCHLD collects ended helpers.
  std::optional<asio::signal_set> stopSignals, childSignals;
  std::function<void()> armReaper;
  // Under systemd's watchdog: the loop itself answers, so a handler that
  // hangs (on a file the student controls, say) gets the service restarted.
  std::optional<asio::steady_timer> watchdog;
  std::function<void()> petWatchdog;
  std::uint64_t watchdogUsec = 0;
  std::signal(SIGPIPE, SIG_IGN);
  return service::serveStudentService(
      {*processes, *launcher, *power, *spool, *switchLock, stateDir, options.bindAddress,
       service::settingsFile("/etc/kursdienst/kursdienst.conf"), pcKeyFile(stateDir),
       platform::environmentValue("KURSDIENST_INTERFACES"), std::move(*listeningSockets), runtimeDir},
      [&](const service::ServiceControl& control) {
        stopSignals.emplace(control.io, SIGTERM, SIGINT);
        stopSignals->async_wait([stop = control.stop](const asio::error_code&, int) { stop(); });
        childSignals.emplace(control.io, SIGCHLD);
        armReaper = [&, childChanged = control.childChanged] {
          childSignals->async_wait([&, childChanged](const asio::error_code& e, int) {
            if (e) return;
            platform::posix::reapChildren();
            // Also a stopped helper raises SIGCHLD: the blanker is replaced at once.
            childChanged();
            armReaper();
          });
        };
        armReaper();
        if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0) {
          watchdog.emplace(control.io);
          petWatchdog = [&] {
            sd_notify(0, "WATCHDOG=1");
            watchdog->expires_after(std::chrono::microseconds(watchdogUsec / 3));
            watchdog->async_wait([&](const asio::error_code& e) {
              if (!e) petWatchdog();
            });
          };
          petWatchdog();
        }
      });
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) return 2;
  try {
    if (options->action == Options::Action::Check) {
      return service::checkSettings(service::settingsFile("/etc/kursdienst/kursdienst.conf"), pcKeyFile(stateFolder()),
                                    std::cout);
    }
    if (options->action != Options::Action::Run) return registerService(*options);
    return run(*options);
  } catch (const std::exception& e) {
    std::cerr << "kursdienst: " << e.what() << "\n";
    return 1;
  }
}
