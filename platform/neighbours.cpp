#include "platform/neighbours.h"

#include <sstream>

namespace saalwacht::platform {

std::vector<Neighbour> parseProcNetArp(std::string_view text) {
  std::vector<Neighbour> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  bool heading = true;
  while (std::getline(lines, line)) {
    if (heading) {
      heading = false;
      continue;
    }
    std::istringstream fields(line);
    std::string address, type, flags, hardware;
    if (!(fields >> address >> type >> flags >> hardware)) continue;
    // ATF_COM: the entry is complete; an incomplete one carries zeros.
    unsigned long value = 0;
    try {
      value = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    if (!(value & 0x2)) continue;
    entries.push_back({address, hardware});
  }
  return entries;
}

}  // namespace saalwacht::platform
