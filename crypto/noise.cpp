/*
 * Implements the Noise handshake and transport objects on libgcrypt. KeyPair does X25519, and the
 * free functions wrap ChaCha20-Poly1305, SHA-256, HMAC and HKDF. CipherState holds a key, a nonce
 * counter and a cipher handle kept open. SymmetricState chains ck and h through mixKey and
 * mixHash, and uses h as the associated data when it encrypts. HandshakeState walks one token list
 * per message, feeding keys and DH results into SymmetricState, until split hands out two
 * CipherStates. Secrets held in local arrays and strings are overwritten through volatile pointers
 * before they go out of scope.
 */
#include "crypto/noise.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/signing.h"

namespace saalwacht::crypto::noise {

namespace {

// Views raw bytes as a string_view without copying, to feed keys and hashes to mixHash, hmac and
// the output.
std::string_view chars(const std::uint8_t* data, std::size_t n) { return {reinterpret_cast<const char*>(data), n}; }
template <std::size_t N>
std::string_view chars(const std::array<std::uint8_t, N>& a) {
  return chars(a.data(), N);
}

template <typename Array>
void wipe(Array& a) {
  // The writes go through a volatile pointer so the compiler cannot drop the zeroing of memory
  // that is about to die.
  volatile std::uint8_t* p = a.data();
  for (std::size_t i = 0; i < a.size(); ++i) p[i] = 0;
}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// 32 zero bits, then the counter in little-endian order.
std::array<std::uint8_t, 12> chachaNonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  // Byte 4+i takes bits 8i to 8i+7 of n. For n = 1, bytes 0 to 3 are zero, byte 4 is 1 and the
  // rest are zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

gcry_cipher_hd_t openAead(const Key& k) {
  initialize();
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
    throw std::runtime_error("libgcrypt offers no ChaCha20-Poly1305");
  }
  if (gcry_cipher_setkey(handle, k.data(), k.size()) != 0) {
    gcry_cipher_close(handle);
    throw std::runtime_error("ChaCha20-Poly1305 refused its key");
  }
  return handle;
}

std::string seal(gcry_cipher_hd_t handle, std::uint64_t n, std::string_view ad, std::string_view plaintext) {
  const auto nonce = chachaNonce(n);
  std::string out(plaintext.size() + kTagBytes, '\0');
  // The handle is reset before each message because CipherState reuses one handle for every nonce.
  // The tag goes right after the ciphertext, which is why out is 16 bytes longer than the
  // plaintext.
  bool ok = gcry_cipher_reset(handle) == 0 && gcry_cipher_setiv(handle, nonce.data(), nonce.size()) == 0;
  if (ok && !ad.empty()) ok = gcry_cipher_authenticate(handle, ad.data(), ad.size()) == 0;
  if (ok && !plaintext.empty()) ok = gcry_cipher_encrypt(handle, out.data(), plaintext.size(), plaintext.data(), plaintext.size()) == 0;
  if (ok) ok = gcry_cipher_gettag(handle, out.data() + plaintext.size(), kTagBytes) == 0;
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 failed to encrypt");
  return out;
}

std::string open(gcry_cipher_hd_t handle, std::uint64_t n, std::string_view ad, std::string_view ciphertext) {
  // The size is checked before the handle is touched. Exactly 16 bytes means an empty plaintext
  // with only a tag.
  if (ciphertext.size() < kTagBytes) throw Error(Error::Kind::Format, "a ciphertext shorter than its tag");
  const auto nonce = chachaNonce(n);
  const std::size_t length = ciphertext.size() - kTagBytes;
  std::string out(length, '\0');
  bool ok = gcry_cipher_reset(handle) == 0 && gcry_cipher_setiv(handle, nonce.data(), nonce.size()) == 0;
  if (ok && !ad.empty()) ok = gcry_cipher_authenticate(handle, ad.data(), ad.size()) == 0;
  if (ok && length > 0) ok = gcry_cipher_decrypt(handle, out.data(), length, ciphertext.data(), length) == 0;
  if (ok) ok = gcry_cipher_checktag(handle, ciphertext.data() + length, kTagBytes) == 0;
  if (!ok) {
    // Plaintext that failed authentication is zeroed, so it is neither returned nor left in
    // memory.
    wipe(out);
    throw Error(Error::Kind::Decrypt, "a message failed its authentication");
  }
  return out;
}

// Closes the libgcrypt handle on destruction; copying is deleted so each handle is closed exactly
// once.
struct Handle {
  gcry_cipher_hd_t value;
  explicit Handle(const Key& k) : value(openAead(k)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { gcry_cipher_close(value); }
};

// Each inner list is one handshake message; HandshakeState indexes it by next_, and the initiator
// writes the even ones. NN has two messages and XX three; the payload follows each message's
// tokens.
const std::vector<std::vector<std::string_view>>& tokens(Pattern pattern) {
  static const std::vector<std::vector<std::string_view>> nn = {{"e"}, {"e", "ee"}};
  static const std::vector<std::vector<std::string_view>> xx = {{"e"}, {"e", "ee", "s", "es"}, {"s", "se"}};
  return pattern == Pattern::NN ? nn : xx;
}

}  // namespace

// ---- DH ----

KeyPair KeyPair::generate() {
  initialize();
  Key secret{};
  // The private key comes from strong random bytes and fromPrivate derives the public key. The
  // local copy is wiped while the pair keeps its own.
  gcry_randomize(secret.data(), secret.size(), GCRY_STRONG_RANDOM);
  KeyPair pair = fromPrivate(secret);
  wipe(secret);
  return pair;
}

KeyPair KeyPair::fromPrivate(const Key& privateKey) {
  initialize();
  KeyPair pair;
  pair.private_ = privateKey;
  // A null point is the base point: this is the public key.
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pair.public_.data(), pair.private_.data(), nullptr) != 0) {
    throw std::runtime_error("X25519 failed");
  }
  return pair;
}

// Each copy of a KeyPair wipes its own private key when it dies.
KeyPair::~KeyPair() { wipe(private_); }

Key KeyPair::dh(const DhPublic& peer) const {
  Key shared{};
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), private_.data(), peer.data()) != 0) {
    throw Error(Error::Kind::WeakKey, "the peer's key is not a curve point");
  }
  // A low-order point makes every secret zero: nobody would be proven.
  std::uint8_t any = 0;
  // ORs all the bytes, so the result is zero only when every byte of the shared secret is zero.
  for (auto b : shared) any |= b;
  if (any == 0) throw Error(Error::Kind::WeakKey, "the peer's key is a low-order point");
  return shared;
}

// Opens and closes a handle for each call, unlike CipherState, which keeps one for the key's life.
std::string encrypt(const Key& k, std::uint64_t n, std::string_view ad, std::string_view plaintext) {
  Handle handle(k);
  return seal(handle.value, n, ad, plaintext);
}

std::string decrypt(const Key& k, std::uint64_t n, std::string_view ad, std::string_view ciphertext) {
  Handle handle(k);
  return open(handle.value, n, ad, ciphertext);
}

Hash hash(std::string_view data) {
  initialize();
  Hash out{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

Hash hmac(const Hash& key, std::string_view data) {
  initialize();
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) throw std::runtime_error("no HMAC-SHA256");
  Hash out{};
  const bool ok = gcry_md_setkey(md, key.data(), key.size()) == 0;
  if (ok) {
    gcry_md_write(md, data.data(), data.size());
    // The digest is copied out before gcry_md_close frees the handle that gcry_md_read points
    // into.
    std::memcpy(out.data(), gcry_md_read(md, GCRY_MD_SHA256), out.size());
  }
  gcry_md_close(md);
  if (!ok) throw std::runtime_error("HMAC-SHA256 refused its key");
  return out;
}

std::vector<Hash> hkdf(const Hash& chainingKey, std::string_view inputKeyMaterial, int outputs) {
  if (outputs < 2 || outputs > 3) throw std::invalid_argument("HKDF makes two or three outputs");
  // temp = HMAC(ck, ikm). Output i is HMAC(temp, previous output followed by the byte i); the
  // first output has no previous output. With outputs = 2: out0 = HMAC(temp, 0x01) and out1 =
  // HMAC(temp, out0 followed by 0x02).
  Hash temp = hmac(chainingKey, inputKeyMaterial);
  std::vector<Hash> out;
  std::string block;
  for (int i = 1; i <= outputs; ++i) {
    block = out.empty() ? std::string() : std::string(chars(out.back()));
    block += static_cast<char>(i);
    out.push_back(hmac(temp, block));
  }
  wipe(temp);
  wipe(block);
  return out;
}

// ---- CipherState ----

struct CipherState::Aead : Handle {
  using Handle::Handle;
};

CipherState::CipherState() = default;

CipherState::CipherState(const Key& k) { initializeKey(k); }

// The source is left without a key, so its destructor has nothing to wipe.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)), n_(other.n_), aead_(std::move(other.aead_)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    // The old key is wiped before it is overwritten by the moved-in one.
    if (key_) wipe(*key_);
    key_ = std::exchange(other.key_, std::nullopt);
    n_ = other.n_;
    aead_ = std::move(other.aead_);
  }
  return *this;
}

CipherState::~CipherState() {
  if (key_) wipe(*key_);
}

void CipherState::initializeKey(const Key& k) {
  // The new handle is made first. If Handle's constructor throws, key_ and n_ keep their old
  // values.
  aead_ = std::make_unique<Aead>(k);
  key_ = k;
  n_ = 0;
}

std::string CipherState::encryptWithAd(std::string_view ad, std::string_view plaintext) {
  // Without a key, text passes through unchanged and the nonce does not advance.
  if (!key_) return std::string(plaintext);
  // kMaxNonce is reserved for rekey, so at most kMaxNonce messages can use one key.
  if (n_ == kMaxNonce) throw Error(Error::Kind::Exhausted, "the cipher state has used its last nonce");
  // n_ advances only after seal or open succeeds, so a message that fails authentication does not
  // use up a nonce.
  std::string out = seal(aead_->value, n_, ad, plaintext);
  ++n_;
  return out;
}

std::string CipherState::decryptWithAd(std::string_view ad, std::string_view ciphertext) {
  if (!key_) return std::string(ciphertext);
  if (n_ == kMaxNonce) throw Error(Error::Kind::Exhausted, "the cipher state has used its last nonce");
  std::string out = open(aead_->value, n_, ad, ciphertext);
  ++n_;
  return out;
}

void CipherState::rekey() {
  if (!key_) return;
  // Encrypts 32 zero bytes at the reserved nonce; the first 32 bytes of the result, without the
  // tag, become the new key.
  std::string next = seal(aead_->value, kMaxNonce, {}, std::string(kKeyBytes, '\0'));
  Key k{};
  std::copy_n(next.begin(), k.size(), reinterpret_cast<char*>(k.data()));
  wipe(next);
  // initializeKey resets n_ to 0, so the counter is saved and restored to carry on across the
  // rekey.
  const std::uint64_t n = n_;
  initializeKey(k);
  n_ = n;
  wipe(k);
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocolName) {
  // A name of at most 32 bytes is copied into the zeroed h_ and padded with zeros; longer names
  // are hashed. "Noise_NN_25519_ChaChaPoly_SHA256" is exactly 32 characters, so it is copied as it
  // is.
  if (protocolName.size() <= kHashBytes) {
    std::copy(protocolName.begin(), protocolName.end(), reinterpret_cast<char*>(h_.data()));
  } else {
    h_ = hash(protocolName);
  }
  ck_ = h_;
}

void SymmetricState::mixKey(std::string_view inputKeyMaterial) {
  // out[0] becomes the new chaining key and out[1] the cipher key, which also resets the nonce to
  // zero.
  auto out = hkdf(ck_, inputKeyMaterial, 2);
  ck_ = out[0];
  cipher_.initializeKey(out[1]);
  for (auto& o : out) wipe(o);
}

void SymmetricState::mixHash(std::string_view data) {
  // h becomes SHA-256 of the old h followed by data.
  std::string block(chars(h_));
  block += data;
  h_ = hash(block);
}

std::string SymmetricState::encryptAndHash(std::string_view plaintext) {
  // h is the associated data, and the ciphertext, not the plaintext, is hashed afterwards. Before
  // any key exists, the ciphertext equals the plaintext.
  std::string ciphertext = cipher_.encryptWithAd(chars(h_), plaintext);
  mixHash(ciphertext);
  return ciphertext;
}

std::string SymmetricState::decryptAndHash(std::string_view ciphertext) {
  std::string plaintext = cipher_.decryptWithAd(chars(h_), ciphertext);
  mixHash(ciphertext);
  return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  // HKDF with empty input key material. The first key serves initiator-to-responder traffic.
  auto out = hkdf(ck_, {}, 2);
  std::pair<CipherState, CipherState> pair{CipherState(out[0]), CipherState(out[1])};
  for (auto& o : out) wipe(o);
  return pair;
}

// ---- HandshakeState ----

std::string protocolName(Pattern pattern) {
  return std::string("Noise_") + (pattern == Pattern::NN ? "NN" : "XX") + "_25519_ChaChaPoly_SHA256";
}

HandshakeState::HandshakeState(Pattern pattern, bool initiator, std::string_view prologue, std::optional<KeyPair> s,
                               std::optional<KeyPair> e)
    : pattern_(pattern), initiator_(initiator), symmetric_(protocolName(pattern)), s_(std::move(s)), e_(std::move(e)) {
  // NN never reads s_, so a static pair passed for NN is simply unused.
  if (pattern == Pattern::XX && !s_) throw std::invalid_argument("XX needs a static key pair");
  // The prologue enters h before any message, so peers with different prologues fail at the first
  // encrypted payload.
  symmetric_.mixHash(prologue);
}

std::size_t HandshakeState::messageCount() const { return tokens(pattern_).size(); }

// The initiator writes when next_ is even and the responder when it is odd; once finished, it is
// nobody's turn.
bool HandshakeState::myTurn() const { return !finished() && (next_ % 2 == 0) == initiator_; }

Key HandshakeState::dh(char local, char remote) const {
  // 'e' selects the ephemeral pair and anything else the static pair; the same holds for the
  // peer's keys.
  const auto& pair = local == 'e' ? e_ : s_;
  const auto& peer = remote == 'e' ? re_ : rs_;
  if (!pair || !peer) throw Error(Error::Kind::State, "a key the pattern needs is missing");
  return pair->dh(*peer);
}

std::string HandshakeState::writeMessage(std::string_view payload) {
  if (!myTurn()) throw Error(Error::Kind::State, "not our turn to write");
  std::string out;
  for (const auto token : tokens(pattern_)[next_]) {
    if (token == "e") {
      // The ephemeral pair is generated only here, unless the constructor was given one.
      if (!e_) e_ = KeyPair::generate();
      out += chars(e_->publicKey());
      symmetric_.mixHash(chars(e_->publicKey()));
    } else if (token == "s") {
      // Sent in the clear before any mixKey, and encrypted with a 16-byte tag afterwards. In XX,
      // the responder's s follows ee, so it takes 48 bytes.
      out += symmetric_.encryptAndHash(chars(s_->publicKey()));
    } else {
      // "es" is DH(e, rs) for the initiator and DH(s, re) for the responder;
      // the letters name the initiator's key first.
      const char local = initiator_ ? token[0] : token[1];
      const char remote = initiator_ ? token[1] : token[0];
      Key shared = dh(local, remote);
      symmetric_.mixKey(chars(shared));
      wipe(shared);
    }
  }
  out += symmetric_.encryptAndHash(payload);
  // The size is checked only after the message is built; on this throw next_ does not advance.
  if (out.size() > kMaxMessageBytes) throw Error(Error::Kind::Format, "a handshake message longer than 65535 bytes");
  ++next_;
  return out;
}

std::string HandshakeState::readMessage(std::string_view message) {
  // Throws when the handshake is over, or when it is our turn to write.
  if (finished() || myTurn()) throw Error(Error::Kind::State, "not the peer's turn to write");
  if (message.size() > kMaxMessageBytes) throw Error(Error::Kind::Format, "a handshake message longer than 65535 bytes");
  for (const auto token : tokens(pattern_)[next_]) {
    if (token == "e" || token == "s") {
      // An "s" token takes 32 bytes, or 48 once a key exists and it carries a tag. An "e" token
      // always takes 32 bytes.
      const std::size_t length = kDhBytes + (token == "s" && symmetric_.hasKey() ? kTagBytes : 0);
      if (message.size() < length) throw Error(Error::Kind::Format, "a handshake message too short for its keys");
      DhPublic key{};
      if (token == "e") {
        // The received key is not checked here; dh refuses it later if it yields an all-zero
        // secret.
        std::copy_n(message.begin(), kDhBytes, reinterpret_cast<char*>(key.data()));
        symmetric_.mixHash(message.substr(0, kDhBytes));
        re_ = key;
      } else {
        const std::string plain = symmetric_.decryptAndHash(message.substr(0, length));
        std::copy_n(plain.begin(), kDhBytes, reinterpret_cast<char*>(key.data()));
        rs_ = key;
      }
      // Drops the consumed key bytes, so that after the tokens only the payload is left.
      message.remove_prefix(length);
    } else {
      const char local = initiator_ ? token[0] : token[1];
      const char remote = initiator_ ? token[1] : token[0];
      Key shared = dh(local, remote);
      symmetric_.mixKey(chars(shared));
      wipe(shared);
    }
  }
  // The rest of the message is the payload, decrypted and authenticated if a key exists by now.
  std::string payload = symmetric_.decryptAndHash(message);
  ++next_;
  return payload;
}

HandshakeState::Transport HandshakeState::split() const {
  if (!finished()) throw Error(Error::Kind::State, "the handshake is not finished");
  auto [c1, c2] = symmetric_.split();
  // The pair is swapped for the responder, so that `send` is always our own sending direction.
  if (initiator_) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace saalwacht::crypto::noise
