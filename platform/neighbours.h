#pragma once
// The system's neighbour table (ARP cache): the hardware address that lately
// answered for an IPv4 address on a local network. The console learns a
// student PC's address here after the PC answered an echo test.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace saalwacht::platform {

struct Neighbour {
  std::string ipv4;      // dotted
  std::string hardware;  // as the system writes it ("00:1a:2b:3c:4d:5e")
};

class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;
  // The complete entries as they stand now; empty when the table cannot be
  // read. Blocks briefly (a file or a system call); any thread.
  virtual std::vector<Neighbour> entries() = 0;
  // The IPv4 address the name service gives for `name`, dotted; a dotted
  // name is returned as it is without asking; empty when there is none.
  // Blocks on the name service; any thread. The system's resolver unless
  // replaced (tests keep made-up names off the network).
  virtual std::string ipv4Of(const std::string& name);
};

std::unique_ptr<NeighbourTable> createNeighbourTable();

// The text of Linux's /proc/net/arp: a heading line, then one entry a line
// (address, hardware type, flags, hardware address, mask, device). Entries
// not complete (flags without 0x2) are left out. Portable, for tests.
std::vector<Neighbour> parseProcNetArp(std::string_view text);

}  // namespace saalwacht::platform
