#pragma once
// Where the console keeps saalwacht.ini and the picture store.

#include <filesystem>
#include <optional>
#include <string>

#include "console/core/interface_texts.h"
#include "console/core/text_message.h"
#include "platform/console_folder.h"

namespace saalwacht::console {

using platform::chooseConsoleHome;
using platform::HomeInputs;

// Creates the folder if needed. A folder made here, or found empty, is seeded
// with a picture store: a copy of the one beside the program, else a new
// default store. A folder in use (it holds the console's key after its first
// start, or its settings) is left as it is: a store that has gone from it is the
// start's error to report, not something to make anew (that would lose the
// password without a word). Returns what went wrong, or nothing when the
// folder is ready.
std::optional<TextMessage> prepareConsoleHome(const std::filesystem::path& home,
                                              const std::filesystem::path& programFolder);

// The texts of the saalwacht.ini in `home`, or the German defaults where
// none can be read: for what is said before the console has started.
InterfaceTexts homeTexts(const std::filesystem::path& home);

}  // namespace saalwacht::console
