#include "student_pc.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/system.h"

extern char** environ;

namespace saalwacht::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reports whether a TCP connect to port 4000 on the address succeeds; the socket is closed at
// once, so a service that accepts and drops the connection still counts as up.
bool accepts(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4000);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

std::string exeName(pid_t pid) {
  std::error_code error;
  const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : target.filename().string();
}

// `handOver`: a listening socket given to the program as systemd does.
pid_t spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
                int descriptorLimit = 0, int handOver = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // LISTEN_PID names the program's own process, known only after the fork;
  // its digits are written into this room there, without allocating.
  std::string listenFds = "LISTEN_FDS=1";
  // Twelve NUL bytes leave room for the pid's digits, and the string's own terminator follows
  // them.
  std::string listenPid = "LISTEN_PID=" + std::string(12, '\0');
  if (handOver >= 0) {
    envp.push_back(listenFds.data());
    envp.push_back(listenPid.data());
  }
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd >= 0) {
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
    }
    if (handOver >= 0) {
      // Descriptor 3 is where socket activation expects the socket; if it is already there, only
      // its close-on-exec flag is cleared, since dup2 onto itself would leave that flag set.
      if (handOver == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(handOver, 3);
      }
      char digits[12];
      int n = 0;
      // Digits come out least significant first and are copied back reversed: for pid 4321, digits
      // holds '1','2','3','4' and the entry becomes LISTEN_PID=4321.
      for (pid_t own = ::getpid(); own > 0 && n < 12; own /= 10) digits[n++] = static_cast<char>('0' + own % 10);
      char* at = listenPid.data() + std::strlen("LISTEN_PID=");
      while (n > 0) *at++ = digits[--n];
    }
    if (descriptorLimit > 0) {
      const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; _exit skips the atexit handlers and stdio buffers copied by
    // the fork.
    _exit(127);
  }
  return pid;
}

}  // namespace

fs::path binDir() { return platform::executableDir(); }

StudentPc::StudentPc(std::string address, std::string display)
    : address_(std::move(address)), display_(std::move(display)) {
  std::string pattern = (fs::temp_directory_path() / "saalwacht-pc-XXXXXX").string();
  stateDir_ = ::mkdtemp(pattern.data());
}

StudentPc::~StudentPc() {
  stop();
  std::error_code ignored;
  fs::remove_all(stateDir_, ignored);
}

bool StudentPc::start() {
  // Each stand-in leaves its own marker, so a test tells which act came.
  const auto standIn = [this](const std::string& name, const fs::path& marker) {
    const fs::path program = stateDir_ / name;
    {
      std::ofstream script(program);
      script << "#!/bin/sh\necho " << name << " > '" << marker.string() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    return program;
  };
  const fs::path powerOff = standIn("poweroff-standin", powerOffMarker());
  const fs::path restart = standIn("restart-standin", restartMarker());
  const fs::path logOff = standIn("logoff-standin", logOffMarker());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The runner's display variables and inherited KURSDIENST_ settings are dropped, so the
    // service sees only the values set below.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("KURSDIENST_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("DISPLAY=" + display_);
  env.push_back("KURSDIENST_STATE_DIR=" + stateDir_.string());
  env.push_back("KURSDIENST_POWEROFF=" + powerOff.string());
  env.push_back("KURSDIENST_RESTART=" + restart.string());
  env.push_back("KURSDIENST_LOGOFF=" + logOff.string());
  // The machine's own console stays free to switch, whatever the test blanks.
  env.push_back("KURSDIENST_CONSOLE_DEVICE=" + (stateDir_ / "no-console").string());
  env.push_back("KURSDIENST_SESSION=service");
  env.push_back("KURSDIENST_CONFIG=" + settingsFile().string());
  // Its private sockets (the VNC server's, the viewer's) apart from every
  // other PC's on this machine.
  env.push_back("KURSDIENST_RUNTIME_DIR=" + (stateDir_ / "run").string());
  // setEnvironment values replace any entry of the same name, including those set above; an empty
  // value leaves the variable removed.
  for (const auto& [name, value] : environment_) {
    std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name + "="); });
    if (!value.empty()) env.push_back(name + "=" + value);
  }

  // O_CLOEXEC keeps the log descriptor out of exec'd programs; spawnWith's dup2 onto 1 and 2 gives
  // the service copies that do not carry the flag.
  const int log = ::open((stateDir_ / "service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const fs::path programs = programFolder_.empty() ? binDir() : programFolder_;
  pid_ = spawnWith({(programs / "kursdienst").string(), "--bind", address_}, env, log, descriptorLimit_,
                   handedOver_);
  ::close(log);
  if (pid_ < 0) return false;
  bool ended = false;
  const bool up = eventually(
      [&] {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        // With a handed-over socket, connections succeed even before the service runs, so
        // readiness is judged by its " listening on " journal line instead; either way, an exit
        // ends the wait early.
        if (handedOver_ >= 0) return ended || journal().find(" listening on ") != std::string::npos;
        return ended || accepts(address_);
      },
      10s);
  if (ended) pid_ = -1;  // it refused to start
  return up && !ended;
}

void StudentPc::configure(const std::string& text) { std::ofstream(settingsFile()) << text; }

std::string StudentPc::journal() const { return platform::readFile(stateDir_ / "service.log").value_or(""); }

std::vector<pid_t> StudentPc::children() const {
  std::vector<pid_t> found;
  if (pid_ < 0) return found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const auto stat = platform::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')', where the state letter and the parent pid follow.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid_ && state != 'Z') {
      found.push_back(pid);
    }
  }
  ::closedir(dir);
  return found;
}

std::vector<pid_t> StudentPc::helpers(const std::string& name) const {
  std::vector<pid_t> found;
  for (pid_t pid : children()) {
    if (exeName(pid) == name) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> StudentPc::arguments(pid_t pid) {
  std::vector<std::string> args;
  const auto cmdline = platform::readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::size_t start = 0;
  // cmdline separates arguments with NULs; each piece becomes one element, and a last piece
  // without a trailing NUL is still taken.
  while (start < cmdline.size()) {
    const auto end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

void StudentPc::stop() {
  if (pid_ < 0) return;
  // The helpers are the service's children until it ends; take them now,
  // while their ids are surely still theirs.
  const std::vector<pid_t> leftovers = children();
  ::kill(pid_, SIGTERM);
  const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Helpers noted before the service was signalled are killed by those ids once it has ended.
  for (pid_t helper : leftovers) ::kill(helper, SIGKILL);
  pid_ = -1;
}

CliRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!environment.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  // Output and errors share the pipe's write end; the parent closes its copy so that read() sees
  // end-of-file once every process holding that end has closed it.
  const pid_t pid = spawnWith(argv, env, pipeFds[1]);
  ::close(pipeFds[1]);
  CliRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal reports -1, as does a failed pipe, which returns a default CliRun.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

CliRun runCli(const std::vector<std::string>& args, std::map<std::string, std::string> environment) {
  // A caller-given SAALWACHT_HOME is used as is and kept; otherwise a fresh empty folder is made
  // for this run alone and removed afterwards.
  if (environment.contains("SAALWACHT_HOME")) return runProgram(binDir() / "saalwacht-cli", args, environment);
  std::string pattern = (fs::temp_directory_path() / "saalwacht-cli-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  environment["SAALWACHT_HOME"] = home.string();
  auto run = runProgram(binDir() / "saalwacht-cli", args, environment);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return run;
}

}  // namespace saalwacht::testing
