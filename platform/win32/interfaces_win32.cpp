/*
 * Lists the network adapters that are up, are not loopback and have a six-byte hardware address.
 * Each entry holds that address and its unicast IPv4 and IPv6 addresses as raw bytes. The list is
 * empty when the adapters cannot be read.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <string>

#include "platform/interfaces.h"

namespace saalwacht::platform {

std::vector<protocol::ReportedInterface> ownInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list may grow between the two calls: ask again with the size it names.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // Each overflow leaves the needed size in `size`; after three overflows the function gives up
  // and returns an empty list.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                    &size);
  }
  if (result != NO_ERROR) return {};
  std::vector<protocol::ReportedInterface> interfaces;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    // Exactly six bytes are copied into `hardware` below, so other lengths are skipped.
    if (adapter->PhysicalAddressLength != 6) continue;
    protocol::ReportedInterface entry;
    std::copy_n(adapter->PhysicalAddress, 6, entry.hardware.begin());
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (!address) continue;
      if (address->sa_family == AF_INET) {
        const auto& ip = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        // Four bytes for IPv4 and sixteen for IPv6, as they stand in the socket address; other
        // families are left out.
        entry.addresses.emplace_back(reinterpret_cast<const char*>(&ip), 4);
      } else if (address->sa_family == AF_INET6) {
        const auto& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        entry.addresses.emplace_back(reinterpret_cast<const char*>(&ip), 16);
      }
    }
    interfaces.push_back(std::move(entry));
  }
  return interfaces;
}

}  // namespace saalwacht::platform
