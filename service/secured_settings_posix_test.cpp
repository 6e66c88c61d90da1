// A secured PC played against as a student would on Linux: another account
// on the machine tries to put its own key or settings in place.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "crypto/signing.h"
#include "platform/system.h"
#include "service/access.h"
#include "service/serve.h"
#include "service/settings.h"
#include "temp_dir.h"

namespace saalwacht::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An account made for one test and removed after, also when the test fails.
class OtherUser {
 public:
  // Only root can add accounts; otherwise uid_ stays 0, made() is false and SetUp skips. The pid
  // in the name keeps parallel runs apart.
  OtherUser() {
    if (::geteuid() != 0) return;
    name_ = "swtest" + std::to_string(::getpid());
    const std::string add = "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                            name_ + " >/dev/null 2>&1";
    // A failed useradd clears the name so the destructor deletes nothing.
    if (std::system(add.c_str()) != 0) {
      name_.clear();
      return;
    }
    // If the lookup fails, uid_ stays 0 and made() is false, but the name is kept so the account
    // is still removed.
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~OtherUser() {
    if (!name_.empty()) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Zero is root's uid, so a nonzero uid_ means the lookup found the new account.
  bool made() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

  // Runs `action` as this user, in a child process; whether it succeeded.
  bool run(const std::function<bool()>& action) const {
    // The child drops supplementary groups, then the gid, then the uid; after setuid it could no
    // longer change groups. It exits 2 if dropping fails, 1 if the action fails, and _exit keeps
    // the parent's exit handlers from running in it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(2);
      ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // True only for a normal exit with 0; a signal or a failed privilege drop counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// True only if the stream is still good after flushing, so an open that the permissions deny gives
// false.
bool writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// The key bytes as a string, the form TrustedKeys::find takes.
std::string raw(const crypto::PublicKey& key) {
  return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}

class SecuredSettings : public ::testing::Test {
 protected:
  // Builds the admin's clean state: a 0755 folder, a keys folder holding the teacher's 0644 key,
  // the student's key outside it, and a 0644 settings file that names the keys folder.
  void SetUp() override {
    if (!student_.made()) GTEST_SKIP() << "needs root to make another account";
    // Like /etc: root's, closed to others; the test folder itself sits in sticky /tmp.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(keys_);
    ASSERT_FALSE(crypto::savePublicKey(keys_ / "lehrer.pub", teacher_.publicKey()));
    ::chmod((keys_ / "lehrer.pub").c_str(), 0644);
    ASSERT_FALSE(crypto::savePublicKey(dir_.path() / "schueler.pub", studentKey_.publicKey()));
    writeText(conf_, "trusted-keys = " + keys_.string() + "\n");
    ::chmod(conf_.c_str(), 0644);
  }

  // What a start would say: the fault, or nothing when it starts.
  std::optional<std::string> startFault() {
    // Loads the settings and reads the keys the way a start would; a SettingsError's message
    // becomes the fault, and any other exception propagates.
    try {
      const auto settings = loadServiceSettings(conf_);
      TrustedKeys keys(*settings.trustedKeys, [](const std::string&) {}, conf_);
      return std::nullopt;
    } catch (const SettingsError& e) {
      return std::string(e.what());
    }
  }

  OtherUser student_;
  // dir_ must be declared before keys_ and conf_, whose initializers use its path.
  saalwacht::testing::TempDir dir_;
  fs::path keys_ = dir_.path() / "keys";
  fs::path conf_ = dir_.path() / "kursdienst.conf";
  crypto::PrivateKey teacher_ = crypto::PrivateKey::generate("lehrer");
  crypto::PrivateKey studentKey_ = crypto::PrivateKey::generate("schueler");
};

// Each case loosens one thing, expects the start to name the path and who could write it, shows
// that the student really can take it over, expects the start to stay refused afterwards, and then
// restores the clean state.
TEST_F(SecuredSettings, AStartStopsWhenAnotherAccountCouldTakeOver) {
  ASSERT_EQ(startFault(), std::nullopt);
  const fs::path studentPub = dir_.path() / "schueler.pub";
  const struct {
    const char* name;
    std::function<void()> loosen;     // the admin's slip
    std::function<bool()> takeOver;   // what the student then does as himself
    std::function<fs::path()> named;  // the entry the start names
    std::string who;
  } cases[] = {
      {"a settings file of mode 0666", [&] { ::chmod(conf_.c_str(), 0666); },
       [&] { return writeText(conf_, "# open again\n"); }, [&] { return conf_; }, "every user"},
      {"a key file of mode 0666", [&] { ::chmod((keys_ / "lehrer.pub").c_str(), 0666); },
       [&] { return writeText(keys_ / "lehrer.pub", *platform::readFile(studentPub)); },
       [&] { return keys_ / "lehrer.pub"; }, "every user"},
      {"a key folder of mode 0777", [&] { ::chmod(keys_.c_str(), 0777); },
       [&] { return writeText(keys_ / "mine.pub", *platform::readFile(studentPub)); }, [&] { return keys_; },
       "every user"},
      {"a parent folder of mode 0777", [&] { ::chmod(dir_.path().c_str(), 0777); },
       [&] {
         // The 0777 parent lets the student move the root-owned keys folder aside and put a folder
         // of his own in its place.
         std::error_code e;
         fs::rename(keys_, dir_.path() / "old", e);
         fs::create_directory(keys_, e);
         return !e && writeText(keys_ / "lehrer.pub", *platform::readFile(studentPub));
       },
       [&] { return dir_.path(); }, "every user"},
      {"a key file that belongs to him", [&] { ::chown((keys_ / "lehrer.pub").c_str(), student_.uid(), 0); },
       [&] { return writeText(keys_ / "lehrer.pub", *platform::readFile(studentPub)); },
       [&] { return keys_ / "lehrer.pub"; }, student_.name()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.loosen();
    const auto fault = startFault();
    // For example ".../keys/lehrer.pub: writable by every user", or the student's account name for
    // the file handed to him.
    EXPECT_EQ(fault, c.named().string() + ": writable by " + c.who);
    // The slip is real: he can do it.
    EXPECT_TRUE(student_.run(c.takeOver)) << "the student could not change it";
    EXPECT_NE(startFault(), std::nullopt) << "taken after he changed it";
    // Back to the admin's clean state for the next case.
    std::error_code ignored;
    ::chmod(dir_.path().c_str(), 0755);
    // Only the parent-folder case leaves "old" behind; its folder is put back over the student's.
    if (fs::exists(dir_.path() / "old")) {
      fs::remove_all(keys_, ignored);
      fs::rename(dir_.path() / "old", keys_, ignored);
    }
    ::chmod(keys_.c_str(), 0755);
    fs::remove(keys_ / "mine.pub", ignored);
    // Removing and saving the key again gets rid of a file the student now owns; the settings file
    // is rewritten too, since the first case overwrote it.
    fs::remove(keys_ / "lehrer.pub", ignored);
    ASSERT_FALSE(crypto::savePublicKey(keys_ / "lehrer.pub", teacher_.publicKey()));
    ::chmod((keys_ / "lehrer.pub").c_str(), 0644);
    writeText(conf_, "trusted-keys = " + keys_.string() + "\n");
    ::chmod(conf_.c_str(), 0644);
    ASSERT_EQ(startFault(), std::nullopt);
  }
}

// Keys read before the slip stay in use: after the rescan the student's key is not found, the
// teacher's still is, and exactly one journal line names the loosened file.
TEST_F(SecuredSettings, WhileRunningASlipKeepsTheKeysReadBefore) {
  std::vector<std::string> journal;
  TrustedKeys keys(keys_, [&](const std::string& line) { journal.push_back(line); }, conf_);
  ASSERT_NE(keys.find(raw(teacher_.publicKey())), nullptr);
  ::chmod((keys_ / "lehrer.pub").c_str(), 0666);
  ASSERT_TRUE(student_.run([&] { return writeText(keys_ / "lehrer.pub", *platform::readFile(dir_.path() / "schueler.pub")); }));
  std::this_thread::sleep_for(2100ms);  // the folder is looked at again after a short while
  EXPECT_EQ(keys.find(raw(studentKey_.publicKey())), nullptr);
  EXPECT_NE(keys.find(raw(teacher_.publicKey())), nullptr);
  const std::string expected = (keys_ / "lehrer.pub").string() + ": writable by every user";
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                          [&](const std::string& l) { return l.find(expected) != std::string::npos; }),
            1);
  // A link to a file elsewhere is not followed, even to one of root's.
  ::chmod((keys_ / "lehrer.pub").c_str(), 0644);
  // savePublicKey reports success as false, as every ASSERT_FALSE on it shows.
  ASSERT_FALSE(crypto::savePublicKey(keys_ / "lehrer.pub", teacher_.publicKey()));
  // The link points at the student's key, which is root's file in root's folder, yet it is still
  // not taken.
  fs::create_symlink(dir_.path() / "schueler.pub", keys_ / "link.pub");
  std::this_thread::sleep_for(2100ms);
  EXPECT_NE(keys.find(raw(teacher_.publicKey())), nullptr);
  EXPECT_EQ(keys.find(raw(studentKey_.publicKey())), nullptr);
}

// Needs no root: an empty key folder, or one holding only hidden, backup and package-manager
// names, makes checkSettings return 1 with a message, and TrustedKeys counts no usable key.
TEST(SecuredKeyFolder, AFolderWithoutAUsableKeyRefusesEverything) {
  const auto teacher = crypto::PrivateKey::generate("lehrer");
  const struct {
    const char* name;
    std::vector<const char*> files;
  } cases[] = {
      {"an empty folder", {}},
      {"only files that are skipped", {".lehrer.pub", "lehrer.pub~", "lehrer.pub.dpkg-new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saalwacht::testing::TempDir dir;
    fs::create_directory(dir.path() / "keys");
    for (const char* name : c.files) ASSERT_FALSE(crypto::savePublicKey(dir.path() / "keys" / name, teacher.publicKey()));
    const fs::path conf = dir.path() / "kursdienst.conf";
    writeText(conf, "trusted-keys = " + (dir.path() / "keys").string() + "\n");
    std::ostringstream out;
    EXPECT_EQ(checkSettings(conf, dir.path() / "key" / "kursdienst.key", out), 1) << out.str();
    EXPECT_NE(out.str().find((dir.path() / "keys").string() + " holds no usable key: every command is refused"),
              std::string::npos)
        << out.str();
    // Built without a settings path, unlike the start in the fixture.
    TrustedKeys keys(dir.path() / "keys", [](const std::string&) {});
    EXPECT_EQ(keys.usable(), 0u);
    EXPECT_EQ(keys.find(raw(teacher.publicKey())), nullptr);
  }
}

}  // namespace
}  // namespace saalwacht::service
