/*
 * Finds or makes the PC's own key. It checks the key folder, creating it owner-only when it is
 * missing, and refuses a folder that others may write to. An existing key file is loaded through
 * loadPrivateKey. Otherwise a new pair is generated and saved, and the result is marked as
 * created.
 */
#include "crypto/pc_key.h"

#include "platform/system.h"

namespace saalwacht::crypto {

PcKey loadOrCreatePcKey(const std::filesystem::path& file, const std::string& comment) {
  namespace fs = std::filesystem;
  PcKey result;
  // A bare name such as kursdienst.key has an empty parent, so the current folder is checked
  // instead.
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::error_code error;
  if (!fs::exists(folder, error)) {
    if (!fs::create_directories(folder, error) && !fs::exists(folder)) {
      result.error = folder.string() + ": the key folder cannot be made (" + error.message() + ")";
      return result;
    }
    // The mode is set only on a folder made here; a folder that already existed keeps its mode and
    // must pass the check below.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  }
  if (platform::writableByOthers(folder)) {
    result.error = folder.string() + ": others than its owner may change this folder, so the PC's key would not "
                   "be its own (chmod 700 " + folder.string() + ")";
    return result;
  }
  // A symlink counts here even when its target is gone, so that case goes to loadPrivateKey rather
  // than to a newly made key.
  if (fs::exists(file, error) || fs::is_symlink(file, error)) {
    result.key = loadPrivateKey(file, result.error);
    return result;
  }
  auto made = PrivateKey::generate(comment);
  if (auto failure = savePrivateKey(file, made)) {
    result.error = file.string() + ": the new key cannot be saved (" + *failure + ")";
    return result;
  }
  result.key = std::move(made);
  result.created = true;
  return result;
}

}  // namespace saalwacht::crypto
