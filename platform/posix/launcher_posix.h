#pragma once
// Pieces of the Linux program launcher that tests look at directly.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace saalwacht::platform::posix {

// Splits a parameter text into words the way a POSIX shell would, without
// expanding anything: blanks separate words, '...' and "..." group, a
// backslash takes the next character literally (inside "..." only before
// ", \, $ and `). Nothing for an unterminated quote.
std::optional<std::vector<std::string>> splitWords(std::string_view text);

// The first executable file `name` in a folder of PATH.
std::optional<std::filesystem::path> findOnPath(const std::string& name);

}  // namespace saalwacht::platform::posix
