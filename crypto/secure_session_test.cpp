/*
 * Runs a console session and a PC session against each other over an in-memory wire. Checks that a
 * command and a large screenshot make the round trip. Checks that an untrusted console is refused
 * before its command reaches the PC. Checks that a proven peer sending a bad stream record is cut
 * off.
 */
#include <gtest/gtest.h>

#include "crypto/secure_session.h"

namespace saalwacht::crypto {
namespace {

using protocol::StreamPurpose;
using Kind = SecureSession::Event::Kind;

// Made once on first use and shared by every Wire; the console pins the public key from pcKey().
const PrivateKey& consoleKey() {
  static const PrivateKey key = PrivateKey::generate("lehrer");
  return key;
}
const PrivateKey& pcKey() {
  static const PrivateKey key = PrivateKey::generate("pc-07");
  return key;
}

// Two sessions joined by a pretend socket that hands over at most 1500
// bytes per read, as a network does.
struct Wire {
  SecureSession console;
  SecureSession pc;
  std::vector<SecureSession::Event> atConsole, atPc;
  bool consoleOk = true, pcOk = true;

  Wire(std::vector<PublicKeyBytes> trusted)
      : console(SecureSession::console(consoleKey(), pcKey().publicKey().bytes)),
        pc(SecureSession::pc(pcKey(), std::move(trusted))) {
    // The console speaks first; the PC's reply waits for pump().
    deliver(console.start(), pc, atPc, pcOk);
  }
  void pump() {
    // Loops while a side that is still ok has output; a side whose receive returned false no
    // longer keeps the loop going and, through deliver, gets no more bytes.
    while ((consoleOk && console.hasOutput()) || (pcOk && pc.hasOutput())) {
      deliver(console.takeOutput(64 * 1024), pc, atPc, pcOk);
      deliver(pc.takeOutput(64 * 1024), console, atConsole, consoleOk);
    }
  }
  static void deliver(const std::string& bytes, SecureSession& to, std::vector<SecureSession::Event>& events, bool& ok) {
    // Cuts the bytes into 1500-byte reads, so a full 64 KiB take arrives as 44 reads, the last of
    // 1036 bytes; delivery stops at the first false.
    for (std::size_t at = 0; at < bytes.size() && ok; at += 1500) {
      ok = to.receive(std::string_view(bytes).substr(at, 1500), events);
    }
  }
};

TEST(SecureSession, ACommandAndAScreenshotGoThroughTheProvenChannel) {
  Wire wire({consoleKey().publicKey().bytes});
  // The command is queued before the handshake is done and goes out with the
  // console's proof.
  auto& console = wire.console.streams();
  const auto command = console.open(StreamPurpose::Command);
  console.write(*command, "10");
  console.finish(*command);
  wire.pump();
  ASSERT_TRUE(wire.console.open()) << wire.console.failureText();
  ASSERT_TRUE(wire.pc.open()) << wire.pc.failureText();
  ASSERT_GE(wire.atPc.size(), 2u);
  EXPECT_EQ(wire.atPc.front(), (SecureSession::Event{Kind::Opened, *command, StreamPurpose::Command}));
  auto& pc = wire.pc.streams();
  EXPECT_EQ(pc.read(*command), "10");
  pc.write(*command, "ok");
  pc.finish(*command);

  const auto shot = console.open(StreamPurpose::Screenshot);
  console.write(*shot, "40");
  wire.pump();
  EXPECT_EQ(console.read(*command), "ok");
  EXPECT_EQ(pc.read(*shot), "40");
  // A 1080p screenshot's JPEG, written as the service would: as far as the
  // stream takes it, again when there is room.
  std::string jpeg(300 * 1024, '\0');
  // A repeating byte pattern, so a chunk that is misordered or dropped shows up in the comparison.
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 131 % 256);
  std::size_t written = 0;
  std::string received;
  // write takes only what the stream has room for and returns that count, so the rest is offered
  // again after the next pump; 50 rounds bound the loop.
  for (int round = 0; round < 50 && received.size() < jpeg.size(); ++round) {
    written += pc.write(*shot, std::string_view(jpeg).substr(written));
    if (written == jpeg.size()) pc.finish(*shot);
    wire.pump();
    received += console.read(*shot);
  }
  EXPECT_TRUE(received == jpeg);
  EXPECT_TRUE(console.peerFinished(*shot));
  EXPECT_TRUE(wire.consoleOk && wire.pcOk);
}

TEST(SecureSession, ARefusedConsoleIsToldAndItsCommandIsNotTaken) {
  // The PC trusts no console, so it rejects the console's proof; its refusal still reaches the
  // console in the same pump round, since pc.takeOutput follows the failing delivery.
  Wire wire({});
  const auto command = wire.console.streams().open(StreamPurpose::Command);
  wire.console.streams().write(*command, "10");
  wire.pump();
  EXPECT_FALSE(wire.pcOk);
  EXPECT_EQ(wire.pc.failure(), Channel::Failure::UntrustedConsole);
  EXPECT_TRUE(wire.atPc.empty());
  EXPECT_EQ(wire.console.failure(), Channel::Failure::Refused);
}

TEST(SecureSession, AProvenPeerThatBreaksTheStreamsIsCutOff) {
  Wire wire({consoleKey().publicKey().bytes});
  wire.pump();
  ASSERT_TRUE(wire.pc.open());
  // DATA for a stream that was never opened, inside a good record.
  std::string record("\x02\x00\x00\x00\x07\x00\x01x", 8);
  std::string bytes;
  // Sent through the console's own channel, so the record passes the proof and only the stream
  // layer can reject it.
  ASSERT_TRUE(wire.console.channel().send(record, bytes));
  std::vector<SecureSession::Event> events;
  EXPECT_FALSE(wire.pc.receive(bytes, events));
  EXPECT_TRUE(wire.pc.failed());
  EXPECT_EQ(wire.pc.failure(), Channel::Failure::Malformed);
  EXPECT_NE(wire.pc.failureText().find("never opened"), std::string::npos);
  EXPECT_TRUE(events.empty());
  // Nothing is owed and the session is no longer open, so no output is left.
  EXPECT_EQ(wire.pc.takeOutput(), "");
}

}  // namespace
}  // namespace saalwacht::crypto
