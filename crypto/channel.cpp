/*
 * Moves one Channel through Hello, AwaitingPeerProof and Open, or Closed, turning peer bytes into
 * length-framed Noise messages. receive() reassembles frames, checks each length against
 * allowedLength() for the current phase as soon as the 2 header bytes are in, and hands each whole
 * message to handleMessage(). In Hello, that method runs the Noise handshake and splits it into
 * transport ciphers. Later messages are decrypted into records, and handleRecord() and
 * checkProof() decide on them. sealRecord() encrypts and frames outgoing records. fail() keeps the
 * first failure and drops buffered bytes and every cipher state, after which the public calls
 * return early.
 */
#include "crypto/channel.h"

#include <algorithm>
#include <utility>

namespace saalwacht::crypto {

namespace {

std::string_view chars(const std::uint8_t* data, std::size_t n) { return {reinterpret_cast<const char*>(data), n}; }

// Big-endian 2-byte length, then the body: a 300-byte message is framed as bytes 1, 44 and the 300
// bytes.
void appendFrame(std::string_view message, std::string& out) {
  out += static_cast<char>(message.size() >> 8);
  out += static_cast<char>(message.size() & 0xff);
  out += message;
}

// Noise's first two messages of NN, each with an empty payload.
constexpr std::size_t kHelloBytes = noise::kDhBytes;
// The PC's reply is its ephemeral key plus the tag of its empty payload, which is already
// encrypted after ee; the console's hello carries only the key.
constexpr std::size_t kReplyBytes = noise::kDhBytes + noise::kTagBytes;
// kProofBytes already counts the type byte, so a proof record is type, key and signature, plus the
// tag.
constexpr std::size_t kProofRecordBytes = kProofBytes + noise::kTagBytes;
// A type byte and a tag: the shortest record that still decrypts to something handleRecord() can
// read.
constexpr std::size_t kSmallestRecordBytes = 1 + noise::kTagBytes;

void rekeyWhenDue(noise::CipherState& state) {
  // Encrypting or decrypting advances the nonce first, so this rekeys right after the 4096th
  // record in a direction. Both ends count the same records, so they rekey together.
  if (state.nonce() % kRekeyInterval == 0) state.rekey();
}

}  // namespace

std::string_view failureName(Channel::Failure failure) {
  switch (failure) {
    case Channel::Failure::None: return "none";
    case Channel::Failure::Malformed: return "malformed";
    case Channel::Failure::Oversized: return "oversized";
    case Channel::Failure::Tampered: return "tampered";
    case Channel::Failure::Truncated: return "truncated";
    case Channel::Failure::BadProof: return "bad proof";
    case Channel::Failure::UntrustedConsole: return "untrusted console";
    case Channel::Failure::Refused: return "refused";
    case Channel::Failure::KeyChanged: return "key changed";
    case Channel::Failure::Exhausted: return "exhausted";
  }
  // Reached only for a value outside the enum.
  return "?";
}

Channel::Channel(Role role, const PrivateKey& own)
    : role_(role), own_(own), handshake_(std::in_place, noise::Pattern::NN, role == Role::Console, kChannelPrologue) {}

Channel Channel::console(const PrivateKey& own, std::optional<PublicKeyBytes> pinned) {
  Channel channel(Role::Console, own);
  channel.pinned_ = pinned;
  return channel;
}

Channel Channel::pc(const PrivateKey& own, std::vector<PublicKeyBytes> trusted) {
  Channel channel(Role::Pc, own);
  channel.trusted_ = std::move(trusted);
  return channel;
}

std::string Channel::start() {
  std::string out;
  // After the first writeMessage it is no longer the console's turn, so a second call returns
  // empty; so does a PC or a failed channel.
  if (role_ != Role::Console || !handshake_ || !handshake_->myTurn() || failed()) return out;
  appendFrame(handshake_->writeMessage({}), out);
  return out;
}

// In Hello and AwaitingPeerProof the range is a single exact size. Closed returns {1, 0}, which no
// length satisfies: 0 counts as too short and anything else as too long.
std::pair<std::size_t, std::size_t> Channel::allowedLength() const {
  switch (phase_) {
    case Phase::Hello:
      return role_ == Role::Pc ? std::pair{kHelloBytes, kHelloBytes} : std::pair{kReplyBytes, kReplyBytes};
    case Phase::AwaitingPeerProof:
      return {kProofRecordBytes, kProofRecordBytes};
    case Phase::Open:
      return {kSmallestRecordBytes, kMaxRecordBytes};
    case Phase::Closed:
      break;
  }
  return {1, 0};
}

bool Channel::receive(std::string_view bytes, std::string& out, std::vector<std::string>& data) {
  if (failed()) return false;
  if (phase_ == Phase::Closed) {
    fail(Failure::Malformed, "bytes after the connection was closed");
    return false;
  }
  // While it is still the console's turn, start() has not been sent, so any bytes at this point
  // come from a PC speaking first.
  if (role_ == Role::Console && phase_ == Phase::Hello && handshake_->myTurn() && !bytes.empty()) {
    fail(Failure::Malformed, "the PC spoke before the console");
    return false;
  }
  while (!bytes.empty() && !failed()) {
    // The length first, checked before anything of the body is kept.
    if (pending_.size() < kFrameHeaderBytes) {
      // The header may arrive split across calls, for example one byte now and one next time;
      // nothing is checked until both are in.
      const std::size_t take = std::min(kFrameHeaderBytes - pending_.size(), bytes.size());
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending_.size() < kFrameHeaderBytes) break;
      const std::size_t length = (static_cast<unsigned char>(pending_[0]) << 8) | static_cast<unsigned char>(pending_[1]);
      const auto [least, most] = allowedLength();
      if (length > most) {
        fail(Failure::Oversized, "a message of " + std::to_string(length) + " bytes where at most " +
                                     std::to_string(most) + " may come");
        break;
      }
      if (length < least) {
        fail(Failure::Malformed, "a message of " + std::to_string(length) + " bytes where at least " +
                                     std::to_string(least) + " must come");
        break;
      }
    }
    // Read again here because the header may have been completed and checked in an earlier call.
    const std::size_t length = (static_cast<unsigned char>(pending_[0]) << 8) | static_cast<unsigned char>(pending_[1]);
    const std::size_t have = pending_.size() - kFrameHeaderBytes;
    // Fast path: nothing of the body is buffered and all of it is in this piece, so it is handled
    // straight from `bytes` without copying.
    if (have == 0 && bytes.size() >= length) {
      // The whole message is in this piece: no copy.
      pending_.clear();
      const auto message = bytes.substr(0, length);
      bytes.remove_prefix(length);
      handleMessage(message, out, data);
      continue;
    }
    const std::size_t take = std::min(length - have, bytes.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() == kFrameHeaderBytes + length) {
      // exchange() empties pending_ before handling, so the next frame's header starts fresh.
      const std::string message = std::exchange(pending_, {});
      handleMessage(std::string_view(message).substr(kFrameHeaderBytes), out, data);
    }
  }
  return !failed();
}

void Channel::handleMessage(std::string_view message, std::string& out, std::vector<std::string>& data) {
  try {
    if (phase_ == Phase::Hello) {
      // The console receives the reply here and sends nothing yet; the PC receives the hello,
      // answers it, and puts its proof record right behind that answer in the same `out`.
      handshake_->readMessage(message);
      if (role_ == Role::Pc) appendFrame(handshake_->writeMessage({}), out);
      // NN is complete after two messages on both ends, so the transport keys and the hash can be
      // taken now and the handshake state dropped.
      transport_ = handshake_->split();
      handshakeHash_ = handshake_->handshakeHash();
      handshake_.reset();
      phase_ = Phase::AwaitingPeerProof;
      if (role_ == Role::Pc) sealRecord(RecordType::Proof, proof(), out);
      return;
    }
    // A failed authentication throws noise::Error, which the catch below maps to a Failure.
    std::string plain = transport_->receive.decryptWithAd({}, message);
    rekeyWhenDue(transport_->receive);
    handleRecord(plain, out, data);
  } catch (const noise::Error& e) {
    switch (e.kind) {
      case noise::Error::Kind::Decrypt: fail(Failure::Tampered, e.what()); break;
      case noise::Error::Kind::Exhausted: fail(Failure::Exhausted, e.what()); break;
      default: fail(Failure::Malformed, e.what()); break;
    }
  }
}

void Channel::handleRecord(std::string_view plain, std::string& out, std::vector<std::string>& data) {
  // The length check guarantees at least 1 plaintext byte, so front() always exists.
  const auto type = static_cast<RecordType>(plain.front());
  const auto body = plain.substr(1);
  if (phase_ == Phase::AwaitingPeerProof) {
    // In this phase the length check allowed only a proof-sized record, so a proof body is exactly
    // one key and one signature.
    if (type != RecordType::Proof) return fail(Failure::Malformed, "the first record is no proof");
    return checkProof(body, out);
  }
  // An empty DATA body, a proof after the handshake, and any unknown type all fall through to
  // Malformed.
  if (type == RecordType::Data && !body.empty()) {
    data.emplace_back(body);
    return;
  }
  if (type == RecordType::Refused && role_ == Role::Console && body.empty()) {
    return fail(Failure::Refused, "the PC does not trust this console's key " +
                                      fingerprint(own_.publicKey().bytes));
  }
  fail(Failure::Malformed, "a record of type " + std::to_string(static_cast<int>(type)) + " here");
}

void Channel::checkProof(std::string_view body, std::string& out) {
  PublicKeyBytes key{};
  // The body's size was fixed by allowedLength(), so copying kPublicKeyBytes stays inside it.
  std::copy_n(body.begin(), kPublicKeyBytes, reinterpret_cast<char*>(key.data()));
  const std::string_view signature = body.substr(kPublicKeyBytes);
  // The peer signs under the other role's label, so a proof reflected back from this end does not
  // verify here.
  std::string proven(role_ == Role::Console ? kPcProofLabel : kConsoleProofLabel);
  proven += chars(handshakeHash_.data(), handshakeHash_.size());
  if (!verify(key, proven, signature)) {
    return fail(Failure::BadProof, "the peer's signature does not hold for this session");
  }
  // Set only after the signature holds, so a bad proof leaves peerKey() empty, while a refused but
  // valid key is still reported.
  peerKey_ = key;
  if (role_ == Role::Console) {
    if (pinned_ && *pinned_ != key) {
      return fail(Failure::KeyChanged, "the PC proved key " + fingerprint(key) + ", but key " + fingerprint(*pinned_) +
                                           " is pinned for it");
    }
    // The console proves itself only after the PC's key matched the pin, or when nothing is pinned
    // (first contact).
    sealRecord(RecordType::Proof, proof(), out);
    phase_ = Phase::Open;
    return;
  }
  if (std::find(trusted_.begin(), trusted_.end(), key) == trusted_.end()) {
    // The console is proven, so it may be told why it gets nothing.
    sealRecord(RecordType::Refused, {}, out);
    return fail(Failure::UntrustedConsole, "the console's key " + fingerprint(key) + " is not trusted");
  }
  phase_ = Phase::Open;
}

std::string Channel::proof() const {
  std::string signedData(role_ == Role::Console ? kConsoleProofLabel : kPcProofLabel);
  signedData += chars(handshakeHash_.data(), handshakeHash_.size());
  std::string body;
  body += chars(own_.publicKey().bytes.data(), kPublicKeyBytes);
  // The body is the public key followed by the signature over this role's label and the handshake
  // hash.
  body += own_.sign(signedData);
  return body;
}

void Channel::sealRecord(RecordType type, std::string_view body, std::string& out) {
  std::string plain;
  plain.reserve(1 + body.size());
  plain += static_cast<char>(type);
  plain += body;
  const std::string sealed = transport_->send.encryptWithAd({}, plain);
  rekeyWhenDue(transport_->send);
  appendFrame(sealed, out);
}

bool Channel::send(std::string_view body, std::string& out) {
  // The size is checked before the state, so a bad body throws even on a closed or failed channel.
  if (body.empty() || body.size() > kMaxDataBytes) throw std::length_error("a record body of 1 to 65518 bytes");
  if (!open() || failed()) return false;
  try {
    sealRecord(RecordType::Data, body, out);
  } catch (const noise::Error& e) {
    fail(Failure::Exhausted, e.what());
    return false;
  }
  return true;
}

void Channel::peerClosed() {
  if (failed()) return;
  // A close between messages is clean and only ends the phase; a close with part of a message
  // buffered is Truncated.
  if (!pending_.empty()) return fail(Failure::Truncated, "the connection ended inside a message");
  phase_ = Phase::Closed;
}

void Channel::fail(Failure failure, std::string text) {
  // The first failure wins. Clearing pending_ makes buffered() 0, and dropping the cipher states
  // makes sure no later record is opened or sealed.
  if (failed()) return;
  failure_ = failure;
  failureText_ = std::move(text);
  pending_.clear();
  transport_.reset();
  handshake_.reset();
}

}  // namespace saalwacht::crypto
