/*
 * Implements RfbProxy as two independent step machines, one per side, driven by fromServer and
 * fromClient. Handshake bytes pile up in fromServer_ and fromClient_, and take() removes a
 * fixed-size field only when it is whole, so a field split across reads waits for the next read.
 * Replies are queued in toServer_ and toClient_, which the caller drains. When both machines are
 * done, maybeRelay switches to Relaying and forwards whatever either side sent ahead. fail() is
 * final and stops both machines.
 */
#include "protocol/rfb_proxy.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace saalwacht::protocol {

namespace {

constexpr std::size_t kVersionBytes = 12;
constexpr std::uint8_t kSecurityNone = 1;
constexpr std::uint8_t kSecurityVncAuth = 2;
constexpr const char* kOwnVersion = "RFB 003.008\n";

// Reads a big-endian 32-bit value. The caller must pass at least 4 bytes, which each caller's
// take() has ensured.
std::uint32_t readU32(std::string_view bytes) {
  return (std::uint32_t(std::uint8_t(bytes[0])) << 24) | (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint32_t(std::uint8_t(bytes[3]));
}

// Big-endian encoding, the inverse of readU32.
std::string u32(std::uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// "RFB 003.008\n" -> the minor version spoken with that peer (3, 7 or 8);
// 0 when it is no RFB 3.x version. Versions between are spoken as 3.3 and
// later ones as 3.8, as RFB asks.
int spokenMinor(std::string_view version) {
  if (version.size() != kVersionBytes || version.substr(0, 4) != "RFB " || version[7] != '.' ||
      version[11] != '\n') {
    return 0;
  }
  // Every version digit is checked here, so the arithmetic below only ever sees digits.
  for (std::size_t i : {4u, 5u, 6u, 8u, 9u, 10u}) {
    if (version[i] < '0' || version[i] > '9') return 0;
  }
  if (version.substr(4, 3) != "003") return 0;
  // "RFB 003.005\n" gives 5 and is spoken as 3, "RFB 003.889\n" gives 889 and is spoken as 8, and
  // minors 0 to 2 return 0.
  const int minor = (version[8] - '0') * 100 + (version[9] - '0') * 10 + (version[10] - '0');
  if (minor >= 8) return 8;
  if (minor == 7) return 7;
  return minor >= 3 ? 3 : 0;
}

// Only the minors 3, 7 and 8 reach this, so the zero-padded text is always twelve bytes.
std::string versionText(int minor) { return "RFB 003.00" + std::to_string(minor) + "\n"; }

}  // namespace

// The console is greeted at once with the proxy's own 3.8 version, before either side has sent
// anything.
RfbProxy::RfbProxy(Options options) : options_(std::move(options)) { toClient_ = kOwnVersion; }

// Takes exactly n bytes from the front or nothing at all, leaving a partial field for a later
// read.
bool RfbProxy::take(std::string& from, std::size_t n, std::string& out) {
  if (from.size() < n) return false;
  out = from.substr(0, n);
  from.erase(0, n);
  return true;
}

// Handshake bytes are held until parsed, and the kMaxHeld check bounds what the server can make
// the proxy hold. After a failure, input is dropped.
void RfbProxy::fromServer(std::string_view bytes) {
  if (state_ == State::Relaying) {
    toClient_.append(bytes);
    return;
  }
  if (state_ == State::Failed) return;
  fromServer_.append(bytes);
  if (fromServer_.size() > kMaxHeld) return fail("the VNC server sent too much during its handshake");
  runServer();
}

// Works like fromServer for the console side. Console bytes sent ahead, such as ClientInit, stay
// held until both handshakes are through.
void RfbProxy::fromClient(std::string_view bytes) {
  if (state_ == State::Relaying) {
    toServer_.append(bytes);
    return;
  }
  if (state_ == State::Failed) return;
  fromClient_.append(bytes);
  if (fromClient_.size() > kMaxHeld) return fail("the console sent too much during the handshake");
  runClient();
}

std::string RfbProxy::takeToClient() { return std::exchange(toClient_, {}); }
std::string RfbProxy::takeToServer() { return std::exchange(toServer_, {}); }

// Loops while whole fields are available. A case returns when it needs more bytes, and serverStep_
// keeps the place for the next call.
void RfbProxy::runServer() {
  std::string part;
  while (state_ == State::Handshake && !serverDone_) {
    switch (serverStep_) {
      case ServerStep::Version:
        if (!take(fromServer_, kVersionBytes, part)) return;
        serverMinor_ = spokenMinor(part);
        if (serverMinor_ == 0) return fail("the VNC server speaks no RFB 3");
        // The server is answered with the version the proxy will speak, so a later 3.x server is
        // answered with 3.8.
        toServer_ += versionText(serverMinor_);
        // Under 3.3 the server names one security type as a 32-bit value. From 3.7 on, it sends a
        // count and then a list.
        serverStep_ = serverMinor_ == 3 ? ServerStep::Type33 : ServerStep::TypeCount;
        break;
      case ServerStep::Type33: {
        if (!take(fromServer_, 4, part)) return;
        const std::uint32_t type = readU32(part);
        // Type 0 is a refusal and is followed by a length and a reason.
        if (type == 0) {
          serverStep_ = ServerStep::ReasonLength;
        } else if (type == kSecurityVncAuth) {
          serverStep_ = ServerStep::Challenge;
        } else if (type == kSecurityNone && options_.acceptNone) {
          serverThrough();  // 3.3 sends no result for None
        } else {
          return fail("the VNC server asks for no password it may be given");
        }
        break;
      }
      case ServerStep::TypeCount:
        if (!take(fromServer_, 1, part)) return;
        typeCount_ = std::uint8_t(part[0]);
        serverStep_ = typeCount_ == 0 ? ServerStep::ReasonLength : ServerStep::Types;
        break;
      case ServerStep::Types: {
        // VNC authentication is chosen whenever the list holds it, even if None is offered too.
        if (!take(fromServer_, typeCount_, part)) return;
        if (part.find(char(kSecurityVncAuth)) != std::string::npos) {
          toServer_ += char(kSecurityVncAuth);
          serverStep_ = ServerStep::Challenge;
        } else if (options_.acceptNone && part.find(char(kSecurityNone)) != std::string::npos) {
          toServer_ += char(kSecurityNone);
          // Only 3.8 sends a SecurityResult after None, while 3.7 goes straight on.
          if (serverMinor_ == 8) {
            serverStep_ = ServerStep::Result;
          } else {
            serverThrough();
          }
        } else {
          return fail("the VNC server offers no password authentication");
        }
        break;
      }
      case ServerStep::Challenge: {
        if (!take(fromServer_, 16, part)) return;
        std::array<std::uint8_t, 16> challenge{};
        std::memcpy(challenge.data(), part.data(), challenge.size());
        // The answer callback computes the 16-byte response, and its bytes are passed on
        // unchanged.
        const auto answer = options_.answer(challenge);
        toServer_.append(reinterpret_cast<const char*>(answer.data()), answer.size());
        serverStep_ = ServerStep::Result;
        break;
      }
      case ServerStep::Result:
        if (!take(fromServer_, 4, part)) return;
        if (readU32(part) == 0) {
          serverThrough();
        } else if (serverMinor_ == 8) {
          serverStep_ = ServerStep::ReasonLength;
        } else {
          return fail("the VNC server refused the password");
        }
        break;
      case ServerStep::ReasonLength:
        if (!take(fromServer_, 4, part)) return;
        reasonLength_ = readU32(part);
        // A length over kMaxHeld fails at once, without waiting for the reason text.
        if (reasonLength_ > kMaxHeld) return fail("the VNC server refused the connection");
        serverStep_ = ServerStep::Reason;
        break;
      case ServerStep::Reason:
        if (!take(fromServer_, reasonLength_, part)) return;
        // The reason becomes part of the failure text, which a 3.8 console that chose None then
        // receives.
        return fail("the VNC server refused the connection: " + part);
      case ServerStep::Done:
        return;
    }
  }
}

// The console machine needs no server data, so it can finish before the server side is through.
void RfbProxy::runClient() {
  std::string part;
  while (state_ == State::Handshake && !clientDone_) {
    switch (clientStep_) {
      case ClientStep::Version:
        if (!take(fromClient_, kVersionBytes, part)) return;
        clientMinor_ = spokenMinor(part);
        if (clientMinor_ == 0) return fail("the console speaks no RFB 3");
        if (clientMinor_ == 3) {
          // 3.3: the server names the type, and None has no result.
          toClient_ += u32(kSecurityNone);
          clientStep_ = ClientStep::Done;
          clientDone_ = true;
          maybeRelay();
        } else {
          // A count of 1 followed by the single type None.
          toClient_ += std::string{char(1), char(kSecurityNone)};
          clientStep_ = ClientStep::Type;
        }
        break;
      case ClientStep::Type:
        if (!take(fromClient_, 1, part)) return;
        // Any choice but None fails, since None was the only type offered.
        if (std::uint8_t(part[0]) != kSecurityNone) return fail("the console chose a security type not offered");
        // 3.8 tells the result also for None; it waits for the server's.
        clientWaitsForResult_ = clientMinor_ == 8;
        clientStep_ = ClientStep::Done;
        clientDone_ = true;
        maybeRelay();
        break;
      case ClientStep::Done:
        return;
    }
  }
}

void RfbProxy::serverThrough() {
  serverStep_ = ServerStep::Done;
  serverDone_ = true;
  maybeRelay();
}

// Acts only once both machines are done. A 3.8 console first gets its delayed SecurityResult OK.
// Then the bytes either side sent early, such as ServerInit and ClientInit, go on in the order
// they arrived.
void RfbProxy::maybeRelay() {
  if (!serverDone_ || !clientDone_ || state_ != State::Handshake) return;
  state_ = State::Relaying;
  if (clientWaitsForResult_) toClient_ += u32(0);
  toClient_ += std::exchange(fromServer_, {});
  toServer_ += std::exchange(fromClient_, {});
}

// The first reason is kept. Held input and pending server output are dropped, but toClient_ is not
// cleared, so what the console was already due still reaches it.
void RfbProxy::fail(std::string why) {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  failure_ = std::move(why);
  // A 3.8 console that chose None learns why; the others see the end.
  if (clientDone_ && clientWaitsForResult_) {
    // Failure code 1, then the reason's length and bytes, in the shape of a 3.8 SecurityResult.
    toClient_ += u32(1) + u32(static_cast<std::uint32_t>(failure_.size())) + failure_;
  }
  fromServer_.clear();
  fromClient_.clear();
  toServer_.clear();
}

}  // namespace saalwacht::protocol
