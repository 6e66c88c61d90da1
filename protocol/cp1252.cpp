/*
 * Converts text between UTF-8 and Windows-1252, and cuts UTF-8 at a byte limit without splitting a
 * character. utf8ToCp1252 decodes one sequence at a time and maps its code point to a byte;
 * cp1252ToUtf8 maps each byte to a code point and re-encodes it. The one table serves both
 * directions. Malformed input and characters the code page lacks become '?'.
 */
#include "protocol/cp1252.h"

#include <array>
#include <cstdint>

namespace saalwacht::protocol {

namespace {

// Code points of the bytes 0x80..0x9F; the rest of the code page equals Latin-1.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t toCodePoint(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

// Returns -1 when the code point has no byte. A code point found at table index i maps to 0x80 +
// i; U+4E2D is not in the table and gives -1.
int fromCodePoint(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

// Writes at most three bytes, enough because toCodePoint never yields more than U+FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `pos`; returns the code point or -1 for a
// malformed sequence, and advances `pos` past what was consumed.
long decodeUtf8(std::string_view s, std::size_t& pos) {
  // Precondition: pos < s.size(). The lead byte is consumed even when the sequence then fails.
  const auto lead = static_cast<unsigned char>(s[pos++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int i = 0; i < extra; ++i) {
    if (pos >= s.size()) return -1;
    const auto next = static_cast<unsigned char>(s[pos]);
    if ((next & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (next & 0x3F);
    ++pos;
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it gives -1. UTF-16
  // surrogates are rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return static_cast<long>(cp);
}

}  // namespace

std::string utf8ToCp1252(std::string_view utf8) {
  std::string out;
  // Each output byte consumes at least one input byte, so the output is never longer than the
  // input.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // After a bad continuation byte, pos rests on that byte, so it is read again as a new lead.
    // The input C3 41 therefore becomes "?A".
    const long cp = decodeUtf8(utf8, pos);
    const int byte = cp < 0 ? -1 : fromCodePoint(static_cast<char32_t>(cp));
    out.push_back(byte < 0 ? '?' : static_cast<char>(byte));
  }
  return out;
}

std::string cp1252ToUtf8(std::string_view cp1252) {
  std::string out;
  out.reserve(cp1252.size() + cp1252.size() / 4);
  for (char c : cp1252) appendUtf8(out, toCodePoint(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into `utf8`. For 61 C3 A9 with a limit of 2, byte 2 is a continuation byte, so
// the cut moves back to 1 and leaves "a".
std::string_view truncateUtf8(std::string_view utf8, std::size_t maxBytes) {
  if (utf8.size() <= maxBytes) return utf8;
  std::size_t end = maxBytes;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

}  // namespace saalwacht::protocol
