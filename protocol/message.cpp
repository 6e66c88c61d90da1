/*
 * Builds and parses the command-link messages: a two-digit decimal code, followed for Message by
 * text in the wire encoding. It also handles the decimal size text that announces a picture, and
 * turns lone line feeds into CRLF.
 */
#include "protocol/message.h"

#include <charconv>

namespace saalwacht::protocol {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The switch lists every enumerator, so a number outside them, such as 5 or 99, reaches the final
// false.
bool isCommand(int number) {
  switch (static_cast<CommandCode>(number)) {
    case CommandCode::Reset:
    case CommandCode::Blank:
    case CommandCode::Shutdown:
    case CommandCode::Restart:
    case CommandCode::LogOff:
    case CommandCode::Message:
    case CommandCode::ScreenshotRequest:
    case CommandCode::SendPicture:
    case CommandCode::EndScreenshot:
      return true;
  }
  return false;
}

}  // namespace

std::string codeText(CommandCode code) {
  const int n = static_cast<int>(code);
  // Assumes a code from 0 to 99: 21 gives "21" and Reset gives "00".
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

std::optional<int> readCodeNumber(std::string_view wireBytes) {
  // Only two characters are read: "105" gives 10, "7" gives 7, and "1a" gives nothing.
  const std::string_view head = wireBytes.substr(0, 2);
  if (head.empty()) return std::nullopt;
  int value = 0;
  for (char c : head) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<Command> parseCommand(std::string_view wireBytes) {
  const auto number = readCodeNumber(wireBytes);
  if (!number || !isCommand(*number)) return std::nullopt;
  Command command{static_cast<CommandCode>(*number), {}};
  // "30Hi" gives Message with "Hi"; "10x" gives Blank, and the x is dropped.
  if (command.code == CommandCode::Message && wireBytes.size() > 2) {
    command.payload.assign(wireBytes.substr(2));
  }
  return command;
}

std::string encodeCommand(CommandCode code, std::string_view text) {
  std::string bytes = codeText(code);
  if (code == CommandCode::Message) bytes.append(text);
  return bytes;
}

std::string encodeSizeText(std::uint64_t size) { return std::to_string(size); }

std::optional<std::int32_t> parseSizeText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The digit check rejects "-5", which from_chars would accept for a signed type.
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is refused too: "2147483648" fails here.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string withCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "\n" that already follows "\r" is left alone, so "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace saalwacht::protocol
