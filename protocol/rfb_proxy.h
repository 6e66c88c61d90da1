#pragma once
// Stands between the console's VNC stream (the client side) and the PC's own
// VNC server (the server side) for the RFB handshake, then relays bytes as
// they are. Toward the server it speaks RFB 3.8 (3.3 and 3.7 as the server
// offers) and authenticates with a password (security type 2); toward the
// console it offers RFB 003.008 with security None only, for the channel has
// proven the console already. Pure code: bytes in, bytes out, no sockets.
//
// What it holds before relaying is bounded: a server's failure reason is
// cut short, and a console that sends more than a ClientInit's worth before
// the server is through fails. Once relaying, fromServer()/fromClient()
// pass bytes on unchanged for the caller to take at once.
//
// Not thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace saalwacht::protocol {

class RfbProxy {
 public:
  // The 16-byte answer to the server's challenge (VNC's DES of the password).
  using Answer = std::function<std::array<std::uint8_t, 16>(const std::array<std::uint8_t, 16>& challenge)>;
  struct Options {
    Answer answer;
    // Takes a server that asks no password (security None); otherwise such
    // a server ends the stream, as it would let anyone in.
    bool acceptNone = false;
  };
  enum class State { Handshake, Relaying, Failed };

  explicit RfbProxy(Options options);

  // The console's greeting: the first bytes the client side is due.
  // Bytes from the console and from the server.
  void fromClient(std::string_view bytes);
  void fromServer(std::string_view bytes);
  // What is due to each side now; empties it.
  std::string takeToClient();
  std::string takeToServer();

  State state() const { return state_; }
  // Why it failed, for the journal.
  const std::string& failure() const { return failure_; }

  // The most bytes held from one side before relaying.
  static constexpr std::size_t kMaxHeld = 4096;

 private:
  enum class ServerStep { Version, TypeCount, Types, Type33, ReasonLength, Reason, Challenge, Result, Done };
  enum class ClientStep { Version, Type, Done };

  void runServer();
  void runClient();
  void serverThrough();
  void maybeRelay();
  void fail(std::string why);
  bool take(std::string& from, std::size_t n, std::string& out);

  Options options_;
  State state_ = State::Handshake;
  std::string failure_;
  ServerStep serverStep_ = ServerStep::Version;
  ClientStep clientStep_ = ClientStep::Version;
  int serverMinor_ = 8;   // the version spoken toward the server
  int clientMinor_ = 8;   // the version the console chose
  std::size_t typeCount_ = 0;
  std::uint32_t reasonLength_ = 0;
  bool clientWaitsForResult_ = false;  // the console chose None under 3.8
  bool serverDone_ = false;
  bool clientDone_ = false;
  std::string fromServer_, fromClient_;
  std::string toServer_, toClient_;
};

}  // namespace saalwacht::protocol
