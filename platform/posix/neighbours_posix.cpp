#include <arpa/inet.h>
#include <netdb.h>

#include <fstream>
#include <sstream>

#include "platform/neighbours.h"

namespace saalwacht::platform {
namespace {

class ProcNeighbourTable final : public NeighbourTable {
 public:
  std::vector<Neighbour> entries() override {
    std::ifstream file("/proc/net/arp");
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return parseProcNetArp(text.str());
  }

  std::string ipv4Of(const std::string& name) override {
    in_addr address{};
    if (::inet_pton(AF_INET, name.c_str(), &address) != 1) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      addrinfo* found = nullptr;
      if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
      address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
      ::freeaddrinfo(found);
    }
    char dotted[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address, dotted, sizeof dotted) ? dotted : std::string();
  }
};

}  // namespace

std::unique_ptr<NeighbourTable> createNeighbourTable() { return std::make_unique<ProcNeighbourTable>(); }

}  // namespace saalwacht::platform
