#include "platform/loopback_owner.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace saalwacht::platform {

namespace {

// The port of an "ADDRESS:PORT" field of the kernel's socket table (hex).
std::optional<std::uint16_t> portOf(const std::string& field) {
  const auto colon = field.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    const unsigned long port = std::stoul(field.substr(colon + 1), nullptr, 16);
    if (port > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  } catch (...) {
    return std::nullopt;
  }
}

constexpr const char* kEstablished = "01";

// 127.0.0.1 as the tables write it: IPv4, or IPv4-mapped IPv6.
bool isLoopbackOne(const std::string& field) {
  const std::string address = field.substr(0, field.rfind(':'));
  return address == "0100007F" || address == "0000000000000000FFFF00000100007F";
}

// A socket connected to a listener on 127.0.0.1 shows in the IPv4 table, or
// in the IPv6 one where the connecting program used a mapped address.
std::optional<unsigned> ownerIn(const char* table, std::uint16_t localPort, std::uint16_t peerPort) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != kEstablished) continue;
    if (portOf(local) == peerPort && portOf(remote) == localPort && isLoopbackOne(local) && isLoopbackOne(remote)) {
      return uid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> loopbackPeerOwner(std::uint16_t localPort, std::uint16_t peerPort) {
  if (auto uid = ownerIn("/proc/net/tcp", localPort, peerPort)) return uid;
  return ownerIn("/proc/net/tcp6", localPort, peerPort);
}

std::optional<unsigned> ownUserId() { return static_cast<unsigned>(::geteuid()); }

}  // namespace saalwacht::platform
