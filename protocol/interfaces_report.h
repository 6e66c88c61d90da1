#pragma once
// What a PC tells the console of its network interfaces on a channel (the
// Interfaces stream of protocol/channel_commands.h), so that the console
// learns the hardware address that switches the PC on also where no
// neighbour table of its own holds it. Pure code, no sockets.
//
// The report is one entry per entry, in the PC's order:
//   hardware address (6 bytes)  n (1 byte)  n times: length (1 byte, 4 for
//   IPv4, 16 for IPv6) and the IP address, network byte order
// At most kMaxReportedInterfaces entries of at most kMaxReportedAddresses
// addresses each, so a report stays within kMaxInterfacesReportBytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace saalwacht::protocol {

using HardwareAddress = std::array<std::uint8_t, 6>;

struct ReportedInterface {
  HardwareAddress hardware{};
  std::vector<std::string> addresses;  // 4 or 16 bytes each, network byte order
  bool operator==(const ReportedInterface&) const = default;
};

inline constexpr std::size_t kMaxReportedInterfaces = 16;
inline constexpr std::size_t kMaxReportedAddresses = 8;
inline constexpr std::size_t kMaxInterfacesReportBytes = kMaxReportedInterfaces * (6 + 1 + kMaxReportedAddresses * 17);

// Leaves out what the limits do not take: interfaces after the first
// kMaxReportedInterfaces, addresses after the first kMaxReportedAddresses of
// one, and addresses that are neither 4 nor 16 bytes.
std::string encodeInterfacesReport(const std::vector<ReportedInterface>& interfaces);

// Nothing for bytes that are no report (cut short, a wrong length, beyond
// the limits); the console then learns nothing from it.
std::optional<std::vector<ReportedInterface>> parseInterfacesReport(std::string_view bytes);

// The hardware address to wake the PC with: that of the entry holding
// `reachedAt` (the IP address the console reached the PC at, 4 or 16 bytes),
// else the first. All-zero addresses wake nothing and are passed over.
std::optional<HardwareAddress> hardwareAddressFor(const std::vector<ReportedInterface>& interfaces,
                                                  std::string_view reachedAt);

// "00:1a:2b:3c:4d:5e" or with '-' between the pairs, either case. Nothing
// for anything else, and for the all-zero address (an incomplete neighbour entry).
std::optional<HardwareAddress> parseHardwareAddress(std::string_view text);
// Lower case, ':' between the pairs: the form the console's configuration keeps.
std::string hardwareAddressText(const HardwareAddress& address);

}  // namespace saalwacht::protocol
