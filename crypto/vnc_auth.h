#pragma once
// VNC authentication (RFB security type 2), as the PC's own VNC server asks
// it of the service: the 16-byte challenge enciphered with DES, the key being
// the password's first 8 bytes (zero-padded) with each byte's bits reversed.
// DES is weak; this proves nothing over a network and is used only on the
// PC's private socket between the service and its own VNC server.

#include <array>
#include <cstdint>
#include <string_view>

namespace saalwacht::crypto {

inline constexpr std::size_t kVncChallengeBytes = 16;
using VncChallenge = std::array<std::uint8_t, kVncChallengeBytes>;

// The answer to `challenge` for `password`; any thread.
VncChallenge vncAuthResponse(std::string_view password, const VncChallenge& challenge);

}  // namespace saalwacht::crypto
