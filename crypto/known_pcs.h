#pragma once
// The student PCs whose keys this console has pinned, like SSH's known
// hosts: the file "saalwacht.pcs" beside saalwacht.ini, one line per PC,
//   COMPUTERNAME saalwacht-ed25519 BASE64KEY
// A PC's key is written there at first contact; a PC that later proves
// another key, or answers without one, is not commanded. An admin who has
// the PCs' keys (kursdienst /CHECK names each) copies such a file in place
// instead; it is read again whenever it has changed. The console and
// saalwacht-cli share it. Plain C++, no Qt.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/signing.h"

namespace saalwacht::crypto {

inline constexpr const char* kKnownPcsFileName = "saalwacht.pcs";

class KnownPcs {
 public:
  explicit KnownPcs(std::filesystem::path file) : file_(std::move(file)) {}

  // The key pinned for the computer name `pc` (exact, as dialled).
  std::optional<crypto::PublicKeyBytes> find(const std::string& pc);
  // Pins `key` for `pc` and writes the file; a key pinned already is kept.
  // The error, when the file cannot be written (the key is pinned for this
  // run all the same).
  std::optional<std::string> pin(const std::string& pc, const crypto::PublicKeyBytes& key);
  // Takes the PCs of an admin's list (lines as in this file, '#' comments):
  // new names are pinned, a name pinned with another key gets the list's
  // key. All or nothing: a line that is not a name and a key, or a name
  // twice with two keys, and nothing is taken. The counts, or the error.
  struct Imported {
    std::size_t added = 0;
    std::size_t replaced = 0;
  };
  std::optional<Imported> import(std::string_view list, std::string& error);
  // No PC is pinned: the room is not secured.
  bool empty();
  const std::filesystem::path& file() const { return file_; }
  // Lines that were not understood in the last reading, for the teacher.
  const std::string& problems() const { return problems_; }

 private:
  void reloadIfChanged();

  std::filesystem::path file_;
  std::map<std::string, crypto::PublicKeyBytes> keys_;
  std::optional<std::filesystem::file_time_type> readAt_;
  std::string problems_;
};

// One line of the file; and the name and key of a line, if it is one.
std::string formatKnownPc(const std::string& pc, const crypto::PublicKeyBytes& key);
std::optional<std::pair<std::string, crypto::PublicKeyBytes>> parseKnownPc(std::string_view line);

}  // namespace saalwacht::crypto
