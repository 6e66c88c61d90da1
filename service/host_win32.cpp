// kursdienst on Windows: a service of the service control manager ("Service1",
// shown as "kursdienst"); /INSTALL and /UNINSTALL register and remove it. Run
// from a console instead of by the service control manager, it serves in the
// foreground until Ctrl+C.

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <asio.hpp>
#include <atomic>
#include <cwctype>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_lock.h"
#include "platform/power.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "platform/spool.h"
#include "platform/system.h"
#include "platform/win32/wide.h"
#include "service/serve.h"

namespace fs = std::filesystem;
using namespace saalwacht;
using platform::win32::narrow;
using platform::win32::widen;

namespace {

// The name the service control manager knows the service by, used to create, open and register the
// control handler; run spells the same name out again in its dispatch table.
constexpr const wchar_t* kServiceName = L"Service1";
constexpr const wchar_t* kDisplayName = L"kursdienst";

// The parsed command line; action stays Run unless a switch names another, and each optional stays
// empty unless a switch or its environment variable gives it a value.
struct Options {
  enum class Action { Run, Install, Uninstall, Check } action = Action::Run;
  bool silent = false;
  std::optional<std::string> bindAddress;
  std::optional<std::string> powerOff;
  std::optional<std::string> restart;
  std::optional<std::string> logOff;
};

// Takes its copy by value and upper-cases it character by character, so "/install", "/Install" and
// "-INSTALL" all compare equal to L"INSTALL".
std::wstring upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// Printed to stderr when parseOptions meets a switch it does not know.
void usage(std::ostream& out) {
  out << "Aufruf: kursdienst [--bind ADRESSE] [--poweroff PROGRAMM] [--restart PROGRAMM] [--logoff PROGRAMM]\n"
         "        kursdienst /INSTALL [/SILENT] [--bind ADRESSE] [--poweroff PROGRAMM] [--restart PROGRAMM]\n"
         "                                    [--logoff PROGRAMM]\n"
         "        kursdienst /UNINSTALL [/SILENT]\n"
         "        kursdienst /CHECK                 kursdienst.conf und die Schlüssel prüfen\n";
}

// Reads the wide command line itself, because main takes no arguments, and drops argv[0]; returns
// nullopt when the split fails or a switch is unknown, and main then exits with 2.
std::optional<Options> parseOptions() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return std::nullopt;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  ::LocalFree(argv);

  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // Value switches are matched exactly and case-sensitively, unlike the action switches below; a
    // repeated one overwrites the earlier value.
    std::optional<std::string>* value = arg == L"--bind"       ? &options.bindAddress
                                        : arg == L"--poweroff" ? &options.powerOff
                                        : arg == L"--restart"  ? &options.restart
                                        : arg == L"--logoff"   ? &options.logOff
                                                               : nullptr;
    // A value switch given last has no value and falls through: "--bind" then becomes "-BIND"
    // below and is refused as unknown.
    if (value && i + 1 < args.size()) {
      *value = narrow(args[++i]);
      continue;
    }
    // Strips one leading '/' or '-', so "--install" becomes "-INSTALL" and is refused; a bare word
    // or a lone "/" yields an empty name, which matches nothing and is refused as well.
    const std::wstring name = upper(arg.size() > 1 && (arg[0] == L'/' || arg[0] == L'-') ? arg.substr(1) : L"");
    // Several action switches may be given; the last one wins.
    if (name == L"INSTALL") {
      options.action = Options::Action::Install;
    } else if (name == L"UNINSTALL") {
      options.action = Options::Action::Uninstall;
    } else if (name == L"CHECK") {
      options.action = Options::Action::Check;
    } else if (name == L"SILENT") {
      options.silent = true;
    } else {
      std::cerr << "kursdienst: unbekannter Schalter " << narrow(arg) << "\n";
      usage(std::cerr);
      return std::nullopt;
    }
  }
  // The documented overrides also reach a service that /INSTALL registers.
  if (!options.bindAddress) options.bindAddress = platform::environmentValue("KURSDIENST_BIND");
  if (!options.powerOff) options.powerOff = platform::environmentValue("KURSDIENST_POWEROFF");
  if (!options.restart) options.restart = platform::environmentValue("KURSDIENST_RESTART");
  if (!options.logOff) options.logOff = platform::environmentValue("KURSDIENST_LOGOFF");
  return options;
}

// ---- registration with the service control manager ----

struct ServiceHandleCloser {
  // The deleter that lets ServiceHandle close SCM handles on every return path of install and
  // uninstall.
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Rebuilds each set option as a switch, so the registered service, which starts without this
// console or its environment, still gets the same values; the program path is always
// kursdienst.exe beside the running program, whatever this file is called.
std::wstring registeredCommandLine(const Options& options) {
  std::vector<std::wstring> args;
  if (options.bindAddress) args.insert(args.end(), {L"--bind", widen(*options.bindAddress)});
  if (options.powerOff) args.insert(args.end(), {L"--poweroff", widen(*options.powerOff)});
  if (options.restart) args.insert(args.end(), {L"--restart", widen(*options.restart)});
  if (options.logOff) args.insert(args.end(), {L"--logoff", widen(*options.logOff)});
  return platform::win32::commandLine((platform::executableDir() / "kursdienst.exe").wstring(), args);
}

// Registers an auto-start, own-process service; the null account argument makes it run as
// LocalSystem. An existing service or missing rights comes back as the Win32 error text.
bool install(const Options& options, std::string& error) {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    error = platform::win32::errorText(::GetLastError());
    return false;
  }
  const std::wstring commandLine = registeredCommandLine(options);
  const ServiceHandle service(::CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                               commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    error = platform::win32::errorText(::GetLastError());
    return false;
  }
  return true;
}

// Needs only connect rights on the manager; stop, status query and delete rights are asked of the
// service itself.
bool uninstall(std::string& error) {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    error = platform::win32::errorText(::GetLastError());
    return false;
  }
  const ServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    error = platform::win32::errorText(::GetLastError());
    return false;
  }
  // A running service is stopped first, so that its files can go too.
  SERVICE_STATUS status{};
  // If the stop request fails, for example because the service is not running, deletion follows at
  // once; otherwise it waits at most 50 × 100 ms = 5 s, ending early when a status query fails,
  // and deletes even if the service is still running then.
  if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    for (int i = 0; i < 50 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      ::Sleep(100);
      if (!::QueryServiceStatus(service.get(), &status)) break;
    }
  }
  if (!::DeleteService(service.get())) {
    error = platform::win32::errorText(::GetLastError());
    return false;
  }
  return true;
}

// Reached only for Install and Uninstall, since main handles Check first; the result always goes
// to stdout, a message box shows it unless /SILENT, and the exit code is 0 or 1.
int registerService(const Options& options) {
  std::string error;
  const bool installing = options.action == Options::Action::Install;
  const bool ok = installing ? install(options, error) : uninstall(error);
  const std::string text = ok ? (installing ? "Service erfolgreich installiert" : "Service erfolgreich deinstalliert")
                              : "Service1: " + error;
  std::cout << text << std::endl;
  if (!options.silent) {
    ::MessageBoxW(nullptr, widen(text).c_str(), kDisplayName, MB_OK | (ok ? MB_ICONINFORMATION : MB_ICONERROR));
  }
  return ok ? 0 : 1;
}

// ---- serving ----

// Stop requests arrive on another thread (service control, Ctrl+C); they are
// handed to the service's io_context.
std::mutex gStopMutex;
// Empty before serveStudentService has opened its port and after it returns, so a stop arriving
// then does nothing.
std::function<void()> gRequestStop;

// Holding the mutex while calling keeps serve from clearing the function in the middle of the
// call.
void requestStop() {
  std::lock_guard lock(gStopMutex);
  if (gRequestStop) gRequestStop();
}

// The screenshot spool: the service's own folder under ProgramData, which
// only SYSTEM and the administrators may write (the spool makes sure).
fs::path spoolFolder() {
  // If the ProgramData lookup fails, the spool falls back to a folder beside the program.
  wchar_t path[MAX_PATH] = {};
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) {
    return fs::path(path) / "Saalwacht" / "spool";
  }
  return platform::executableDir() / "spool";
}

// The PC's own key lives in the service's folder, which only administrators
// may change (/CHECK refuses it otherwise), in a folder of its own.
fs::path pcKeyFile() { return platform::executableDir() / "key" / "kursdienst.key"; }

// Serves until a stop request; `running` is called once the port is open.
int serve(const Options& options, const std::function<void()>& running) {
  // Without KURSDIENST_STATE_DIR the state folder is the root of drive C.
  const fs::path stateDir = fs::path(widen(platform::environmentValue("KURSDIENST_STATE_DIR").value_or("C:\\")));
  std::error_code folderError;
  // The error is swallowed so a missing folder does not stop the start.
  fs::create_directories(stateDir, folderError);  // a failed write of the flag file is tolerated later
  auto processes = platform::createProcessControl();
  platform::SessionOptions sessionOptions;
  // Only the exact value "service" selects the service's own session; any other value, or none,
  // does not.
  sessionOptions.useOwnSession = platform::environmentValue("KURSDIENST_SESSION") == "service";
  sessionOptions.log = [](const std::string& line) { std::cout << "kursdienst: " << line << std::endl; };
  auto launcher = platform::createSessionLauncher(sessionOptions);
  // Converts an optional UTF-8 option to a path through widen, keeping absence as nullopt.
  const auto path = [](const std::optional<std::string>& value) -> std::optional<fs::path> {
    if (!value) return std::nullopt;
    return fs::path(widen(*value));
  };
  auto power = platform::createPowerControl(
      {.powerOff = path(options.powerOff), .restart = path(options.restart), .logOff = path(options.logOff)});
  auto spool = platform::createScreenshotSpool(spoolFolder());

  auto switchLock = platform::createConsoleSwitchLock();
  // Blocks until a stop request; the callback stores the stop function under the mutex before
  // calling running(), so by the time the service control manager is told RUNNING, a stop request
  // can reach the io_context.
  const int result = service::serveStudentService(
      {*processes, *launcher, *power, *spool, *switchLock, stateDir, options.bindAddress,
       service::settingsFile(platform::executableDir() / "kursdienst.conf"), pcKeyFile(),
       platform::environmentValue("KURSDIENST_INTERFACES"), {}},
      [&running](const service::ServiceControl& control) {
        {
          std::lock_guard lock(gStopMutex);
          gRequestStop = control.stop;
        }
        running();
      });
  // Cleared after serving ends, so a late Ctrl+C or control request finds nothing to call.
  std::lock_guard lock(gStopMutex);
  gRequestStop = nullptr;
  return result;
}

// ---- the service control manager's side ----

Options gOptions;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;

// Stop and shutdown are accepted only while RUNNING; pending states carry a 5000 ms wait hint and
// no checkpoint.
void reportStatus(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 5000 : 0;
  ::SetServiceStatus(gStatusHandle, &status);
}

// Answers on the dispatcher thread: reports STOP_PENDING, hands the stop to the io_context and
// returns at once; STOPPED is reported by serviceMain once serve has returned.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      reportStatus(SERVICE_STOP_PENDING);
      requestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Without a status handle nothing can be reported, so it returns; if serve throws, result stays 1
// and the service stops with ERROR_SERVICE_SPECIFIC_ERROR.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  gStatusHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, controlHandler, nullptr);
  if (!gStatusHandle) return;
  reportStatus(SERVICE_START_PENDING);
  int result = 1;
  try {
    result = serve(gOptions, [] { reportStatus(SERVICE_RUNNING); });
  } catch (const std::exception& e) {
    std::cerr << "kursdienst: " << e.what() << std::endl;
  }
  reportStatus(SERVICE_STOPPED, result == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

// Treats every console event (Ctrl+C, Ctrl+Break, closing) as a stop request and returns TRUE, so
// the default handler does not end the process.
BOOL WINAPI consoleHandler(DWORD) {
  requestStop();
  return TRUE;
}

// gOptions is set first because serviceMain receives no options of its own; when started by the
// service control manager, the dispatcher call blocks until the service has stopped.
int run(const Options& options) {
  gOptions = options;
  // The table wants a writable LPWSTR, hence a local array rather than kServiceName.
  wchar_t name[] = L"Service1";
  const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  // Only ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, which the dispatcher returns for a program not
  // started as a service, counts as being started by hand; any other failure ends with 1.
  if (::GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::cerr << "kursdienst: " << platform::win32::errorText(::GetLastError()) << std::endl;
    return 1;
  }
  // Started by hand: serve in the foreground.
  ::SetConsoleCtrlHandler(consoleHandler, TRUE);
  return serve(options, [] {});
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 for a failed check, registration or an uncaught
// exception, otherwise what serving returns.
int main() {
  const auto options = parseOptions();
  if (!options) return 2;
  try {
    // Stops with 1 at the first of the two paths someone else may change, printing who; the folder
    // is checked before the program file.
    if (options->action == Options::Action::Check) {
      // The service runs as SYSTEM: whoever may change its folder or its
      // program (a DLL put beside it is enough) runs anything as SYSTEM.
      for (const auto& own : {platform::executableDir(), platform::executableDir() / "kursdienst.exe"}) {
        if (const auto who = platform::changeableByOthers(own)) {
          std::cout << *who << std::endl;
          return 1;
        }
      }
      return service::checkSettings(service::settingsFile(platform::executableDir() / "kursdienst.conf"), pcKeyFile(),
                                    std::cout);
    }
    if (options->action != Options::Action::Run) return registerService(*options);
    return run(*options);
  } catch (const std::exception& e) {
    std::cerr << "kursdienst: " << e.what() << std::endl;
    return 1;
  }
}
