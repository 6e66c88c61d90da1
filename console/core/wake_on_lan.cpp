/*
 * Parses lists of IPv4 addresses, builds Wake-on-LAN magic packets and picks the broadcast
 * addresses to send them to. Addresses are 32-bit values with the first octet in the highest byte.
 */
#include "console/core/wake_on_lan.h"

#include <algorithm>

namespace saalwacht::console {
namespace {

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
    // Counting up to four digits lets "1234" fail instead of being split; leading zeros pass, so
    // "010" is 10.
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
    // Commas and spaces separate entries, and empty pieces such as the one in ", " are skipped.
    // Empty text gives an empty list, while one bad entry rejects the whole list.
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

std::vector<std::uint8_t> magicPacket(const HardwareAddress& address) {
  // Six 0xFF bytes, then the hardware address sixteen times.
  std::vector<std::uint8_t> packet(6, 0xff);
  packet.reserve(6 + 16 * address.size());
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), address.begin(), address.end());
  return packet;
}

std::vector<std::uint32_t> wakeTargets(std::optional<std::uint32_t> pc, const std::vector<LocalNetwork>& networks) {
  // The limited broadcast always comes first; without the PC's address it is the only target.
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
