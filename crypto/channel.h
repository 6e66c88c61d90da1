#pragma once
// The encrypted, mutually proven channel between the teacher console and one
// student PC: bytes in, bytes out, no sockets. The console's end and the
// PC's end are the same class in two roles.
//
// Protocol: Noise_NN_25519_ChaChaPoly_SHA256 (crypto/noise.h) with the
// prologue "saalwacht channel v1", then each side proves its Ed25519
// identity by signing the handshake hash:
//
//   console                                     PC
//   len e                           ->                      Noise message 1
//                                   <-   len e, ee           Noise message 2
//                                   <-   record PROOF(pc)    its key, its signature
//   (checks the signature; the key must be the pinned one, or is learnt at
//    first contact; otherwise the console stops here and sends nothing more)
//   record PROOF(console)           ->
//   record DATA ...                 ->   (checks the signature; the key must
//                                         be trusted, else record REFUSED and end)
//                                   <-   record DATA ...
//
// Every message is a 2-byte big-endian length and one Noise message of at
// most 65535 bytes. A record is a Noise transport message whose plaintext is
// one type byte and its body. PROOF's body is the 32-byte Ed25519 public key
// and the 64-byte signature of label + handshake hash, where the label is
// kConsoleProofLabel or kPcProofLabel. The console's first byte is 0x00,
// which no plain command starts with, so a service can tell the two apart.
//
// Why this is sound:
// - Secrecy and forward secrecy come from the ephemeral-ephemeral X25519 of
//   NN; every record is authenticated encryption with a counter nonce, so a
//   changed, dropped, reordered or replayed record fails (Tampered).
// - The handshake hash commits to both fresh ephemeral keys (and the
//   prologue). A signature over it is good for this one session only: a
//   recorded session replays nothing (the PC's new ephemeral changes the
//   hash), and a relay that runs its own handshake with each side gets two
//   different hashes, so a proof carried from one session to the other fails
//   (BadProof). A relay that passes the handshake on unchanged cannot read
//   or make a record, and the console then sees the real PC's key, which is
//   not the one pinned for the seat it dialled (KeyChanged).
// - The labels name the role, so a PC's proof cannot be reflected as a
//   console's proof or the other way round.
// - Each proof travels inside a record under the session's keys, which binds
//   the identity to the keys (sign-and-MAC, as in SIGMA and TLS 1.3).
// - The console proves itself only after the PC proved itself and matched
//   its pin, so a stranger at a PC's address never gets a console proof.
// Noise's own static keys are not used: the identities are Ed25519 keys, for
// which Noise has no DH function, and signing the handshake hash is the
// channel binding the framework itself describes for such identities.
//
// Cipher states rekey (Noise's Rekey) after every kRekeyInterval records in
// each direction, both sides at the same record; a cipher state whose nonce
// would reach 2^64-1 ends the channel (Exhausted).
//
// Bounds: receive() holds at most one incomplete message (2 + 65535 bytes)
// between calls and refuses a length that the state does not allow as soon
// as the 2 length bytes are in, before any of the body is kept.
//
// One Channel per connection; not thread-safe; copies the private key it is
// given and wipes it at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/noise.h"
#include "crypto/signing.h"

namespace saalwacht::crypto {

inline constexpr std::string_view kChannelPrologue = "saalwacht channel v1";
inline constexpr std::string_view kConsoleProofLabel = "saalwacht channel v1: the console proves";
inline constexpr std::string_view kPcProofLabel = "saalwacht channel v1: the pc proves";
inline constexpr std::size_t kFrameHeaderBytes = 2;
inline constexpr std::size_t kMaxRecordBytes = noise::kMaxMessageBytes;
// The most a DATA record carries.
inline constexpr std::size_t kMaxDataBytes = kMaxRecordBytes - noise::kTagBytes - 1;
inline constexpr std::uint64_t kRekeyInterval = 4096;

enum class RecordType : std::uint8_t { Proof = 1, Refused = 2, Data = 3 };
inline constexpr std::size_t kProofBytes = 1 + kPublicKeyBytes + kSignatureBytes;

class Channel {
 public:
  enum class Role { Console, Pc };
  enum class Failure {
    None,
    Malformed,         // bytes that are not this protocol (wrong size, type or order; a weak key)
    Oversized,         // a length larger than the protocol allows at this point
    Tampered,          // a message failed its authentication (changed, replayed, reordered, other version)
    Truncated,         // the connection ended inside a message
    BadProof,          // the peer's signature does not hold for this session
    UntrustedConsole,  // PC: the console proved a key that is not among the trusted ones
    Refused,           // console: the PC does not trust this console's key
    KeyChanged,        // console: the PC proved another key than the one pinned for it
    Exhausted,         // a cipher state used up its nonces; reconnect
  };

  // The console's end: proves with `own`; takes the PC whose key is `pinned`,
  // or, when nothing is pinned (first contact), any PC that proves a key;
  // that key is then peerKey() and firstContact() is true.
  static Channel console(const PrivateKey& own, std::optional<PublicKeyBytes> pinned);
  // The PC's end: proves with `own`; takes only a console that proves one of
  // the `trusted` keys.
  static Channel pc(const PrivateKey& own, std::vector<PublicKeyBytes> trusted);

  // What to send first: the console's opening message; empty on the PC.
  std::string start();

  // Feeds bytes from the peer in any pieces. Appends what must be sent back
  // to `out` and the body of every DATA record to `data`. Returns false once
  // the channel has failed (failure() says why): then send what is in `out`
  // (a PC's refusal) and close; nothing more is taken.
  bool receive(std::string_view bytes, std::string& out, std::vector<std::string>& data);

  // The peer closed the connection: a failure (Truncated) when it did so
  // inside a message.
  void peerClosed();

  // Appends one DATA record with `body` (1 to kMaxDataBytes bytes) to `out`.
  // Only when open(); returns false when the channel has failed or does so now
  // (Exhausted).
  bool send(std::string_view body, std::string& out);

  Role role() const { return role_; }
  // Data may be sent: the console once it has proven itself, the PC once the
  // console has.
  bool open() const { return phase_ == Phase::Open && !failed(); }
  bool failed() const { return failure_ != Failure::None; }
  Failure failure() const { return failure_; }
  // What went wrong, in a sentence for a log.
  const std::string& failureText() const { return failureText_; }

  // The key the peer proved (also when it was refused: untrusted, changed).
  const std::optional<PublicKeyBytes>& peerKey() const { return peerKey_; }
  // Console: the key that was pinned for this PC, if any.
  const std::optional<PublicKeyBytes>& pinned() const { return pinned_; }
  // Console: no key was pinned and the PC proved peerKey(); the caller pins it.
  bool firstContact() const { return open() && role_ == Role::Console && !pinned_; }
  // Bytes of an incomplete message held until more arrive.
  std::size_t buffered() const { return pending_.size(); }

 private:
  enum class Phase { Hello, AwaitingPeerProof, Open, Closed };
  Channel(Role role, const PrivateKey& own);

  // The length this phase allows for the next message, as a range.
  std::pair<std::size_t, std::size_t> allowedLength() const;
  void handleMessage(std::string_view message, std::string& out, std::vector<std::string>& data);
  void handleRecord(std::string_view plain, std::string& out, std::vector<std::string>& data);
  void checkProof(std::string_view body, std::string& out);
  void sealRecord(RecordType type, std::string_view body, std::string& out);
  std::string proof() const;
  void fail(Failure failure, std::string text);

  Role role_;
  PrivateKey own_;
  std::optional<PublicKeyBytes> pinned_;
  std::vector<PublicKeyBytes> trusted_;
  std::optional<noise::HandshakeState> handshake_;
  std::optional<noise::HandshakeState::Transport> transport_;
  noise::Hash handshakeHash_{};
  Phase phase_ = Phase::Hello;
  Failure failure_ = Failure::None;
  std::string failureText_;
  std::optional<PublicKeyBytes> peerKey_;
  std::string pending_;
};

// The failure as a short English name ("key changed"), for logs and tests.
std::string_view failureName(Channel::Failure failure);

}  // namespace saalwacht::crypto
