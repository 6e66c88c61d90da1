/*
 * Creates a throwaway system account and group with useradd, and removes them in the destructor
 * only when creation succeeded. runAs forks a child that drops to that account's groups and user,
 * runs the callback, and writes its text into a pipe that the parent reads to the end. ownerOf
 * reports the user owning a process's /proc entry.
 */
#include "temporary_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace saalwacht::testing {

TemporaryUser::TemporaryUser(const std::string& prefix) {
  std::random_device random;
  // The suffix runs from 0 to 99999, so prefix "sw" may give "sw4217". A name that already exists
  // makes useradd fail, leaving made_ false.
  name_ = prefix + std::to_string(random() % 100000);
  const std::string command = "useradd --system --user-group --no-create-home --home-dir /nonexistent "
                              "--shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
  made_ = std::system(command.c_str()) == 0;
}

TemporaryUser::~TemporaryUser() {
  if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1; groupdel " + name_ + " >/dev/null 2>&1").c_str());
}

uid_t TemporaryUser::uid() const { return ::getpwnam(name_.c_str())->pw_uid; }
gid_t TemporaryUser::gid() const { return ::getpwnam(name_.c_str())->pw_gid; }

std::string runAs(const TemporaryUser& user, const std::function<std::string()>& attack) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const gid_t group = user.gid();
    // Groups must change before setuid, because once the process is no longer root it can no
    // longer change them. Any failure exits before writing, so the parent gets empty text.
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(user.uid()) != 0) _exit(1);
    const std::string result = attack();
    [[maybe_unused]] auto n = ::write(out[1], result.data(), result.size());
    // _exit keeps the child from running the parent's atexit handlers and static destructors.
    _exit(0);
  }
  ::close(out[1]);
  // Reading stops at end of file, which comes once the child exits, because the parent has already
  // closed its own write end.
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return result;
}

uid_t ownerOf(pid_t pid) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return static_cast<uid_t>(-1);
  return info.st_uid;
}

}  // namespace saalwacht::testing
