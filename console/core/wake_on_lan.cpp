#include "console/core/wake_on_lan.h"

#include <algorithm>

namespace saalwacht::console {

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
