#pragma once
// Who is at the other end of a loopback connection: the user that owns the
// connecting socket. A listener on 127.0.0.1 is open to every user of the
// machine; a door meant for this user alone asks this before it serves.

#include <cstdint>
#include <optional>

namespace saalwacht::platform {

// The user id that owns the TCP socket at 127.0.0.1:`peerPort` connected to
// our 127.0.0.1:`localPort`; nothing when no such connection is known or
// the platform cannot tell.
std::optional<unsigned> loopbackPeerOwner(std::uint16_t localPort, std::uint16_t peerPort);

// This process's user id where the platform has one.
std::optional<unsigned> ownUserId();

}  // namespace saalwacht::platform
