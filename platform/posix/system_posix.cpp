#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system.h"
#include "protocol/cp1252.h"

namespace saalwacht::platform {

const std::string_view kExecutableSuffix = "";

std::filesystem::path executableDir() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return self.parent_path();
}

// Linux peers speak the code page of the German Windows PCs.
std::string toWireText(std::string_view utf8) { return protocol::utf8ToCp1252(utf8); }
std::string fromWireText(std::string_view wire) { return protocol::cp1252ToUtf8(wire); }

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool readableByOthers(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

void prepareListeningSocket(std::uintptr_t socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool writableByOthers(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return true;
  return ::geteuid() == 0 && info.st_uid != 0;
}

}  // namespace saalwacht::platform

namespace saalwacht::platform {
namespace {

// Root, and the program's own user: whoever runs the service may change its
// files anyway.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return std::string("group ") + found->gr_name;
  }
  return "gid " + std::to_string(gid);
}

// Who besides the owner may write, by the mode bits (an ACL that grants
// more shows in the group bits, its mask).
std::optional<std::string> othersByMode(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return std::nullopt;
  if (info.st_mode & S_IWOTH) return "every user";
  if (info.st_mode & S_IWGRP) return groupName(info.st_gid);
  return std::nullopt;
}

std::optional<std::string> examine(const std::filesystem::path& path, int links) {
  namespace fs = std::filesystem;
  if (links > 40) return path.string() + ": cannot be examined (too many links)";
  std::error_code error;
  const fs::path full = (path.is_absolute() ? path : fs::absolute(path, error)).lexically_normal();
  fs::path at = full.root_path();
  struct stat above {};
  if (::lstat(at.c_str(), &above) != 0) return at.string() + ": cannot be examined (" + std::strerror(errno) + ")";
  if (!trustedOwner(above.st_uid)) return at.string() + ": writable by " + userName(above.st_uid);
  std::vector<fs::path> parts;
  for (const auto& part : full.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path entry = at / parts[i];
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      return entry.string() + ": cannot be examined (" + std::strerror(errno) + ")";
    }
    // Whoever may write to a folder may rename what is in it and put his
    // own in its place; in a sticky folder only the entry's owner may.
    if (const auto who = othersByMode(above); who && !((above.st_mode & S_ISVTX) && trustedOwner(info.st_uid))) {
      return at.string() + ": writable by " + *who;
    }
    if (!trustedOwner(info.st_uid)) return entry.string() + ": writable by " + userName(info.st_uid);
    if (S_ISLNK(info.st_mode)) {
      const fs::path target = fs::read_symlink(entry, error);
      if (error) return entry.string() + ": cannot be examined (" + error.message() + ")";
      fs::path rest = target.is_absolute() ? target : at / target;
      for (std::size_t j = i + 1; j < parts.size(); ++j) rest /= parts[j];
      return examine(rest, links + 1);
    }
    above = info;
    at = entry;
  }
  // The entry itself: no sticky bit helps, a key folder others may add to
  // is theirs.
  if (const auto who = othersByMode(above)) return at.string() + ": writable by " + *who;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> changeableByOthers(const std::filesystem::path& path) { return examine(path, 0); }

}  // namespace saalwacht::platform
