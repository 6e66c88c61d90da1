/*
 * Tests the stream multiplexer through its public calls only. A Pair wires a console and a PC
 * multiplexer together by handing each side's next record to the other until both are idle.
 * Hand-built frames from the helpers play a broken or hostile peer and go straight into receive().
 * The cases cover a command round trip, opens from both sides at once, flow control against a
 * reader that stalls, turns between streams, resets and late frames, refusals and floods, purpose
 * checks, each protocol violation with its error text, and a fuzz run that checks the held-byte
 * and stream-count bounds after every record.
 */
#include <gtest/gtest.h>

#include <random>

#include "protocol/stream_mux.h"

namespace saalwacht::protocol {
namespace {

using Kind = StreamMux::Event::Kind;

// Frames written by hand, as a broken or hostile peer would.
std::string be32(std::uint32_t v) {
  // Most significant byte first: for 0x01020304 the shifts 24, 16, 8 and 0 give the bytes 01 02 03
  // 04, the big-endian form of a stream id or a credit amount.
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}
// Type byte then four-byte id: the five bytes every frame starts with, to which OPEN, DATA and
// CREDIT append their bodies.
std::string frame(char type, std::uint32_t id) {
  std::string s(1, type);
  s += be32(id);
  return s;
}
// OPEN adds one purpose byte. The default 1 is Command, and tests pass values outside the enum to
// provoke refusals.
std::string open(std::uint32_t id, std::uint8_t purpose = 1) { return frame('\x01', id) + static_cast<char>(purpose); }
std::string data(std::uint32_t id, std::string_view bytes) {
  // The two-byte length goes high byte then low byte. Sizes above 0xffff would lose their upper
  // bits, so callers keep bodies to at most 0xffff bytes, as the fuzz loop's 1 + pick(0xfffe)
  // does.
  return frame('\x02', id) + static_cast<char>(bytes.size() >> 8) + static_cast<char>(bytes.size() & 0xff) +
         std::string(bytes);
}
std::string finish(std::uint32_t id) { return frame('\x03', id); }
std::string reset(std::uint32_t id) { return frame('\x04', id); }
std::string credit(std::uint32_t id, std::uint32_t n) { return frame('\x05', id) + be32(n); }

// Both ends; records go across until neither has anything to send.
struct Pair {
  StreamMux console{StreamMux::Side::Console};
  StreamMux pc{StreamMux::Side::Pc};
  std::vector<StreamMux::Event> atConsole, atPc;
  std::size_t records = 0;

  // Each pass moves at most one record per direction. Replies made by receive() therefore go out
  // on the next pass. Pumping stops when a pass moves nothing or when maxRecords records have
  // crossed in total, which lets a test inspect the state after a single record.
  void pump(std::size_t maxRecords = SIZE_MAX) {
    for (bool moved = true; moved && records < maxRecords;) {
      moved = false;
      for (auto [from, to, events] : {std::tuple{&console, &pc, &atPc}, std::tuple{&pc, &console, &atConsole}}) {
        // A side that reports output must yield a non-empty record within kMaxRecordPayload, and
        // the other side must take it without failing. A failed ASSERT leaves only pump(), not the
        // test.
        if (!from->hasOutput() || records >= maxRecords) continue;
        const std::string record = from->nextRecord();
        ASSERT_FALSE(record.empty());
        ASSERT_LE(record.size(), kMaxRecordPayload);
        ASSERT_TRUE(to->receive(record, *events)) << to->error();
        ++records;
        moved = true;
      }
    }
  }
};

TEST(StreamMux, ACommandStreamOpensCarriesBothWaysAndCloses) {
  Pair p;
  const auto id = p.console.open(StreamPurpose::Command);
  ASSERT_TRUE(id);
  EXPECT_EQ(p.console.write(*id, "10"), 2u);
  p.console.finish(*id);
  p.pump();
  EXPECT_EQ(p.atPc, (std::vector<StreamMux::Event>{{Kind::Opened, *id, StreamPurpose::Command},
                                                    {Kind::Readable, *id, StreamPurpose::Command},
                                                    {Kind::Finished, *id, StreamPurpose::Command}}));
  EXPECT_EQ(p.pc.read(*id), "10");
  EXPECT_EQ(p.pc.write(*id, "ok"), 2u);
  p.pc.finish(*id);
  p.pump();
  EXPECT_EQ(p.console.read(*id), "ok");
  // Either state is accepted, because the console may already have dropped a stream that is
  // finished both ways and fully read.
  EXPECT_TRUE(p.console.peerFinished(*id) || !p.console.exists(*id));
  // This last pump carries what the console still owes after its read. Only after it do both sides
  // report no streams and no output.
  p.pump();
  // Finished both ways and read: gone on both sides.
  EXPECT_EQ(p.console.streamCount(), 0u);
  EXPECT_EQ(p.pc.streamCount(), 0u);
  EXPECT_FALSE(p.console.hasOutput());
  EXPECT_FALSE(p.pc.hasOutput());
  EXPECT_EQ(p.console.write(*id, "more"), 0u);  // a closed stream takes nothing
}

// Console ids are odd and PC ids even, so opens made on both sides before any record crosses
// cannot collide.
TEST(StreamMux, BothSidesOpenAtOnceWithoutCollidingIds) {
  Pair p;
  const auto a = p.console.open(StreamPurpose::VncThumbnail);
  const auto b = p.pc.open(StreamPurpose::TeacherScreen);
  const auto c = p.console.open(StreamPurpose::Screenshot);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*c, *b);
  p.console.write(*a, "RFB 003.008\n");
  p.pc.write(*b, "frame");
  p.pump();
  EXPECT_EQ(p.pc.purpose(*a), StreamPurpose::VncThumbnail);
  EXPECT_EQ(p.pc.purpose(*c), StreamPurpose::Screenshot);
  EXPECT_EQ(p.console.purpose(*b), StreamPurpose::TeacherScreen);
  EXPECT_EQ(p.pc.read(*a), "RFB 003.008\n");
  EXPECT_EQ(p.console.read(*b), "frame");
}

TEST(StreamMux, ASlowStreamHoldsAtMostItsWindowAndStopsOnlyItself) {
  Pair p;
  const auto shot = p.pc.open(StreamPurpose::Screenshot);
  ASSERT_TRUE(shot);
  std::string picture(1'000'000, '\0');
  // i * 31 % 251 gives a varying byte pattern, so a reordered, lost or repeated chunk would show
  // in the final comparison.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 31 % 251);
  std::size_t written = 0;
  const auto writeMore = [&] { written += p.pc.write(*shot, std::string_view(picture).substr(written)); };
  writeMore();
  // The default send buffer is kStreamWindow, so the first write takes exactly one window of the
  // 1,000,000-byte picture.
  EXPECT_EQ(written, kStreamWindow);  // the send buffer is full
  p.pump();
  // The console now holds a whole window unread and has granted nothing. This write therefore
  // refills the PC's send buffer, but the next pump cannot send any of it.
  writeMore();
  p.pump();
  // The console's application reads nothing: it holds one window, the PC
  // holds its send buffer, and no more moves.
  EXPECT_EQ(p.console.readable(*shot), kStreamWindow);
  EXPECT_LE(p.console.heldBytes(), kStreamWindow);
  EXPECT_EQ(p.pc.writable(*shot), 0u);
  EXPECT_FALSE(p.pc.hasOutput());

  // A command still goes through meanwhile, both ways.
  const auto command = p.console.open(StreamPurpose::Command);
  p.console.write(*command, "20");
  p.pump();
  EXPECT_EQ(p.pc.read(*command), "20");
  p.pc.write(*command, "ok");
  p.pump();
  EXPECT_EQ(p.console.read(*command), "ok");

  // Reading grants more, and the whole picture arrives unchanged.
  std::string received;
  // Each round reads at most 100,000 bytes, which grants that much back, then refills the PC's
  // buffer and pumps. About ten rounds suffice, so 100 is only a guard, and the check after each
  // pump shows the console never holds more than one window.
  for (int round = 0; round < 100 && received.size() < picture.size(); ++round) {
    received += p.console.read(*shot, 100'000);
    writeMore();
    // Finish comes only once the whole picture is queued, so the FINISH frame follows the last
    // written byte.
    if (written == picture.size()) p.pc.finish(*shot);
    p.pump();
    EXPECT_LE(p.console.readable(*shot), kStreamWindow);
  }
  // Picks up what the last pump delivered after the loop's final read.
  received += p.console.read(*shot);
  EXPECT_EQ(received.size(), picture.size());
  EXPECT_TRUE(received == picture);
}

TEST(StreamMux, AFreshCommandIsNotQueuedBehindALargeTransfer) {
  Pair p;
  const auto shot = p.pc.open(StreamPurpose::Screenshot);
  const auto command = p.pc.open(StreamPurpose::Command);
  p.pc.write(*shot, std::string(kStreamWindow, 'j'));
  p.pc.write(*command, "55");
  // The very first record carries the command's answer beside the picture.
  p.pump(1);
  EXPECT_EQ(p.console.read(*command), "55");
  EXPECT_GT(p.console.readable(*shot), 0u);
}

TEST(StreamMux, ResetEndsAStreamAndLateFramesAreDropped) {
  Pair p;
  const auto id = p.console.open(StreamPurpose::VncViewer);
  p.console.write(*id, "hello");
  p.pump();
  // The PC writes more while the console abandons the stream.
  p.pc.write(*id, "late");
  p.console.reset(*id);
  EXPECT_FALSE(p.console.exists(*id));
  // This record from the PC, carrying "late", is taken by hand before the console's RESET reaches
  // the PC. It therefore arrives for an id the console has already dropped, and it must be
  // accepted without raising an event.
  const std::string late = p.pc.nextRecord();
  EXPECT_TRUE(p.console.receive(late, p.atConsole)) << p.console.error();
  p.pump();
  EXPECT_FALSE(p.pc.exists(*id));
  // The PC reports the console's reset with the stream's original purpose.
  EXPECT_EQ(p.atPc.back(), (StreamMux::Event{Kind::Reset, *id, StreamPurpose::VncViewer}));
  EXPECT_TRUE(p.atConsole.empty());
  // A stream that never went out leaves without a word.
  const auto unsent = p.console.open(StreamPurpose::Command);
  // Opened and reset before any record went out, this stream needs neither an OPEN nor a RESET on
  // the wire.
  p.console.reset(*unsent);
  EXPECT_FALSE(p.console.hasOutput());
}

TEST(StreamMux, TooManyOrUnknownStreamsAreRefusedAndAFloodEndsTheChannel) {
  StreamMux pc(StreamMux::Side::Pc, 4);
  std::vector<StreamMux::Event> events;
  std::string opens;
  // Ids 1, 3, 5 and 7 fill the four slots. Ids 9 and 11 exceed maxStreams and 13 carries purpose
  // 99, so three streams are refused and only four Opened events arise.
  for (std::uint32_t id = 1; id <= 11; id += 2) opens += open(id);  // six streams, four allowed
  opens += open(13, 99);                                             // a purpose we do not know
  ASSERT_TRUE(pc.receive(opens, events)) << pc.error();
  EXPECT_EQ(pc.streamCount(), 4u);
  EXPECT_EQ(events.size(), 4u);
  // Refusals go back as RESET of the streams 9, 11 and 13.
  EXPECT_EQ(pc.nextRecord(), reset(9) + reset(11) + reset(13));
  // A peer that keeps opening without taking our refusals is cut off.
  std::string flood;
  // Nine more opens (ids 15 to 31) arrive while the three refusals are still queued. That is 12
  // pending refusals, past the 2 * maxStreams = 8 the header allows, so receive() fails.
  for (std::uint32_t id = 15; id < 15 + 2 * 9; id += 2) flood += open(id);
  EXPECT_FALSE(pc.receive(flood, events));
  EXPECT_NE(pc.error().find("faster"), std::string::npos);
}

TEST(StreamMux, EveryPurposeIsTakenAndOnlyThose) {
  const struct {
    std::uint8_t purpose;
    bool taken;
  } cases[] = {{0, false},
               {std::uint8_t(StreamPurpose::Command), true},
               {std::uint8_t(StreamPurpose::BlankState), true},
               {std::uint8_t(StreamPurpose::TeacherStream), true},
               {std::uint8_t(StreamPurpose::TeacherStream) + 1, false}};
  // Purpose 0 and the value one past TeacherStream must be refused with a RESET and no event. The
  // first, a middle and the last known purpose must each give one Opened event and nothing to
  // send.
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.purpose));
    StreamMux pc(StreamMux::Side::Pc);
    std::vector<StreamMux::Event> events;
    ASSERT_TRUE(pc.receive(open(1, c.purpose), events)) << pc.error();
    EXPECT_EQ(events.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(pc.nextRecord(), c.taken ? "" : reset(1));
  }
}

TEST(StreamMux, FramesThatBreakTheProtocolEndIt) {
  const struct {
    const char* what;
    std::string prelude;  // taken fine
    std::string record;   // breaks it
    const char* reason;
  } cases[] = {
      {"an empty record", "", "", "empty"},
      {"a frame cut short", "", std::string("\x02\x00\x00", 3), "cut short"},
      {"a data frame longer than its record", open(1), data(1, "abc").substr(0, 9), "cut short"},
      {"an unknown frame type", "", frame('\x09', 1), "unknown type"},
      {"stream 0", "", open(0), "stream 0"},
      {"data on a stream never opened", "", data(5, "x"), "never opened"},
      {"a PC id opened by the console", "", open(2), "out of turn"},
      {"ids going back", open(5), open(3), "out of turn"},
      {"an id opened twice", open(1), open(1), "out of turn"},
      {"an empty data frame", open(1), data(1, ""), "empty data"},
      {"data after finishing", open(1) + finish(1), data(1, "x"), "after the end"},
      {"finishing twice", open(1) + finish(1), finish(1), "twice"},
      {"a credit of nothing", open(1), credit(1, 0), "credit"},
      {"a credit beyond reason", open(1), credit(1, 0xffffffffu), "credit"},
      {"more data than granted", open(1), data(1, std::string(0xffff, 'a')), "than granted"},
  };
  // Each case uses a fresh PC multiplexer: the prelude must be taken, then the record must fail
  // with the named reason. In the cut data frame, data(1, "abc") is 10 bytes, so cutting it to 9
  // leaves a length of 3 over only 2 body bytes.
  for (const auto& c : cases) {
    StreamMux pc(StreamMux::Side::Pc);
    std::vector<StreamMux::Event> events;
    if (!c.prelude.empty()) {
      ASSERT_TRUE(pc.receive(c.prelude, events)) << c.what << ": " << pc.error();
    }
    bool ok = pc.receive(c.record, events);
    // The window is more than one frame: fill it first.
    for (int i = 0; ok && i < 8 && std::string_view(c.what) == "more data than granted"; ++i) {
      ok = pc.receive(c.record, events);
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_TRUE(pc.failed()) << c.what;
    EXPECT_NE(pc.error().find(c.reason), std::string::npos) << c.what << ": " << pc.error();
    // Once failed, the multiplexer rejects even a well-formed OPEN.
    EXPECT_FALSE(pc.receive(open(101), events)) << c.what;  // nothing more after that
    // Even a failure part way through a record leaves at most one window held.
    EXPECT_LE(pc.heldBytes(), kStreamWindow) << c.what;
  }
}

// The records of a real conversation with one of them changed (bits
// flipped, cut, random bytes, bytes inserted), and records of random frames:
// the multiplexer takes them or fails, and never holds more than its bound.
TEST(StreamMux, FuzzedRecordsNeverExceedTheBound) {
  // The fixed seed 7 makes every run see the same records.
  std::mt19937 random(7);
  // pick(n) is uniform over 0..n-1, and gives 0 for n = 0, so an empty record can still be mutated
  // without an empty range.
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // 16 streams times 262,144 bytes gives 4,194,304 bytes, the most received data a peer can make
  // this side hold.
  const std::size_t bound = kDefaultMaxStreams * kStreamWindow;

  // What a console sends in a busy moment: commands, a viewer, screenshots.
  std::vector<std::string> conversation;
  {
    StreamMux console(StreamMux::Side::Console);
    for (int i = 0; i < 6; ++i) {
      // Six streams cycle through purposes 1 to 5 with bodies of 1, 40,001 or 80,001 bytes, and
      // even-numbered streams are finished. The stream with i = 4 is reset before its records are
      // drained, so it never goes out. Records range from 65 to 20,064 bytes, above the minimum of
      // 64.
      const auto id = console.open(static_cast<StreamPurpose>(1 + i % 5));
      console.write(*id, std::string(1 + 40000 * (i % 3), static_cast<char>('a' + i)));
      if (i % 2 == 0) console.finish(*id);
      if (i == 4) console.reset(*id);
      while (console.hasOutput()) conversation.push_back(console.nextRecord(1 + pick(20000) + 64));
    }
  }
  ASSERT_GT(conversation.size(), 8u);
  for (int round = 0; round < 600; ++round) {
    StreamMux pc(StreamMux::Side::Pc);
    std::vector<StreamMux::Event> events;
    // One record per round is changed, and every record before it must still be taken.
    const std::size_t target = pick(conversation.size());
    for (std::size_t r = 0; r < conversation.size() && !pc.failed(); ++r) {
      std::string record = conversation[r];
      if (r == target) {
        // The four changes are a flipped bit, a cut (possibly to empty), every byte replaced at
        // random, and 1 to 12 copies of one random byte inserted.
        switch (pick(4)) {
          case 0: {
            const std::size_t bit = pick(record.size() * 8);
            record[bit / 8] = static_cast<char>(record[bit / 8] ^ (1 << (bit % 8)));
            break;
          }
          case 1: record.resize(pick(record.size())); break;
          case 2: for (auto& c : record) c = static_cast<char>(pick(256)); break;
          default: record.insert(pick(record.size()), std::string(1 + pick(12), static_cast<char>(pick(256))));
        }
      }
      const bool taken = pc.receive(record, events);
      // Everything before the changed record is a good conversation.
      if (r < target) {
        EXPECT_TRUE(taken) << round << " " << r << ": " << pc.error();
      }
      EXPECT_LE(pc.heldBytes(), bound);
      EXPECT_LE(pc.streamCount(), kDefaultMaxStreams);
      // It reads what it was sent, which grants credit back.
      for (const auto& e : events) pc.read(e.id);
      events.clear();
      // Draining the output every time keeps queued refusals from reaching the flood limit.
      if (pc.hasOutput()) {
        EXPECT_LE(pc.nextRecord().size(), kMaxRecordPayload);
      }
    }
    // Random frames on top, half of them plausible.
    for (int r = 0; r < 20 && !pc.failed(); ++r) {
      std::string record;
      for (std::size_t f = 0, frames = 1 + pick(6); f < frames; ++f) {
        // Odd ids 1 to 23 are ids a console may open. Purposes 0 to 6 include the invalid 0, and
        // DATA bodies run from 1 to 65,535 bytes.
        const std::uint32_t id = static_cast<std::uint32_t>(1 + 2 * pick(12));
        switch (pick(6)) {
          case 0: record += open(id, static_cast<std::uint8_t>(pick(7))); break;
          case 1: record += data(id, std::string(1 + pick(0xfffe), 'd')); break;
          case 2: record += finish(id); break;
          case 3: record += reset(id); break;
          case 4: record += credit(id, static_cast<std::uint32_t>(pick(1u << 20))); break;
          default: record += std::string(pick(9), static_cast<char>(pick(256)));
        }
      }
      // Cutting a record to the limit may sever its last frame, which must be rejected without
      // breaking the bound.
      if (record.size() > kMaxRecordPayload) record.resize(kMaxRecordPayload);
      // The result is ignored here: only the bound matters for random frames.
      pc.receive(record, events);
      EXPECT_LE(pc.heldBytes(), bound);
    }
  }
}

}  // namespace
}  // namespace saalwacht::protocol
