#pragma once
// A system account made for one test (root only) and removed again by its
// destructor, also when the test fails; and a way to run part of a test as
// that account, as a student's own program would run.

#include <sys/types.h>

#include <functional>
#include <string>

namespace saalwacht::testing {

class TemporaryUser {
 public:
  // A new account and group named `prefix` and a random number.
  explicit TemporaryUser(const std::string& prefix);
  ~TemporaryUser();
  TemporaryUser(const TemporaryUser&) = delete;
  TemporaryUser& operator=(const TemporaryUser&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const;
  gid_t gid() const;

 private:
  std::string name_;
  bool made_ = false;
};

// Runs `attack` as `user` in a child process; what it reports back ("no
// pipe" or an empty text when it could not run as that user).
std::string runAs(const TemporaryUser& user, const std::function<std::string()>& attack);

// The owner of a running process.
uid_t ownerOf(pid_t pid);

}  // namespace saalwacht::testing
