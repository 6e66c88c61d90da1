#pragma once
// The student PC's own key pair, which the console pins at first contact.
// Made at install or first start in the service's private folder and loaded
// at every start after. Same file format as the console's key
// (crypto/signing.h): the private key readable by its owner only, the
// public key beside it in KEYFILE.pub.

#include <filesystem>
#include <optional>
#include <string>

#include "crypto/signing.h"

namespace saalwacht::crypto {

struct PcKey {
  std::optional<PrivateKey> key;
  bool created = false;  // made just now; the console has yet to learn it
  std::string error;     // why there is no key
};

// Loads `file`, or makes a new key pair there when it does not exist. Makes
// the folder (owner only) when it is missing. Refuses a folder that others
// may change (they could put a key of their own there), a key file others
// may read, and a damaged key file: none of these is ever replaced by a new
// key silently, since the console has pinned the old one.
PcKey loadOrCreatePcKey(const std::filesystem::path& file, const std::string& comment);

}  // namespace saalwacht::crypto
