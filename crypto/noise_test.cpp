/*
 * Checks the Noise code against published test vectors, which it reads from embedded JSON, and
 * against known X25519 results. It also tests low-order refusal, rekey, the nonce limit, tamper
 * and reorder detection, and handshake turn order directly. A small JSON reader turns the vector
 * file into Json values, and hex helpers convert between the vector text and bytes.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <variant>

#include "crypto/noise.h"

// The published Noise test vectors this build is checked against, embedded
// from crypto/testdata/noise_vectors.json (the set that the Noise libraries
// share, in its JSON form).
namespace saalwacht::service {
// Declared here so the test can get the text of the vector file that JsonReader parses.
std::string_view noiseVectors();
}

namespace saalwacht::crypto::noise {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two hex digits per byte through stoi in base 16, so "0a1f" gives the bytes 0x0a and
  // 0x1f. A lone last digit is ignored by the loop condition.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, in lowercase; the results are compared with the vector strings as plain
    // text.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes(std::string_view hex) {
  const std::string raw = unhex(hex);
  std::array<std::uint8_t, N> out{};
  // EXPECT rather than ASSERT: a wrong length is reported, but the array is still returned,
  // zero-padded or truncated.
  EXPECT_EQ(raw.size(), N) << hex;
  std::copy_n(raw.begin(), std::min(N, raw.size()), reinterpret_cast<char*>(out.data()));
  return out;
}

std::string_view chars(const Hash& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

// Just enough JSON for the vector file: objects, arrays and strings.
struct Json {
  // Index 0 is a string, 1 an array and 2 an object. The accessors use std::get by index, so
  // asking for the wrong kind throws bad_variant_access, and at throws on a missing key.
  std::variant<std::string, std::vector<Json>, std::map<std::string, Json>> value;
  const Json& operator[](const std::string& key) const { return std::get<2>(value).at(key); }
  bool has(const std::string& key) const { return std::get<2>(value).count(key) > 0; }
  const std::string& text() const { return std::get<0>(value); }
  const std::vector<Json>& items() const { return std::get<1>(value); }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  // Reads one value by recursive descent; only strings, arrays and objects are understood.
  Json read() {
    skip();
    if (text_.empty()) throw std::runtime_error("JSON ends early");
    const char c = text_.front();
    text_.remove_prefix(1);
    if (c == '"') {
      // A string ends at the next quote; escapes are not interpreted.
      const auto end = text_.find('"');
      Json j{std::string(text_.substr(0, end))};
      text_.remove_prefix(end + 1);
      return j;
    }
    if (c == '[') {
      std::vector<Json> items;
      while (skip(), text_.front() != ']') {
        items.push_back(read());
        skip();
        // A comma after an item is optional; items are read until ']'.
        if (text_.front() == ',') text_.remove_prefix(1);
      }
      text_.remove_prefix(1);
      return Json{std::move(items)};
    }
    if (c == '{') {
      std::map<std::string, Json> members;
      while (skip(), text_.front() != '}') {
        const std::string key = read().text();
        skip();
        // The character after the key is taken to be the colon and skipped without a check.
        text_.remove_prefix(1);  // ':'
        // emplace keeps the first value of a key that appears twice.
        members.emplace(key, read());
        skip();
        if (text_.front() == ',') text_.remove_prefix(1);
      }
      text_.remove_prefix(1);
      return Json{std::move(members)};
    }
    throw std::runtime_error(std::string("unexpected JSON at ") + c);
  }

 private:
  void skip() {
    while (!text_.empty() && std::isspace(static_cast<unsigned char>(text_.front()))) text_.remove_prefix(1);
  }
  std::string_view text_;
};

// Any other protocol name throws, so a vector of an unsupported pattern fails the test.
Pattern patternOf(const std::string& name) {
  if (name == protocolName(Pattern::NN)) return Pattern::NN;
  if (name == protocolName(Pattern::XX)) return Pattern::XX;
  throw std::runtime_error("no such pattern here: " + name);
}

std::optional<KeyPair> pairOf(const Json& vector, const std::string& key) {
  if (!vector.has(key)) return std::nullopt;
  // A missing key gives nullopt, so HandshakeState goes without a static pair or generates its
  // ephemeral pair.
  return KeyPair::fromPrivate(bytes<kKeyBytes>(vector[key].text()));
}

TEST(NoiseVectors, HandshakeAndTransportMatchThePublishedBytes) {
  const Json file = JsonReader(saalwacht::service::noiseVectors()).read();
  const auto& vectors = file["vectors"].items();
  // The file must hold exactly two vectors.
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    const std::string name = v["protocol_name"].text();
    SCOPED_TRACE(name);
    const Pattern pattern = patternOf(name);
    HandshakeState initiator(pattern, true, unhex(v["init_prologue"].text()), pairOf(v, "init_static"),
                             pairOf(v, "init_ephemeral"));
    HandshakeState responder(pattern, false, unhex(v["resp_prologue"].text()), pairOf(v, "resp_static"),
                             pairOf(v, "resp_ephemeral"));
    const auto& messages = v["messages"].items();
    std::optional<HandshakeState::Transport> initiatorTransport, responderTransport;
    // Messages alternate, the initiator first, through the handshake and on
    // into the transport.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      // Even-numbered messages come from the initiator, both in the handshake and in the
      // transport.
      const bool fromInitiator = i % 2 == 0;
      const std::string payload = unhex(messages[i]["payload"].text());
      const std::string expected = messages[i]["ciphertext"].text();
      HandshakeState& writer = fromInitiator ? initiator : responder;
      HandshakeState& reader = fromInitiator ? responder : initiator;
      std::string wire, read;
      // Whether the initiator is finished decides whether a message is a handshake message or a
      // transport message.
      if (!initiator.finished()) {
        ASSERT_TRUE(writer.myTurn());
        wire = writer.writeMessage(payload);
        read = reader.readMessage(wire);
        // Right after the last handshake message, both hashes are compared and both sides split.
        if (initiator.finished()) {
          ASSERT_TRUE(responder.finished());
          EXPECT_EQ(toHex(chars(initiator.handshakeHash())), v["handshake_hash"].text());
          EXPECT_EQ(toHex(chars(responder.handshakeHash())), v["handshake_hash"].text());
          initiatorTransport = initiator.split();
          responderTransport = responder.split();
        }
      } else {
        // The initiator's send pairs with the responder's receive, and the other way round.
        auto& send = fromInitiator ? initiatorTransport->send : responderTransport->send;
        auto& receive = fromInitiator ? responderTransport->receive : initiatorTransport->receive;
        wire = send.encryptWithAd({}, payload);
        read = receive.decryptWithAd({}, wire);
      }
      EXPECT_EQ(toHex(wire), expected);
      EXPECT_EQ(read, payload);
    }
    // Fails a vector whose messages never complete the handshake.
    EXPECT_TRUE(initiatorTransport.has_value());
  }
}

TEST(NoiseVectors, X25519MatchesItsDefinition) {
  // RFC 7748, section 5.2 and 6.1.
  const struct {
    std::string scalar, point, result;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    const auto pair = KeyPair::fromPrivate(bytes<kKeyBytes>(c.scalar));
    // The scalar times the given point must equal the listed result.
    const Key shared = pair.dh(bytes<kDhBytes>(c.point));
    EXPECT_EQ(toHex({reinterpret_cast<const char*>(shared.data()), shared.size()}), c.result);
  }
  const auto alice = KeyPair::fromPrivate(bytes<kKeyBytes>(cases[1].scalar));
  EXPECT_EQ(toHex({reinterpret_cast<const char*>(alice.publicKey().data()), kDhBytes}),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(NoiseDh, LowOrderPointsAreRefused) {
  // Points whose product with any key is zero: a peer sending one would fix
  // the secret.
  const std::string lowOrder[] = {
      std::string(64, '0'),
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  // A random key, since a low-order point must be refused whatever the private key is.
  const auto pair = KeyPair::generate();
  for (const auto& point : lowOrder) {
    try {
      pair.dh(bytes<kDhBytes>(point));
      ADD_FAILURE() << point << " was taken";
    } catch (const Error& e) {
      // A failure inside libgcrypt also reports WeakKey, so both of dh's refusals are accepted
      // here.
      EXPECT_EQ(e.kind, Error::Kind::WeakKey) << point;
    }
  }
}

TEST(NoiseCipherState, RekeyIsEncryptionAtTheLastNonce) {
  Key k{};
  // Key byte i is i*7 modulo 256.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  CipherState rekeyed(k);
  rekeyed.encryptWithAd({}, "eins");
  rekeyed.rekey();
  EXPECT_EQ(rekeyed.nonce(), 1u);  // Rekey leaves the counter alone

  // Recomputes the rekey by hand. A state with that key at nonce 1 must give the same ciphertext,
  // and the old key must give a different one.
  const std::string next = encrypt(k, kMaxNonce, {}, std::string(kKeyBytes, '\0'));
  Key expectedKey{};
  std::copy_n(next.begin(), kKeyBytes, reinterpret_cast<char*>(expectedKey.data()));
  CipherState manual(expectedKey);
  manual.setNonce(1);
  const std::string a = rekeyed.encryptWithAd("ad", "zwei");
  EXPECT_EQ(a, manual.encryptWithAd("ad", "zwei"));
  EXPECT_NE(a, CipherState(k).encryptWithAd("ad", "zwei"));
}

TEST(NoiseCipherState, TheLastNonceIsNeverUsed) {
  Key k{};
  k[0] = 1;
  CipherState send(k), receive(k);
  // The message at kMaxNonce - 1 is still allowed. Afterwards both counters stand at kMaxNonce and
  // both directions refuse with Exhausted, before any tag is checked.
  send.setNonce(kMaxNonce - 1);
  receive.setNonce(kMaxNonce - 1);
  EXPECT_EQ(receive.decryptWithAd({}, send.encryptWithAd({}, "letzte")), "letzte");
  const auto kindOf = [](auto&& call) {
    try {
      call();
    } catch (const Error& e) {
      return e.kind;
    }
    // When nothing is thrown, State is returned, which does not equal Exhausted and so fails the
    // check.
    return Error::Kind::State;
  };
  EXPECT_EQ(kindOf([&] { send.encryptWithAd({}, "zu viel"); }), Error::Kind::Exhausted);
  EXPECT_EQ(kindOf([&] { receive.decryptWithAd({}, std::string(20, 'x')); }), Error::Kind::Exhausted);
}

TEST(NoiseCipherState, AnyChangedBitOrOrderFailsAuthentication) {
  Key k{};
  k[5] = 9;
  CipherState send(k);
  const std::string first = send.encryptWithAd("ad", "erste Nachricht");
  const std::string second = send.encryptWithAd("ad", "zweite Nachricht");
  // Flips every fifth bit across ciphertext and tag, with a fresh receiver at nonce 0 for each
  // try.
  for (std::size_t bit = 0; bit < first.size() * 8; bit += 5) {
    std::string flipped = first;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    CipherState receive(k);
    EXPECT_THROW(receive.decryptWithAd("ad", flipped), Error) << bit;
    EXPECT_EQ(receive.nonce(), 0u);  // a failed message does not count
  }
  CipherState receive(k);
  // `second` was sealed at nonce 1, so a receiver at nonce 0 rejects it.
  EXPECT_THROW(receive.decryptWithAd("ad", second), Error);            // out of order
  EXPECT_THROW(receive.decryptWithAd("other", first), Error);          // other associated data
  // 15 bytes is less than a 16-byte tag, so this throws Format.
  EXPECT_THROW(receive.decryptWithAd("ad", first.substr(0, 15)), Error);  // shorter than a tag
  EXPECT_EQ(receive.decryptWithAd("ad", first), "erste Nachricht");
  // After the success the receiver's nonce is 1, so the same message no longer authenticates.
  EXPECT_THROW(receive.decryptWithAd("ad", first), Error);  // replayed
  EXPECT_EQ(receive.decryptWithAd("ad", second), "zweite Nachricht");
}

TEST(NoiseHandshake, MessagesOutOfTurnOrDamagedAreRefused) {
  HandshakeState initiator(Pattern::NN, true, "p");
  HandshakeState responder(Pattern::NN, false, "p");
  // At the start the responder may not write, and the initiator may not read before it has
  // written.
  EXPECT_THROW(responder.writeMessage({}), Error);
  EXPECT_THROW(initiator.readMessage(std::string(32, 'a')), Error);
  // Reading is the responder's turn, so the call gets as far as the length check, which fails one
  // byte short of an ephemeral key.
  EXPECT_THROW(responder.readMessage(std::string(31, 'a')), Error);  // too short for a key

  // A fresh responder, because a handshake that has thrown must not be used again.
  HandshakeState responder2(Pattern::NN, false, "p");
  responder2.readMessage(initiator.writeMessage({}));
  std::string second = responder2.writeMessage({});
  // Flips a bit in the last byte of message two, which lies in the tag of its encrypted empty
  // payload.
  second.back() = static_cast<char>(second.back() ^ 1);
  EXPECT_THROW(initiator.readMessage(second), Error);

  // Another prologue: the first encrypted payload fails.
  HandshakeState a(Pattern::NN, true, "version 1");
  HandshakeState b(Pattern::NN, false, "version 2");
  // NN's first message carries no key yet, so its payload is sent in the clear and the differing h
  // goes unnoticed until message two.
  b.readMessage(a.writeMessage({}));
  EXPECT_THROW(a.readMessage(b.writeMessage({})), Error);
}

}  // namespace
}  // namespace saalwacht::crypto::noise
