/*
 * Reads /proc/net/arp whole and hands its text to parseProcNetArp; a table that cannot be opened
 * gives no entries.
 */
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
};

}  // namespace

std::unique_ptr<NeighbourTable> createNeighbourTable() { return std::make_unique<ProcNeighbourTable>(); }

}  // namespace saalwacht::platform
