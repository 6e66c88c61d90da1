#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "crypto/channel.h"

namespace saalwacht::crypto {
namespace {

using Failure = Channel::Failure;

const PrivateKey& consoleKey() {
  static const PrivateKey key = PrivateKey::generate("lehrer");
  return key;
}
const PrivateKey& pcKey() {
  static const PrivateKey key = PrivateKey::generate("pc-07");
  return key;
}
const PrivateKey& classmateKey() {
  static const PrivateKey key = PrivateKey::generate("pc-08");
  return key;
}
const PrivateKey& studentKey() {
  static const PrivateKey key = PrivateKey::generate("schueler");
  return key;
}

std::string frame(std::string_view message) {
  std::string out;
  out += static_cast<char>(message.size() >> 8);
  out += static_cast<char>(message.size() & 0xff);
  out += message;
  return out;
}

std::vector<std::string> frames(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 2) {
    const std::size_t n = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    out.emplace_back(bytes.substr(2, n));
    bytes.remove_prefix(std::min(bytes.size(), 2 + n));
  }
  return out;
}

std::string numbered(char letter, std::uint64_t i) {
  std::string s(1, letter);
  s += std::to_string(i);
  return s;
}

std::string_view chars(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Both ends and the bytes between them, passed on until nobody has more to say.
struct Link {
  Channel console;
  Channel pc;
  std::vector<std::string> atConsole, atPc;  // DATA bodies each end received
  std::string consoleSent, pcSent;           // everything each end wrote

  Link(std::optional<PublicKeyBytes> pinned, std::vector<PublicKeyBytes> trusted, const PrivateKey& pcOwn = pcKey())
      : console(Channel::console(consoleKey(), pinned)), pc(Channel::pc(pcOwn, std::move(trusted))) {}

  // Runs the handshake; `afterProof` is what the console sends at once with
  // its proof, as a command would go out.
  void connect(std::string_view afterProof = {}) {
    std::string toPc = console.start();
    consoleSent += toPc;
    while (!toPc.empty()) {
      std::string toConsole;
      pc.receive(toPc, toConsole, atPc);
      pcSent += toConsole;
      toPc.clear();
      if (toConsole.empty()) break;
      const bool wasOpen = console.open();
      console.receive(toConsole, toPc, atConsole);
      if (!wasOpen && console.open() && !afterProof.empty()) console.send(afterProof, toPc);
      consoleSent += toPc;
    }
  }
  // One DATA body from console to PC (or back), delivered in `pieces`.
  void toPc(std::string_view body, std::size_t piece = 0) { carry(console, pc, body, piece, atPc, consoleSent); }
  void toConsole(std::string_view body, std::size_t piece = 0) { carry(pc, console, body, piece, atConsole, pcSent); }

 private:
  static void carry(Channel& from, Channel& to, std::string_view body, std::size_t piece,
                    std::vector<std::string>& received, std::string& log) {
    std::string wire;
    ASSERT_TRUE(from.send(body, wire)) << failureName(from.failure());
    log += wire;
    std::string back;
    std::string_view rest = wire;
    while (!rest.empty()) {
      const std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
      to.receive(rest.substr(0, n), back, received);
      rest.remove_prefix(n);
    }
    EXPECT_TRUE(back.empty());
  }
};

// A student's own program that speaks the wire format by hand with the Noise
// primitives, as the console's side of a connection.
struct HandMadeConsole {
  noise::HandshakeState handshake{noise::Pattern::NN, true, kChannelPrologue};
  std::optional<noise::HandshakeState::Transport> transport;
  noise::Hash hash{};
  std::string pcProof;  // the plaintext of the PC's proof record

  std::string hello() { return frame(handshake.writeMessage({})); }
  // Takes the PC's reply and proof.
  void takeReply(std::string_view bytes) {
    const auto parts = frames(bytes);
    ASSERT_EQ(parts.size(), 2u);
    handshake.readMessage(parts[0]);
    transport = handshake.split();
    hash = handshake.handshakeHash();
    pcProof = transport->receive.decryptWithAd({}, parts[1]);
  }
  std::string record(RecordType type, std::string_view body, bool rekey = true) {
    std::string plain(1, static_cast<char>(type));
    plain += body;
    std::string out = frame(transport->send.encryptWithAd({}, plain));
    if (rekey && transport->send.nonce() % kRekeyInterval == 0) transport->send.rekey();
    return out;
  }
  std::string proofOf(const PrivateKey& key, std::string_view label) const {
    std::string data(label);
    data += chars(hash.data(), hash.size());
    std::string body(chars(key.publicKey().bytes.data(), kPublicKeyBytes));
    return body + key.sign(data);
  }
};

TEST(Channel, BothEndsProveThemselvesAndCarryDataBothWays) {
  Link link(pcKey().publicKey().bytes, {studentKey().publicKey().bytes, consoleKey().publicKey().bytes});
  link.connect("10");
  ASSERT_TRUE(link.console.open()) << link.console.failureText();
  ASSERT_TRUE(link.pc.open()) << link.pc.failureText();
  EXPECT_EQ(link.console.peerKey(), pcKey().publicKey().bytes);
  EXPECT_EQ(link.pc.peerKey(), consoleKey().publicKey().bytes);
  EXPECT_FALSE(link.console.firstContact());
  // The command sent with the proof arrived; a whole-class command is one write.
  EXPECT_EQ(link.atPc, std::vector<std::string>{"10"});
  EXPECT_EQ(link.console.start(), "");  // one opening only

  const std::string big(kMaxDataBytes, '\xab');
  const struct {
    std::string body;
    std::size_t piece;
  } cases[] = {{"x", 0}, {"30Hallo\r\nWelt", 1}, {big, 0}, {big, 1000}, {std::string(300, '\0'), 7}};
  for (const auto& c : cases) {
    link.atPc.clear();
    link.atConsole.clear();
    link.toPc(c.body, c.piece);
    link.toConsole(c.body, c.piece);
    EXPECT_EQ(link.atPc, std::vector<std::string>{c.body}) << c.piece;
    EXPECT_EQ(link.atConsole, std::vector<std::string>{c.body}) << c.piece;
  }
  // Nothing of the traffic is in the clear.
  EXPECT_EQ(link.consoleSent.find("30Hallo"), std::string::npos);
  EXPECT_EQ(link.pcSent.find(std::string(64, '\xab')), std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(link.consoleSent[0]), 0u);  // no plain command starts so
  std::string out;
  EXPECT_THROW(link.console.send(std::string(kMaxDataBytes + 1, 'x'), out), std::length_error);
  EXPECT_THROW(link.console.send("", out), std::length_error);
}

TEST(Channel, AtFirstContactTheConsoleLearnsThePcKey) {
  Link link(std::nullopt, {consoleKey().publicKey().bytes});
  link.connect("10");
  ASSERT_TRUE(link.console.open());
  EXPECT_TRUE(link.console.firstContact());
  EXPECT_EQ(link.console.peerKey(), pcKey().publicKey().bytes);
  EXPECT_EQ(link.atPc, std::vector<std::string>{"10"});
}

TEST(Channel, APcRefusesAConsoleKeyItDoesNotTrust) {
  // The student's own key pair, or a console of another room.
  Link link(pcKey().publicKey().bytes, {studentKey().publicKey().bytes});
  link.connect("10");
  EXPECT_EQ(link.pc.failure(), Failure::UntrustedConsole);
  EXPECT_EQ(link.pc.peerKey(), consoleKey().publicKey().bytes);  // so the log can name it
  EXPECT_TRUE(link.atPc.empty());  // the command that came with the proof was not taken
  EXPECT_EQ(link.console.failure(), Failure::Refused);
  EXPECT_NE(link.console.failureText().find(fingerprint(consoleKey().publicKey().bytes)), std::string::npos);

  Link none(pcKey().publicKey().bytes, {});  // an empty folder refuses everything
  none.connect("10");
  EXPECT_EQ(none.pc.failure(), Failure::UntrustedConsole);
  EXPECT_TRUE(none.atPc.empty());
}

TEST(Channel, AConsoleRefusesAPcWhoseKeyChangedAndSaysBothFingerprints) {
  // Another program on the PC's address with a key of its own.
  Link link(pcKey().publicKey().bytes, {consoleKey().publicKey().bytes}, studentKey());
  link.connect("10");
  EXPECT_EQ(link.console.failure(), Failure::KeyChanged);
  EXPECT_EQ(link.console.peerKey(), studentKey().publicKey().bytes);
  EXPECT_EQ(link.console.pinned(), pcKey().publicKey().bytes);
  EXPECT_NE(link.console.failureText().find(fingerprint(studentKey().publicKey().bytes)), std::string::npos);
  EXPECT_NE(link.console.failureText().find(fingerprint(pcKey().publicKey().bytes)), std::string::npos);
  // The console proved nothing and sent nothing after the impostor's proof.
  EXPECT_EQ(frames(link.consoleSent).size(), 1u);
  EXPECT_FALSE(link.pc.open());
  EXPECT_TRUE(link.atPc.empty());
}

TEST(Channel, ARelayToAClassmatesPcIsSeenAsThatPc) {
  // The console dials PC 07; a program there passes every byte on to the
  // classmate's PC 08, which trusts the console.
  Link link(pcKey().publicKey().bytes, {consoleKey().publicKey().bytes}, classmateKey());
  link.connect("10");
  EXPECT_EQ(link.console.failure(), Failure::KeyChanged);
  EXPECT_EQ(link.console.peerKey(), classmateKey().publicKey().bytes);
  EXPECT_FALSE(link.pc.open());
  EXPECT_TRUE(link.atPc.empty());  // the classmate's PC is not blanked
}

TEST(Channel, AConsoleProofCarriedIntoAnotherSessionFails) {
  // The student's program plays a PC toward a console that has nothing
  // pinned, and a console toward the classmate's PC; it hands the console's
  // proof from the first session on in the second.
  Channel console = Channel::console(consoleKey(), std::nullopt);
  noise::HandshakeState asPc(noise::Pattern::NN, false, kChannelPrologue);
  asPc.readMessage(frames(console.start())[0]);
  std::string reply = frame(asPc.writeMessage({}));
  auto toConsole = asPc.split();
  {
    std::string proven(kPcProofLabel);
    proven += chars(asPc.handshakeHash().data(), noise::kHashBytes);
    std::string plain(1, static_cast<char>(RecordType::Proof));
    plain += chars(studentKey().publicKey().bytes.data(), kPublicKeyBytes);
    plain += studentKey().sign(proven);
    reply += frame(toConsole.send.encryptWithAd({}, plain));
  }
  std::string fromConsole;
  std::vector<std::string> data;
  ASSERT_TRUE(console.receive(reply, fromConsole, data));
  ASSERT_TRUE(console.firstContact());  // trust on first use: the console took the student's key
  const std::string consoleProof = toConsole.receive.decryptWithAd({}, frames(fromConsole)[0]);
  ASSERT_EQ(consoleProof.size(), kProofBytes);

  Channel classmate = Channel::pc(classmateKey(), {consoleKey().publicKey().bytes});
  HandMadeConsole relay;
  std::string back;
  ASSERT_TRUE(classmate.receive(relay.hello(), back, data));
  relay.takeReply(back);
  back.clear();
  std::string attack = relay.record(RecordType::Proof, std::string_view(consoleProof).substr(1));
  attack += relay.record(RecordType::Data, "10");
  EXPECT_FALSE(classmate.receive(attack, back, data));
  EXPECT_EQ(classmate.failure(), Failure::BadProof);
  EXPECT_TRUE(data.empty());
}

TEST(Channel, APcProofReflectedBackIsNoConsoleProof) {
  // Even a PC that (wrongly) trusts its own key is not fooled by its own proof.
  Channel pc = Channel::pc(pcKey(), {pcKey().publicKey().bytes});
  HandMadeConsole student;
  std::string back;
  std::vector<std::string> data;
  ASSERT_TRUE(pc.receive(student.hello(), back, data));
  student.takeReply(back);
  back.clear();
  std::string attack = student.record(RecordType::Proof, std::string_view(student.pcProof).substr(1));
  attack += student.record(RecordType::Data, "10");
  EXPECT_FALSE(pc.receive(attack, back, data));
  EXPECT_EQ(pc.failure(), Failure::BadProof);
  EXPECT_TRUE(data.empty());
}

TEST(Channel, ProofsThatDoNotHoldAreRefused) {
  const std::string consolePublic(chars(consoleKey().publicKey().bytes.data(), kPublicKeyBytes));
  const struct {
    const char* what;
    std::function<std::string(const HandMadeConsole&)> proof;
  } cases[] = {
      {"the console's signature under the PC's label",
       [](const HandMadeConsole& c) { return c.proofOf(consoleKey(), kPcProofLabel); }},
      {"the console's key with the student's signature",
       [&](const HandMadeConsole& c) { return consolePublic + c.proofOf(studentKey(), kConsoleProofLabel).substr(32); }},
      {"the console's key and a signature of zeros",
       [&](const HandMadeConsole&) { return consolePublic + std::string(kSignatureBytes, '\0'); }},
      {"a key that is no curve point", [](const HandMadeConsole& c) {
         return std::string(kPublicKeyBytes, '\xff') + c.proofOf(consoleKey(), kConsoleProofLabel).substr(32);
       }},
  };
  for (const auto& c : cases) {
    Channel pc = Channel::pc(pcKey(), {consoleKey().publicKey().bytes});
    HandMadeConsole student;
    std::string back;
    std::vector<std::string> data;
    ASSERT_TRUE(pc.receive(student.hello(), back, data));
    student.takeReply(back);
    std::string attack = student.record(RecordType::Proof, c.proof(student));
    attack += student.record(RecordType::Data, "10");
    EXPECT_FALSE(pc.receive(attack, back, data)) << c.what;
    EXPECT_EQ(pc.failure(), Failure::BadProof) << c.what;
    EXPECT_FALSE(pc.peerKey()) << c.what;
    EXPECT_TRUE(data.empty()) << c.what;
  }
}

TEST(Channel, DataBeforeTheConsoleProofIsRefused) {
  Channel pc = Channel::pc(pcKey(), {consoleKey().publicKey().bytes});
  HandMadeConsole student;
  std::string back;
  std::vector<std::string> data;
  ASSERT_TRUE(pc.receive(student.hello(), back, data));
  student.takeReply(back);
  // A DATA record padded to a proof's size, so that only its type is wrong.
  EXPECT_FALSE(pc.receive(student.record(RecordType::Data, std::string(kProofBytes - 1, '1')), back, data));
  EXPECT_EQ(pc.failure(), Failure::Malformed);
  EXPECT_TRUE(data.empty());
}

TEST(Channel, ARecordedSessionReplaysNothing) {
  Link first(pcKey().publicKey().bytes, {consoleKey().publicKey().bytes});
  first.connect("10");
  first.toPc("30Geheim");
  ASSERT_EQ(first.atPc.size(), 2u);

  // Played again to the same PC later, in one piece and message by message.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    Channel again = Channel::pc(pcKey(), {consoleKey().publicKey().bytes});
    std::string back;
    std::vector<std::string> data;
    std::string_view rest = first.consoleSent;
    while (!rest.empty() && !again.failed()) {
      const std::size_t n = piece == 0 ? rest.size() : std::min<std::size_t>(rest.size(), 1);
      again.receive(rest.substr(0, n), back, data);
      rest.remove_prefix(n);
    }
    EXPECT_EQ(again.failure(), Failure::Tampered) << piece;
    EXPECT_TRUE(data.empty()) << piece;
    EXPECT_FALSE(again.open());
  }

  // Within the session a record played twice fails too.
  std::string wire;
  ASSERT_TRUE(first.console.send("00", wire));
  std::string back;
  std::vector<std::string> data;
  EXPECT_TRUE(first.pc.receive(wire, back, data));
  EXPECT_FALSE(first.pc.receive(wire, back, data));
  EXPECT_EQ(first.pc.failure(), Failure::Tampered);
  EXPECT_EQ(data, std::vector<std::string>{"00"});
}

TEST(Channel, ChangedTruncatedOrOversizedMessagesEndTheChannel) {
  const auto openLink = [] {
    auto link = std::make_unique<Link>(pcKey().publicKey().bytes, std::vector{consoleKey().publicKey().bytes});
    link->connect();
    return link;
  };
  const auto setLength = [](std::string wire, std::size_t n) {
    wire[0] = static_cast<char>(n >> 8);
    wire[1] = static_cast<char>(n & 0xff);
    return wire;
  };
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> make;
    Failure expected;
  } cases[] = {
      {"a bit changed",
       [](const std::string& good) {
         std::string w = good;
         w[w.size() / 2] = static_cast<char>(w[w.size() / 2] ^ 1);
         return w;
       },
       Failure::Tampered},
      {"the tag changed",
       [](const std::string& good) {
         std::string w = good;
         w.back() = static_cast<char>(w.back() ^ 0x80);
         return w;
       },
       Failure::Tampered},
      {"one byte cut, length fixed", [&](const std::string& good) {
         return setLength(good.substr(0, good.size() - 1), good.size() - 3);
       }, Failure::Tampered},
      {"shorter than a tag", [&](const std::string& good) { return setLength(good.substr(0, 12), 10); },
       Failure::Malformed},
      {"an empty message", [&](const std::string&) { return std::string(2, '\0'); }, Failure::Malformed},
  };
  for (const auto& c : cases) {
    auto link = openLink();
    std::string wire;
    ASSERT_TRUE(link->console.send("20Bitte melden", wire));
    std::string back;
    std::vector<std::string> data;
    EXPECT_FALSE(link->pc.receive(c.make(wire), back, data)) << c.what;
    EXPECT_EQ(link->pc.failure(), c.expected) << c.what << ": " << link->pc.failureText();
    EXPECT_TRUE(data.empty()) << c.what;
    // Nothing more is taken once it failed.
    EXPECT_FALSE(link->pc.receive(wire, back, data)) << c.what;
    EXPECT_TRUE(data.empty()) << c.what;
  }

  // The connection ends inside a message.
  {
    auto link = openLink();
    std::string wire;
    ASSERT_TRUE(link->console.send("20Bitte melden", wire));
    std::string back;
    std::vector<std::string> data;
    EXPECT_TRUE(link->pc.receive(std::string_view(wire).substr(0, wire.size() - 1), back, data));
    EXPECT_TRUE(data.empty());
    link->pc.peerClosed();
    EXPECT_EQ(link->pc.failure(), Failure::Truncated);
  }
  // A clean end is no failure, but nothing is open after it.
  {
    auto link = openLink();
    link->pc.peerClosed();
    EXPECT_FALSE(link->pc.failed());
    EXPECT_FALSE(link->pc.open());
  }
}

TEST(Channel, ALengthTheStateDoesNotAllowIsRefusedBeforeItsBody) {
  const struct {
    const char* what;
    Channel::Role role;
    std::string bytes;
    Failure expected;
  } cases[] = {
      {"an opening of 64 KiB", Channel::Role::Pc, "\xff\xff", Failure::Oversized},
      {"an opening of 33 bytes", Channel::Role::Pc, std::string("\x00\x21", 2), Failure::Oversized},
      {"an opening of 31 bytes", Channel::Role::Pc, std::string("\x00\x1f", 2), Failure::Malformed},
      {"a plain command", Channel::Role::Pc, "10", Failure::Oversized},
      {"a reply of 64 KiB", Channel::Role::Console, "\xff\xff", Failure::Oversized},
  };
  for (const auto& c : cases) {
    Channel channel = c.role == Channel::Role::Pc ? Channel::pc(pcKey(), {consoleKey().publicKey().bytes})
                                                  : Channel::console(consoleKey(), std::nullopt);
    channel.start();
    std::string back;
    std::vector<std::string> data;
    EXPECT_FALSE(channel.receive(c.bytes, back, data)) << c.what;
    EXPECT_EQ(channel.failure(), c.expected) << c.what;
    EXPECT_EQ(channel.buffered(), 0u) << c.what;
    EXPECT_TRUE(back.empty()) << c.what;
  }
  // The PC's proof must be exactly one proof long.
  HandMadeConsole student;
  Channel pc = Channel::pc(pcKey(), {consoleKey().publicKey().bytes});
  std::string back;
  std::vector<std::string> data;
  ASSERT_TRUE(pc.receive(student.hello(), back, data));
  EXPECT_FALSE(pc.receive("\xff\xff", back, data));
  EXPECT_EQ(pc.failure(), Failure::Oversized);
}

TEST(Channel, ALowOrderKeyOrASpeakingFirstPcIsRefused) {
  Channel pc = Channel::pc(pcKey(), {consoleKey().publicKey().bytes});
  std::string back;
  std::vector<std::string> data;
  EXPECT_FALSE(pc.receive(frame(std::string(32, '\0')), back, data));
  EXPECT_EQ(pc.failure(), Failure::Malformed);
  EXPECT_TRUE(back.empty());

  Channel console = Channel::console(consoleKey(), std::nullopt);
  EXPECT_FALSE(console.receive(frame(std::string(48, 'x')), back, data));
  EXPECT_EQ(console.failure(), Failure::Malformed);
}

TEST(Channel, BothEndsRekeyAtTheSameRecord) {
  // A peer that rekeys where the channel does is understood past the point;
  // one that does not is refused right at it, so the rekey does happen there.
  for (const bool rekey : {true, false}) {
    Channel pc = Channel::pc(pcKey(), {consoleKey().publicKey().bytes});
    HandMadeConsole peer;
    std::string back;
    std::vector<std::string> data;
    ASSERT_TRUE(pc.receive(peer.hello(), back, data));
    peer.takeReply(back);
    ASSERT_TRUE(pc.receive(peer.record(RecordType::Proof, peer.proofOf(consoleKey(), kConsoleProofLabel), rekey),
                           back, data));
    ASSERT_TRUE(pc.open()) << pc.failureText();
    std::size_t taken = 0;
    for (std::uint64_t i = 0; i < kRekeyInterval + 10 && !pc.failed(); ++i) {
      pc.receive(peer.record(RecordType::Data, numbered('r', i), rekey), back, data);
      if (!pc.failed()) ++taken;
    }
    if (rekey) {
      EXPECT_EQ(taken, kRekeyInterval + 10);
    } else {
      // The proof was record 0, so DATA record kRekeyInterval - 1 is the
      // first under the new key.
      EXPECT_EQ(taken, kRekeyInterval - 1);
      EXPECT_EQ(pc.failure(), Failure::Tampered);
    }
  }
  // Two real ends stay in step over several rekeys each way.
  Link link(pcKey().publicKey().bytes, {consoleKey().publicKey().bytes});
  link.connect();
  for (std::uint64_t i = 0; i < 2 * kRekeyInterval + 5; ++i) {
    link.toPc(numbered('c', i));
    link.toConsole(numbered('p', i));
  }
  EXPECT_EQ(link.atPc.size(), 2 * kRekeyInterval + 5);
  EXPECT_EQ(link.atConsole.size(), 2 * kRekeyInterval + 5);
  EXPECT_EQ(link.atPc.back(), numbered('c', 2 * kRekeyInterval + 4));
}

// Random, truncated and bit-flipped bytes in every phase: each end either
// goes on or fails cleanly, never takes anything that was not sent, and never
// holds more than one message.
TEST(Channel, FuzzedBytesFailCleanly) {
  std::mt19937 random(20240522);
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::vector<std::string> sent = {"10", std::string(5000, 'b'), "30Hallo", std::string(kMaxDataBytes, 'c')};
  for (int round = 0; round < 400; ++round) {
    Link link(pcKey().publicKey().bytes, {consoleKey().publicKey().bytes});
    // The whole conversation, each direction as one byte stream, with one
    // mutation in one of them.
    const int mutation = static_cast<int>(pick(4));
    std::string toPc = link.console.start();
    std::string toConsole, extra;
    std::vector<std::string> atPc, atConsole;
    const auto mutate = [&](std::string bytes) {
      switch (mutation) {
        case 0:  // random bytes instead
          for (auto& c : bytes) c = static_cast<char>(pick(256));
          break;
        case 1:  // cut short
          bytes.resize(pick(bytes.size()));
          break;
        case 2: {  // one bit changed
          const std::size_t bit = pick(bytes.size() * 8);
          bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
          break;
        }
        default:  // random bytes added inside
          bytes.insert(pick(bytes.size()), std::string(1 + pick(40), static_cast<char>(pick(256))));
          break;
      }
      return bytes;
    };
    const std::size_t mutateAt = pick(4);  // which flight gets it
    std::size_t flight = 0;
    const auto feed = [&](Channel& to, std::string bytes, std::string& back, std::vector<std::string>& data) {
      if (flight++ == mutateAt) bytes = mutate(std::move(bytes));
      std::string_view rest = bytes;
      while (!rest.empty() && !to.failed()) {
        const std::size_t n = 1 + pick(std::min<std::size_t>(rest.size(), 70000));
        to.receive(rest.substr(0, n), back, data);
        EXPECT_LE(to.buffered(), kFrameHeaderBytes + kMaxRecordBytes);
        rest.remove_prefix(n);
      }
    };
    feed(link.pc, toPc, toConsole, atPc);
    toPc.clear();
    feed(link.console, toConsole, toPc, atConsole);
    toConsole.clear();
    if (link.console.open()) {
      for (const auto& body : sent) link.console.send(body, toPc);
    }
    feed(link.pc, toPc, toConsole, atPc);
    if (link.pc.open()) {
      for (const auto& body : sent) link.pc.send(body, extra);
    }
    feed(link.console, toConsole + extra, toPc, atConsole);
    link.pc.peerClosed();
    link.console.peerClosed();

    // What was taken is what was sent, in order, from the start.
    for (const auto* received : {&atPc, &atConsole}) {
      ASSERT_LE(received->size(), sent.size());
      for (std::size_t i = 0; i < received->size(); ++i) EXPECT_EQ((*received)[i], sent[i]) << round;
    }
    // A mutation never goes unnoticed: the conversation does not complete.
    EXPECT_FALSE(atPc.size() == sent.size() && atConsole.size() == sent.size()) << round;
    for (const auto* end : {&link.pc, &link.console}) {
      if (end->failed()) {
        EXPECT_FALSE(end->open());
        EXPECT_FALSE(end->failureText().empty());
      }
    }
  }
}

}  // namespace
}  // namespace saalwacht::crypto
