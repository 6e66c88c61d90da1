#pragma once
// The PC's own network interfaces, which its service reports to the console
// on a channel (protocol/interfaces_report.h): those that are up, loopback
// left out, with a 6-byte hardware address (Ethernet and wireless cards).

#include <vector>

#include "protocol/interfaces_report.h"

namespace saalwacht::platform {

// Each such interface with its IPv4 and IPv6 addresses, in the system's
// order; empty when the system cannot say. Blocks briefly (a system call);
// any thread.
std::vector<protocol::ReportedInterface> ownInterfaces();

}  // namespace saalwacht::platform
