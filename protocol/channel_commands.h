#pragma once
// What the console and a PC say on the streams of their channel
// (protocol/stream_mux.h). Pure code, no sockets.
//
//   Command stream:     console: the plain command bytes ("10", "30" + text), FINISH
//                       PC:      "55" once it has carried the command out, FINISH
//   Screenshot stream:  console: "40", FINISH  (RESET: the teacher gave up)
//                       PC:      the picture's size (4 bytes, big endian), the
//                                JPEG bytes, FINISH
//   Interfaces stream:  opened by the PC once per channel, as soon as the
//                       channel is proven:
//                       PC:      its interfaces (protocol/interfaces_report.h), FINISH
//                       console: FINISH
//   Blank state stream: opened by the PC when its blank stops holding against
//                       the student (a fight it cannot win: killed again and
//                       again, proofs lost) and when it holds again, and on a
//                       newly proven channel while it does not hold:
//                       PC:      "beaten N" (N attacks in the last seconds) or "held", FINISH
//                       console: FINISH
//
// A stream carries one command, so commands to one PC never wait for each
// other's answers and a screenshot under way holds up nothing.
//
// A service resets the stream of a command it does not know (so an older
// one does with restart and log-off) and keeps the channel; a console that
// does not know the Interfaces or Blank state stream refuses it, and learns nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.h"

namespace saalwacht::protocol {

inline constexpr std::string_view kCarriedOut = "55";
inline constexpr std::size_t kPictureHeaderBytes = 4;
// The most a console takes as one picture: well above a 4K screen's JPEG.
inline constexpr std::size_t kMaxChannelPictureBytes = 64 * 1024 * 1024;

inline std::string encodePictureHeader(std::uint32_t size) {
  return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
          static_cast<char>(size)};
}

// The size a picture header announces; nothing until all 4 bytes are there.
inline std::optional<std::uint32_t> decodePictureHeader(std::string_view bytes) {
  if (bytes.size() < kPictureHeaderBytes) return std::nullopt;
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < kPictureHeaderBytes; ++i) size = (size << 8) | static_cast<std::uint8_t>(bytes[i]);
  return size;
}

// The blank state: how many attacks beat the blank lately, or nothing once
// it holds again.
inline constexpr std::size_t kMaxBlankStateBytes = 32;
inline std::string encodeBlankState(std::optional<unsigned> beaten) {
  return beaten ? "beaten " + std::to_string(*beaten) : std::string("held");
}
// Outer nothing: not a blank state.
inline std::optional<std::optional<unsigned>> parseBlankState(std::string_view text) {
  if (text == "held") return std::optional<unsigned>{};
  constexpr std::string_view kBeaten = "beaten ";
  if (text.substr(0, kBeaten.size()) != kBeaten || text.size() == kBeaten.size() || text.size() > kBeaten.size() + 9) {
    return std::nullopt;
  }
  unsigned count = 0;
  for (char c : text.substr(kBeaten.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned>(c - '0');
  }
  return std::optional<unsigned>{count};
}

}  // namespace saalwacht::protocol
