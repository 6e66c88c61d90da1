/*
 * Collects the machine's Ethernet-type links that are up and not loopback, each with its 6-byte
 * hardware address and all its IPv4 and IPv6 addresses. One getifaddrs list is walked twice: the
 * first pass builds an entry per link, keeping its name at the same index in a parallel vector,
 * and the second attaches addresses by looking up that name. A failing getifaddrs gives an empty
 * list.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/interfaces.h"

namespace saalwacht::platform {

std::vector<protocol::ReportedInterface> ownInterfaces() {
  ifaddrs* all = nullptr;
  // On failure no list was allocated, so nothing needs freeing.
  if (::getifaddrs(&all) != 0) return {};
  // The link entries (AF_PACKET) carry the hardware address, the others one
  // IP address each; the interface's name joins them.
  std::vector<std::string> names;
  std::vector<protocol::ReportedInterface> interfaces;
  for (const ifaddrs* entry = all; entry; entry = entry->ifa_next) {
    // Only link entries create interfaces; entries without an address are skipped.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Only 6-byte Ethernet hardware addresses fit the reported field.
    if (link->sll_halen != 6 || link->sll_hatype != ARPHRD_ETHER) continue;
    protocol::ReportedInterface reported;
    std::copy_n(link->sll_addr, 6, reported.hardware.begin());
    names.emplace_back(entry->ifa_name);
    interfaces.push_back(std::move(reported));
  }
  for (const ifaddrs* entry = all; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    // Linear search by name; addresses of links not taken in the first pass (down, loopback, other
    // types) are dropped.
    const auto at = std::find(names.begin(), names.end(), entry->ifa_name);
    if (at == names.end()) continue;
    auto& addresses = interfaces[static_cast<std::size_t>(at - names.begin())].addresses;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto& ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      // The raw address bytes in network order, 4 for IPv4 and 16 for IPv6, stored as a string.
      addresses.emplace_back(reinterpret_cast<const char*>(&ip), 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& ip = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      addresses.emplace_back(reinterpret_cast<const char*>(&ip), 16);
    }
  }
  ::freeifaddrs(all);
  return interfaces;
}

}  // namespace saalwacht::platform
