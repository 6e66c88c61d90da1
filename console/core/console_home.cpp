/*
 * Prepares the console's home folder and reads its interface texts. prepareConsoleHome creates the
 * folder and, only when it is new, seeds the picture store from the program folder's copy or a
 * built-in default. homeTexts falls back to the default texts when the configuration cannot be
 * loaded.
 */
#include "console/core/console_home.h"

#include <string_view>
#include <system_error>
#include <variant>

#include "console/core/configuration.h"
#include "console/core/picture_store.h"
#include "platform/system.h"

namespace saalwacht::console {

namespace fs = std::filesystem;

std::optional<TextMessage> prepareConsoleHome(const fs::path& home, const fs::path& programFolder) {
  std::error_code error;
  // New: made now, or made empty for us (an admin's or a script's mkdir).
  const bool made = !fs::exists(home, error) || fs::is_empty(home, error);
  fs::create_directories(home, error);
  if (!fs::is_directory(home, error)) {
    return TextMessage::of("Start_FolderMessage", {home.string()});
  }
  const fs::path store = home / kPictureStoreFileName;
  if (!made || fs::exists(store, error)) return std::nullopt;

  std::string bytes;
  // The copy shipped in the program folder comes before the default store.
  if (auto shipped = platform::readFile(programFolder / kPictureStoreFileName)) {
    bytes = std::move(*shipped);
  } else {
    const auto fresh = makeDefaultPictureStore();
    bytes.assign(fresh.begin(), fresh.end());
  }
  if (platform::replacePrivateFile(store, bytes)) {
    return TextMessage::of("PictureStore_WriteFailed", {store.string()});
  }
  return std::nullopt;
}

InterfaceTexts homeTexts(const fs::path& home) {
  const auto loaded = ProfileFile::load(home / kConfigurationFileName);
  if (const auto* profile = std::get_if<ProfileFile>(&loaded)) return loadInterfaceTexts(*profile);
  return defaultInterfaceTexts();
}

}  // namespace saalwacht::console
