#pragma once
// Where the teacher's console keeps its files: saalwacht.ini, its key and
// the PCs whose keys it pinned. saalwacht-cli finds them the same way.

#include <filesystem>
#include <optional>
#include <string>

namespace saalwacht::platform {

inline constexpr const char* kConsoleConfigurationFileName = "saalwacht.ini";
// The console's own key, which proves its commands.
inline constexpr const char* kConsoleKeyFileName = "saalwacht.key";

struct HomeInputs {
  std::filesystem::path programFolder;           // folder of the executable
  std::optional<std::string> saalwachtHome;      // SAALWACHT_HOME
  std::optional<std::string> xdgConfigHome;      // XDG_CONFIG_HOME
  std::optional<std::string> home;               // HOME
};

// The folder, in this order: SAALWACHT_HOME; the program folder when a
// saalwacht.ini lies there (a portable install); $XDG_CONFIG_HOME/saalwacht;
// $HOME/.config/saalwacht; the program folder as the last resort.
std::filesystem::path chooseConsoleHome(const HomeInputs& inputs);

}  // namespace saalwacht::platform
