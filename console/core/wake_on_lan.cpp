#include "console/core/wake_on_lan.h"

#include <algorithm>

namespace saalwacht::console {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a.b.c.d", each 0 to 255 in at most three digits.
std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    text.remove_prefix(digits);
    address = address << 8 | value;
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parseIpv4List(std::string_view text) {
  std::vector<std::uint32_t> addresses;
  while (!text.empty()) {
    const auto end = text.find_first_of(", ");
    const std::string_view part = text.substr(0, end);
    if (!part.empty()) {
      const auto address = parseIpv4(part);
      if (!address) return std::nullopt;
      addresses.push_back(*address);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return addresses;
}

std::optional<HardwareAddress> parseHardwareAddress(std::string_view text) {
  // Six pairs and five separators of one kind.
  if (text.size() != 17) return std::nullopt;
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
  if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return address;
}

std::string hardwareAddressText(const HardwareAddress& address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += ':';
    text += kDigits[address[i] >> 4];
    text += kDigits[address[i] & 0x0f];
  }
  return text;
}

std::vector<std::uint8_t> magicPacket(const HardwareAddress& address) {
  std::vector<std::uint8_t> packet(6, 0xff);
  packet.reserve(6 + 16 * address.size());
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), address.begin(), address.end());
  return packet;
}

std::vector<std::uint32_t> wakeTargets(std::optional<std::uint32_t> pc, const std::vector<LocalNetwork>& networks) {
  std::vector<std::uint32_t> targets{0xffffffffu};
  if (!pc) return targets;
  for (const auto& network : networks) {
    // A host route (/32) or a network without a mask has no broadcast of its own.
    if (network.netmask == 0 || network.netmask == 0xffffffffu) continue;
    if ((*pc & network.netmask) != (network.address & network.netmask)) continue;
    const std::uint32_t broadcast = (network.address & network.netmask) | ~network.netmask;
    if (std::find(targets.begin(), targets.end(), broadcast) == targets.end()) targets.push_back(broadcast);
  }
  return targets;
}

}  // namespace saalwacht::console
