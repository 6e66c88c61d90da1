/*
 * Writes and reads the binary interfaces report and picks a wake-up hardware address from it. It
 * also converts hardware addresses to and from text. The encoder enforces the header's limits by
 * dropping whatever lies beyond them, while the parser rejects any input that breaks them. As a
 * result, whatever the encoder produces, the parser reads back.
 */
#include "protocol/interfaces_report.h"

#include <algorithm>

namespace saalwacht::protocol {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allZero(const HardwareAddress& address) {
  return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

bool ipLength(std::size_t n) { return n == 4 || n == 16; }

}  // namespace

// Interfaces beyond the first 16 are dropped. Each address costs 1 + 4 or 1 + 16 bytes, so an
// entry never exceeds 6 + 1 + 8 * 17 bytes.
std::string encodeInterfacesReport(const std::vector<ReportedInterface>& interfaces) {
  std::string bytes;
  const std::size_t count = std::min(interfaces.size(), kMaxReportedInterfaces);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& entry = interfaces[i];
    bytes.append(entry.hardware.begin(), entry.hardware.end());
    std::vector<const std::string*> addresses;
    for (const auto& address : entry.addresses) {
      if (ipLength(address.size()) && addresses.size() < kMaxReportedAddresses) addresses.push_back(&address);
    }
    // The count is taken after filtering, so it always matches the addresses written after it.
    bytes += static_cast<char>(addresses.size());
    for (const auto* address : addresses) {
      bytes += static_cast<char>(address->size());
      bytes += *address;
    }
  }
  return bytes;
}

std::optional<std::vector<ReportedInterface>> parseInterfacesReport(std::string_view bytes) {
  std::vector<ReportedInterface> interfaces;
  while (!bytes.empty()) {
    // Every entry needs at least 6 address bytes and 1 count byte. If bytes remain once 16 entries
    // have been read, the whole report is refused.
    if (interfaces.size() == kMaxReportedInterfaces || bytes.size() < 7) return std::nullopt;
    ReportedInterface entry;
    std::copy_n(bytes.begin(), 6, entry.hardware.begin());
    const std::size_t count = static_cast<std::uint8_t>(bytes[6]);
    bytes.remove_prefix(7);
    if (count > kMaxReportedAddresses) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      if (bytes.empty()) return std::nullopt;
      const std::size_t length = static_cast<std::uint8_t>(bytes[0]);
      // A length byte of 5, for example, fails here even when enough bytes follow it.
      if (!ipLength(length) || bytes.size() < 1 + length) return std::nullopt;
      entry.addresses.emplace_back(bytes.substr(1, length));
      bytes.remove_prefix(1 + length);
    }
    interfaces.push_back(std::move(entry));
  }
  return interfaces;
}

std::optional<HardwareAddress> hardwareAddressFor(const std::vector<ReportedInterface>& interfaces,
                                                  std::string_view reachedAt) {
  // Remembers the first entry with a nonzero address as the fallback for when no entry lists
  // `reachedAt`.
  const ReportedInterface* first = nullptr;
  for (const auto& entry : interfaces) {
    if (allZero(entry.hardware)) continue;
    if (!first) first = &entry;
    // The match is exact byte equality, so a 4-byte `reachedAt` never matches a 16-byte entry.
    if (std::find(entry.addresses.begin(), entry.addresses.end(), reachedAt) != entry.addresses.end()) {
      return entry.hardware;
    }
  }
  if (!first) return std::nullopt;
  return first->hardware;
}

std::optional<HardwareAddress> parseHardwareAddress(std::string_view text) {
  // Six pairs and five separators of one kind.
  if (text.size() != 17) return std::nullopt;
  // The third character fixes the separator, and every later separator must equal it:
  // "00:1a-2b:..." fails at index 5.
  const char separator = text[2];
  if (separator != ':' && separator != '-') return std::nullopt;
  HardwareAddress address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != separator) return std::nullopt;
    const int high = hexDigit(text[at]);
    const int low = hexDigit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (allZero(address)) return std::nullopt;
  return address;
}

std::string hardwareAddressText(const HardwareAddress& address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += ':';
    // The byte 0x1a becomes "1a".
    text += kDigits[address[i] >> 4];
    text += kDigits[address[i] & 0x0f];
  }
  return text;
}

}  // namespace saalwacht::protocol
