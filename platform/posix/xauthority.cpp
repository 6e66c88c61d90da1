/*
 * Reads, parses, writes and filters X authority files. readXauthorityFile checks the opened file's
 * type, owner and size before reading its bytes. parseXauthority turns those bytes into entries:
 * each is a big-endian 16-bit family followed by four fields, each led by a big-endian 16-bit
 * length. entriesForDisplay keeps the entries of one display number, and formatXauthority writes
 * entries back in the same layout.
 */
#include "platform/posix/xauthority.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace saalwacht::platform::posix {

namespace {

// Takes two length bytes, high first, and then that many bytes, e.g. 00 03 "abc" gives "abc"; when
// too few bytes remain it returns false and leaves `bytes` as it was.
bool readCounted(std::string_view& bytes, std::string& out) {
  if (bytes.size() < 2) return false;
  const std::size_t n = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
  if (bytes.size() < 2 + n) return false;
  out.assign(bytes.substr(2, n));
  bytes.remove_prefix(2 + n);
  return true;
}

void writeCounted(std::string& out, std::string_view value) {
  out += static_cast<char>((value.size() >> 8) & 0xff);
  out += static_cast<char>(value.size() & 0xff);
  out += value;
}

}  // namespace

std::optional<std::string> readXauthorityFile(const std::string& path, unsigned owner, std::string& why) {
  // O_NOFOLLOW refuses a link as the last path part and O_NONBLOCK keeps open from waiting on a
  // FIFO; the checks below use fstat on this descriptor, so they describe the very file that is
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = path + " is no regular file";
  } else if (info.st_uid != owner && info.st_uid != 0) {
    why = path + " belongs to another account";
  } else if (static_cast<std::size_t>(info.st_size) > kMaxXauthorityBytes) {
    why = path + " is too large";
  } else {
    std::string data;
    char buffer[4096];
    ssize_t n;
    // Bounded also if the file grows while it is read.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
      if (data.size() > kMaxXauthorityBytes) break;
    }
    // The loop ends with n below zero only on an error other than EINTR.
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
    } else if (data.size() > kMaxXauthorityBytes) {
      why = path + " is too large";
    } else {
      bytes = std::move(data);
    }
  }
  ::close(fd);
  return bytes;
}

// An empty input gives an empty list; a family or any field cut short gives nothing at all, not
// the entries parsed so far.
std::optional<std::vector<XauthEntry>> parseXauthority(std::string_view bytes) {
  std::vector<XauthEntry> entries;
  while (!bytes.empty()) {
    if (bytes.size() < 2) return std::nullopt;
    XauthEntry entry;
    entry.family = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                              static_cast<unsigned char>(bytes[1]));
    bytes.remove_prefix(2);
    if (!readCounted(bytes, entry.address) || !readCounted(bytes, entry.number) || !readCounted(bytes, entry.name) ||
        !readCounted(bytes, entry.data)) {
      return std::nullopt;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string formatXauthority(const std::vector<XauthEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += static_cast<char>(entry.family >> 8);
    out += static_cast<char>(entry.family & 0xff);
    writeCounted(out, entry.address);
    writeCounted(out, entry.number);
    writeCounted(out, entry.name);
    writeCounted(out, entry.data);
  }
  return out;
}

// For "host:10.0" the text after the last colon is "10.0", cut at the dot to "10"; "host", ":" and
// ":x" give nothing.
std::optional<std::string> displayNumber(std::string_view display) {
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(number);
}

std::vector<XauthEntry> entriesForDisplay(const std::vector<XauthEntry>& entries, std::string_view display) {
  std::vector<XauthEntry> found;
  const auto number = displayNumber(display);
  if (!number) return found;
  for (const auto& entry : entries) {
    // Only the display number is compared; family and address are not.
    if (entry.number == *number) found.push_back(entry);
  }
  return found;
}

}  // namespace saalwacht::platform::posix
