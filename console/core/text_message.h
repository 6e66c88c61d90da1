#pragma once
// Something the console has to tell the teacher, in words of its text table:
// the key of a [Language] text and what goes into its %1, %2, ... The layers
// below the windows (configuration, picture store, home folder, pictures)
// say what happened this way and word nothing themselves, so the teacher
// reads it in the language of the table (InterfaceTexts::say). A plain value.

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace saalwacht::console {

struct TextMessage {
  // A value shown as it stands: a file name, a number, the system's reason.
  TextMessage(std::string value = {}) : value(std::move(value)) {}  // NOLINT: arguments are mostly values

  // The text of `key` with `arguments` in its %1, %2, ...
  static TextMessage of(std::string_view key, std::vector<TextMessage> arguments = {}) {
    TextMessage message;
    message.key = std::string(key);
    message.arguments = std::move(arguments);
    return message;
  }

  bool empty() const { return key.empty() && value.empty(); }
  bool operator==(const TextMessage&) const = default;

  std::string key;                     // empty: `value` as it stands
  std::string value;
  std::vector<TextMessage> arguments;  // %1, %2, ... in this order
};

// Writes the message with the German defaults of the text table: for a
// program's error output and test failures, never for the teacher.
std::ostream& operator<<(std::ostream& out, const TextMessage& message);

}  // namespace saalwacht::console
