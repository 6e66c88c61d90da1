#pragma once
// Switching a student PC on over the network: the hardware address as the
// configuration keeps it, the magic packet for it and where the packet goes.
// Pure C++, no sockets: the sender lives with the classroom actions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/interfaces_report.h"

namespace saalwacht::console {

// The hardware address and its text forms, as the PCs report theirs; the
// configuration keeps the form hardwareAddressText() writes.
using protocol::HardwareAddress;
using protocol::hardwareAddressText;
using protocol::parseHardwareAddress;

// 6 bytes 0xFF, then the address 16 times.
std::vector<std::uint8_t> magicPacket(const HardwareAddress& address);

inline constexpr std::uint16_t kWakeOnLanPort = 9;

// Dotted IPv4 addresses separated by commas or spaces, host byte order;
// empty text: none. Nothing when any part is not an address.
std::optional<std::vector<std::uint32_t>> parseIpv4List(std::string_view text);

// An IPv4 address and its netmask, host byte order.
struct LocalNetwork {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
};

// Where a PC's magic packet goes: the limited broadcast, then the directed
// broadcast of each local network `pc` lies in (none when `pc` is unknown),
// each once. Host byte order.
std::vector<std::uint32_t> wakeTargets(std::optional<std::uint32_t> pc, const std::vector<LocalNetwork>& networks);

}  // namespace saalwacht::console
