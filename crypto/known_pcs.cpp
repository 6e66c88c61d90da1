/*
 * Keeps an in-memory map from computer name to pinned public key that follows a text file of
 * name-and-key lines. The map is rebuilt whenever the file's write time differs from the one last
 * read. find, empty, pin and import each call reloadIfChanged first, so edits made by another
 * process are seen. pin appends one line and import rewrites the file through
 * platform::replaceFile; both then record the new write time, so their own write does not cause a
 * reread. Lines that do not parse are collected in problems_ and do not stop the reading.
 */
#include "crypto/known_pcs.h"

#include "platform/system.h"

namespace saalwacht::crypto {

std::string formatKnownPc(const std::string& pc, const crypto::PublicKeyBytes& key) {
  // Trailing newlines and spaces of formatPublicKey's text are stripped, so that the result is the
  // name, one space, the key text and exactly one newline.
  std::string line = formatPublicKey({key, {}});
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return pc + " " + line + "\n";
}

// The name is everything before the first space or tab, and the rest goes to parsePublicKey. A
// line that starts with a blank, or holds none, gives nullopt. So does a key that parsePublicKey
// rejects, and its error text is dropped.
std::optional<std::pair<std::string, crypto::PublicKeyBytes>> parseKnownPc(std::string_view line) {
  const auto blank = line.find_first_of(" \t");
  if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
  std::string error;
  const auto key = parsePublicKey(line.substr(blank + 1), error);
  if (!key) return std::nullopt;
  return std::make_pair(std::string(line.substr(0, blank)), key->bytes);
}

namespace {
// Calls `each(number, line)` for each line that is not blank or a comment.
template <typename Each>
void eachEntry(std::string_view text, Each each) {
  std::size_t number = 0;
  // The line number counts every line, blank and comment lines too, so a reported number matches
  // the file. A text without a final newline still yields its last line, and a final newline
  // yields no extra empty line.
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Strips the carriage return of a CRLF ending, so files saved with Windows line ends parse the
    // same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a '#' in the first column marks a comment; an indented "#" line reaches `each` and
    // fails to parse there.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    each(number, line);
  }
}
}  // namespace

void KnownPcs::reloadIfChanged() {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(file_, error);
  if (error) {
    // No file (yet): what was pinned in this run stays.
    return;
  }
  // The file is unchanged since the last read, so keys_ and problems_ stay as they are.
  if (readAt_ && *readAt_ == written) return;
  const auto text = platform::readFile(file_);
  // readAt_ is set only after a successful read, so a read that fails is tried again on the next
  // call.
  if (!text) return;
  readAt_ = written;
  // A fresh map replaces keys_ whole, so names no longer in the file disappear from memory on a
  // reread.
  std::map<std::string, crypto::PublicKeyBytes> keys;
  problems_.clear();
  eachEntry(*text, [&](std::size_t number, std::string_view line) {
    if (const auto pc = parseKnownPc(line)) {
      keys.insert(*pc);  // the first line of a name counts, as it was pinned first
    } else {
      problems_ += file_.string() + ", line " + std::to_string(number) + ": not a computer name and key\n";
    }
  });
  keys_ = std::move(keys);
}

std::optional<crypto::PublicKeyBytes> KnownPcs::find(const std::string& pc) {
  reloadIfChanged();
  const auto it = keys_.find(pc);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool KnownPcs::empty() {
  reloadIfChanged();
  return keys_.empty();
}

// Checks the whole list before touching the file, so a bad line leaves both file and map
// unchanged. A name listed twice with the same key is accepted.
std::optional<KnownPcs::Imported> KnownPcs::import(std::string_view list, std::string& error) {
  std::map<std::string, crypto::PublicKeyBytes> listed;
  error.clear();
  eachEntry(list, [&](std::size_t number, std::string_view line) {
    // Only the first error is kept; later lines are skipped.
    if (!error.empty()) return;
    const auto pc = parseKnownPc(line);
    if (!pc) {
      error = "line " + std::to_string(number) + ": not a computer name and key";
    } else if (const auto [it, added] = listed.insert(*pc); !added && it->second != pc->second) {
      error = "line " + std::to_string(number) + ": " + pc->first + " is listed with two keys";
    }
  });
  if (!error.empty()) return std::nullopt;
  reloadIfChanged();
  Imported counts;
  std::string text;
  // The file's lines stay, comments too, but for the names the list gives another key.
  const std::string old = platform::readFile(file_).value_or(std::string());
  for (std::size_t start = 0; start < old.size();) {
    auto end = old.find('\n', start);
    if (end == std::string::npos) end = old.size();
    const std::string_view line(old.data() + start, end - start);
    start = end + 1;
    const auto pc = parseKnownPc(line);
    if (pc && listed.count(pc->first) && listed[pc->first] != pc->second) continue;
    text += std::string(line) + "\n";
  }
  for (const auto& [pc, key] : listed) {
    const auto it = keys_.find(pc);
    if (it != keys_.end() && it->second == key) continue;
    ++(it == keys_.end() ? counts.added : counts.replaced);
    text += formatKnownPc(pc, key);
  }
  // When nothing is new, the file is not rewritten and the zero counts are returned.
  if (counts.added + counts.replaced == 0) return counts;
  if (auto failure = platform::replaceFile(file_, text)) {
    error = file_.string() + ": " + *failure;
    return std::nullopt;
  }
  // The map takes the list's keys only after the write succeeded.
  for (const auto& [pc, key] : listed) keys_[pc] = key;
  std::error_code ignored;
  readAt_ = std::filesystem::last_write_time(file_, ignored);
  return counts;
}

// Returns nullopt both on success and when `pc` is already pinned; only a failed write returns
// text. The key enters keys_ before the write, so it stays pinned for this run even if the write
// fails.
std::optional<std::string> KnownPcs::pin(const std::string& pc, const crypto::PublicKeyBytes& key) {
  reloadIfChanged();
  if (!keys_.emplace(pc, key).second) return std::nullopt;
  // Appended to what is there, so an admin's comments stay.
  std::string text = platform::readFile(file_).value_or(std::string());
  // Adds a missing final newline so the appended line does not run into the last one.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += formatKnownPc(pc, key);
  if (auto failure = platform::replaceFile(file_, text)) return file_.string() + ": " + *failure;
  std::error_code error;
  readAt_ = std::filesystem::last_write_time(file_, error);
  return std::nullopt;
}

}  // namespace saalwacht::crypto
