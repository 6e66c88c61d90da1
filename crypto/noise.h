#pragma once
// The Noise protocol framework (revision 34) with the cipher suite
// 25519_ChaChaPoly_SHA256, on libgcrypt's primitives: X25519, the
// ChaCha20-Poly1305 AEAD of RFC 8439 and SHA-256 with HMAC. The objects are
// the ones the framework defines (CipherState, SymmetricState,
// HandshakeState), with its function names in our spelling, so that the
// code can be read beside the framework's text. Only interactive patterns
// without pre-messages and without PSKs are supported (NN and XX); the
// channel uses NN, XX is there to check the tokens against published test
// vectors.
//
// Values without I/O; cipher states move but do not copy. Any thread, one object per thread at a time.
// Failures throw noise::Error; a failed handshake or cipher state must not be
// used again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace saalwacht::crypto::noise {

inline constexpr std::size_t kDhBytes = 32;
inline constexpr std::size_t kHashBytes = 32;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMaxMessageBytes = 65535;
// The nonce that no message may use: EncryptWithAd/DecryptWithAd refuse it,
// Rekey uses it.
inline constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};

using Key = std::array<std::uint8_t, kKeyBytes>;
using Hash = std::array<std::uint8_t, kHashBytes>;
using DhPublic = std::array<std::uint8_t, kDhBytes>;

struct Error : std::runtime_error {
  enum class Kind {
    Decrypt,    // a tag did not match: tampered, replayed, reordered or the wrong key
    Format,     // a message of the wrong size, or too long
    Exhausted,  // the cipher state has used its last nonce
    WeakKey,    // the peer's public key gives no secret (a low-order point)
    State,      // the call does not fit the handshake's state
  };
  Error(Kind k, const std::string& what) : std::runtime_error(what), kind(k) {}
  Kind kind;
};

// ---- DH: X25519 ----
class KeyPair {
 public:
  static KeyPair generate();
  // From a private key (test vectors fix their keys this way).
  static KeyPair fromPrivate(const Key& privateKey);
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
  const DhPublic& publicKey() const { return public_; }
  // DH(key_pair, public_key); throws WeakKey when the result is all zero.
  Key dh(const DhPublic& peer) const;

 private:
  KeyPair() = default;
  Key private_{};
  DhPublic public_{};
};

// ENCRYPT(k, n, ad, plaintext) of the ChaChaPoly cipher: the ciphertext with
// its 16-byte tag. The nonce is 32 zero bits and n in little-endian order.
std::string encrypt(const Key& k, std::uint64_t n, std::string_view ad, std::string_view plaintext);
// DECRYPT; throws Decrypt when the tag does not match.
std::string decrypt(const Key& k, std::uint64_t n, std::string_view ad, std::string_view ciphertext);

// HASH and HMAC-HASH with SHA-256.
Hash hash(std::string_view data);
Hash hmac(const Hash& key, std::string_view data);
// HKDF(chaining_key, input_key_material, 2 or 3 outputs).
std::vector<Hash> hkdf(const Hash& chainingKey, std::string_view inputKeyMaterial, int outputs);

// ---- CipherState ----
class CipherState {
 public:
  CipherState();  // no key: messages pass in the clear
  explicit CipherState(const Key& k);
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  void initializeKey(const Key& k);
  bool hasKey() const { return key_.has_value(); }
  // SetNonce, e.g. to resume a counter; any value is allowed.
  void setNonce(std::uint64_t n) { n_ = n; }
  std::uint64_t nonce() const { return n_; }
  std::string encryptWithAd(std::string_view ad, std::string_view plaintext);
  std::string decryptWithAd(std::string_view ad, std::string_view ciphertext);
  // Rekey(): k = the first 32 bytes of ENCRYPT(k, maxnonce, zerolen, zeros).
  void rekey();

 private:
  struct Aead;  // libgcrypt's cipher handle, kept open for the key's life
  std::optional<Key> key_;
  std::uint64_t n_ = 0;
  std::unique_ptr<Aead> aead_;
};

// ---- SymmetricState ----
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocolName);
  void mixKey(std::string_view inputKeyMaterial);
  void mixHash(std::string_view data);
  std::string encryptAndHash(std::string_view plaintext);
  std::string decryptAndHash(std::string_view ciphertext);
  // The two cipher states of the transport: initiator to responder first.
  std::pair<CipherState, CipherState> split() const;
  const Hash& handshakeHash() const { return h_; }
  bool hasKey() const { return cipher_.hasKey(); }

 private:
  CipherState cipher_;
  Hash ck_{};
  Hash h_{};
};

// ---- HandshakeState ----
enum class Pattern { NN, XX };

// "Noise_NN_25519_ChaChaPoly_SHA256" and the like.
std::string protocolName(Pattern pattern);

class HandshakeState {
 public:
  // `s`: our static key pair (XX only). `e`: our ephemeral key pair, normally
  // left empty and then generated when the pattern asks for it; test vectors
  // fix it.
  HandshakeState(Pattern pattern, bool initiator, std::string_view prologue, std::optional<KeyPair> s = std::nullopt,
                 std::optional<KeyPair> e = std::nullopt);

  // Whose turn it is, and whether the handshake is over.
  bool myTurn() const;
  bool finished() const { return next_ >= messageCount(); }

  // WriteMessage / ReadMessage: one handshake message with its payload.
  std::string writeMessage(std::string_view payload);
  std::string readMessage(std::string_view message);

  // Once finished: the transport cipher states, ours to send first.
  struct Transport {
    CipherState send, receive;
  };
  Transport split() const;
  const Hash& handshakeHash() const { return symmetric_.handshakeHash(); }
  // The peer's static public key (XX), once received.
  const std::optional<DhPublic>& remoteStatic() const { return rs_; }

 private:
  std::size_t messageCount() const;
  Key dh(char local, char remote) const;

  Pattern pattern_;
  bool initiator_;
  SymmetricState symmetric_;
  std::optional<KeyPair> s_, e_;
  std::optional<DhPublic> rs_, re_;
  std::size_t next_ = 0;
};

}  // namespace saalwacht::crypto::noise
