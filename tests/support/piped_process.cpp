/*
 * Starts a program through posix_spawn with stdin and stdout on caller-chosen descriptors and
 * stderr in a fresh temporary file, then tracks it by pid. waitFor() records the wait status once;
 * after that, signal() and the destructor leave the pid alone, since a reaped id may belong to
 * another process. Pipe hands out close-on-exec descriptor pairs for wiring such programs
 * together.
 */
#include "piped_process.h"

#include "end_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace saalwacht::testing {

PipedProcess::~PipedProcess() {
  if (pid_ > 0 && !status_) endChild(pid_);
  if (!errorsPath_.empty()) unlink(errorsPath_.c_str());
}

bool PipedProcess::start(const std::string& program, const std::vector<std::string>& args, int stdinFd,
                         int stdoutFd, const std::map<std::string, std::string>& env) {
  // mkstemp replaces the XXXXXX in place, so path holds the real name afterwards; the destructor
  // unlinks that file.
  char path[] = "/tmp/piped_process_XXXXXX";
  const int errFd = mkstemp(path);
  if (errFd < 0) return false;
  errorsPath_ = path;

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited entries whose name env overrides are dropped, so each name appears once; with env
    // {LANG: C}, an inherited LANG=en_US.UTF-8 is skipped and LANG=C is appended below.
    if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copy through dup2, so the parent's descriptor is closed whether or not
  // the spawn succeeded.
  close(errFd);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

std::optional<int> PipedProcess::waitFor(std::chrono::milliseconds bound) {
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + bound;
  do {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return status_;
}

void PipedProcess::signal(int signo) {
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::string PipedProcess::errors() const {
  std::ifstream in(errorsPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Pipe::Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    read = fds[0];
    write = fds[1];
  }
}
Pipe::~Pipe() {
  closeRead();
  closeWrite();
}
void Pipe::closeRead() {
  if (read >= 0) close(read);
  read = -1;
}
void Pipe::closeWrite() {
  if (write >= 0) close(write);
  write = -1;
}

}  // namespace saalwacht::testing
