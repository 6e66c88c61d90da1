/*
 * Checks the teacher-stream framing and fan-out. The framing tests encode units with appendUnit
 * and feed the bytes to a UnitReader, either in chunks, cut short or with a corrupted header, then
 * check what comes back and whether the reader fails for good. The fan-out tests push scripted key
 * and delta units to a fast and a slow receiver and compare which push indexes each one takes.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "protocol/teacher_stream.h"

namespace saalwacht::protocol::teacher_stream {
namespace {

// Byte i is seed + 31·i modulo 256, so seed 2 gives 2, 33, 64 and so on, and distinct seeds keep
// units of equal length apart.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

std::vector<std::uint8_t> wire(const std::vector<Unit>& units) {
  std::vector<std::uint8_t> out;
  for (const Unit& u : units) appendUnit(out, u);
  return out;
}

TEST(TeacherStreamFraming, UnitsComeBackWholeWhateverTheChunking) {
  // The edge cases are a one-byte body, a time of UINT64_MAX, a time whose eight bytes all differ,
  // and a body of exactly kMaxUnitBytes.
  const std::vector<Unit> units = {
      makeUnit(true, 0, pattern(1, 1)),
      makeUnit(false, 40'000, pattern(1000, 2)),
      makeUnit(false, UINT64_MAX, pattern(17, 3)),
      makeUnit(true, 0x0102030405060708ull, pattern(kMaxUnitBytes, 4)),
  };
  const std::vector<std::uint8_t> bytes = wire(units);
  // Chunks of 1 and 7 bytes split headers and bodies at many offsets, kHeaderBytes and
  // kHeaderBytes + 1 end at or just past the first header, and bytes.size() feeds everything at
  // once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, kHeaderBytes, kHeaderBytes + 1, bytes.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    UnitReader reader;
    std::vector<Unit> out;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      // The last chunk is clipped to what remains, and units are drained after every feed, so a
      // unit split across chunks must wait inside the reader for its remaining bytes.
      ASSERT_TRUE(reader.feed(std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at)))) << reader.error();
      while (auto u = reader.next()) out.push_back(*u);
    }
    EXPECT_FALSE(reader.midUnit());
    ASSERT_EQ(out.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(out[i].key, units[i].key) << i;
      EXPECT_EQ(out[i].timeUs, units[i].timeUs) << i;
      EXPECT_EQ(*out[i].bytes, *units[i].bytes) << i;
    }
  }
}

TEST(TeacherStreamFraming, AHalfReadUnitIsKnown) {
  const std::vector<std::uint8_t> bytes = wire({makeUnit(false, 5, pattern(10, 0))});
  // The cuts fall inside the header, right after the whole header, and one byte short of the end,
  // and each must leave a unit pending with none to take.
  for (std::size_t cut : {std::size_t{1}, kHeaderBytes, bytes.size() - 1}) {
    UnitReader reader;
    ASSERT_TRUE(reader.feed(std::span(bytes).first(cut)));
    EXPECT_TRUE(reader.midUnit()) << cut;
    EXPECT_FALSE(reader.next()) << cut;
  }
}

TEST(TeacherStreamFraming, ABadHeaderBreaksTheStream) {
  const auto good = encodeHeader(true, 7, 3);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  // These are header offsets as this test uses them: 0 and 1 the magic, 2 the version, 3 the
  // flags, 12 to 15 the body length. Each case changes one field of a valid header for a
  // three-byte body.
  const Case cases[] = {
      {"magic", 0, 'X'},
      {"magic second byte", 1, 'w'},
      {"version", 2, 2},
      {"unknown flag", 3, 0x03},
      {"length zero", 15, 0},  // with bytes 12..14 zero below
      {"length above the bound", 12, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = good;
    h[c.at] = c.value;
    if (c.at == 15) h[12] = h[13] = h[14] = 0;
    // The bytes 01 00 00 01 read as 16,777,217 in either byte order.
    if (c.at == 12) h[13] = 0x00, h[14] = 0x00, h[15] = 0x01;  // 16 MiB + 1
    std::vector<std::uint8_t> bytes(h.begin(), h.end());
    bytes.insert(bytes.end(), {1, 2, 3});
    UnitReader reader;
    EXPECT_FALSE(reader.feed(bytes));
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.error().empty());
    EXPECT_FALSE(reader.next());
    // Failure is sticky: a well-formed unit fed afterwards is refused and yields nothing.
    const std::vector<std::uint8_t> more = wire({makeUnit(true, 1, pattern(3, 0))});
    EXPECT_FALSE(reader.feed(more));
    EXPECT_FALSE(reader.next());
  }
}

TEST(TeacherStreamFraming, HeaderRefusesSizesOutOfBounds) {
  for (std::size_t length : {std::size_t{0}, std::size_t{kMaxUnitBytes} + 1}) {
    EXPECT_THROW(encodeHeader(false, 0, length), std::length_error) << length;
  }
  EXPECT_NO_THROW(encodeHeader(false, 0, kMaxUnitBytes));
}

// The fan-out driven by a script: K/D push a small key/delta unit (10 bytes),
// k/d a large one (100 bytes), t lets the slow receiver take all it has
// queued. A fast receiver takes after every push.
struct FanOutCase {
  const char* what;
  // The limits read as {bytes, units} going by the cases: {1000, 3} trips the unit bound and {25,
  // 50} the byte bound.
  FanOut::Limits limits;
  const char* script;
  std::vector<int> slowGets;  // indexes of the pushed units
};

TEST(TeacherStreamFanOut, SlowReceiversLoseUpToTheNextKeyFrameAndNeverTheOthers) {
  // In "KDDDDKDt" the slow queue outgrows 3 units, so its backlog and the following deltas are
  // dropped up to key frame 5. It takes 5 and 6, with 2 delivered and 5 dropped. In "kDt" the
  // 100-byte key frame fits only because the queue is empty, and the delta behind it drops both.
  const FanOutCase cases[] = {
      {"within the bound nothing is lost", {1000, 3}, "KDDtDDt", {0, 1, 2, 3, 4}},
      {"taking in time never drops", {1000, 2}, "KDtDDtDDt", {0, 1, 2, 3, 4, 5}},
      {"a new receiver starts at a key frame", {1000, 3}, "DDKDt", {2, 3}},
      {"over the unit bound: backlog and deltas dropped", {1000, 3}, "KDDDDKDt", {5, 6}},
      {"over the byte bound likewise", {25, 50}, "KDdDKt", {4}},
      {"still behind at the key frame: dropped again", {1000, 2}, "KDDKDDKt", {6}},
      {"a large key frame enters an empty queue", {25, 50}, "ktDt", {0, 1}},
      {"a large key frame then a delta over the bound", {25, 50}, "kDt", {}},
  };
  for (const FanOutCase& c : cases) {
    SCOPED_TRACE(c.what);
    FanOut fan(c.limits);
    const auto fast = fan.addReceiver();
    const auto slow = fan.addReceiver();
    std::vector<Unit> pushed;
    std::vector<int> fastGets, slowGets;
    // Units are matched by buffer identity, not by content, so this also checks that the fan-out
    // hands out the pushed buffer itself.
    auto indexOf = [&](const Unit& u) {
      for (std::size_t i = 0; i < pushed.size(); ++i)
        if (pushed[i].bytes == u.bytes) return static_cast<int>(i);
      ADD_FAILURE() << "a unit that was never pushed";
      return -1;
    };
    for (const char* p = c.script; *p; ++p) {
      if (*p == 't') {
        while (auto u = fan.take(slow)) slowGets.push_back(indexOf(*u));
        continue;
      }
      const bool key = *p == 'K' || *p == 'k';
      const std::size_t size = (*p == 'k' || *p == 'd') ? 100 : 10;
      pushed.push_back(makeUnit(key, pushed.size() * 40'000, pattern(size, static_cast<std::uint8_t>(pushed.size()))));
      fan.push(pushed.back());
      while (auto u = fan.take(fast)) fastGets.push_back(indexOf(*u));
    }
    EXPECT_EQ(slowGets, c.slowGets);
    // The fast one has everything from the first key frame on.
    std::vector<int> all;
    // The fast receiver is expected to get every index from the first key frame on, because a
    // receiver starts at a key frame.
    for (std::size_t i = 0; i < pushed.size(); ++i)
      if (!all.empty() || pushed[i].key) all.push_back(static_cast<int>(i));
    EXPECT_EQ(fastGets, all);
    const auto s = fan.stats(slow);
    EXPECT_EQ(s.deliveredUnits, c.slowGets.size());
    // Each unit pushed is counted exactly once for the slow receiver: as delivered, as dropped, or
    // as still queued.
    EXPECT_EQ(s.deliveredUnits + s.droppedUnits + s.queuedUnits, pushed.size());
  }
}

TEST(TeacherStreamFanOut, EveryReceiverGetsTheSameBuffer) {
  FanOut fan;
  std::vector<FanOut::ReceiverId> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(fan.addReceiver());
  const Unit key = makeUnit(true, 0, pattern(1000, 9));
  fan.push(key);
  for (auto id : ids) {
    auto u = fan.take(id);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->bytes.get(), key.bytes.get());
  }
  // The queues hold references, not copies: the pusher's, and none left queued.
  EXPECT_EQ(key.bytes.use_count(), 1);
}

TEST(TeacherStreamFanOut, ARemovedReceiverGetsNothing) {
  FanOut fan;
  const auto a = fan.addReceiver();
  const auto b = fan.addReceiver();
  fan.removeReceiver(a);
  fan.push(makeUnit(true, 0, pattern(10, 0)));
  EXPECT_FALSE(fan.take(a));
  EXPECT_EQ(fan.stats(a).queuedUnits, 0u);
  EXPECT_TRUE(fan.take(b));
  EXPECT_EQ(fan.receivers(), 1u);
}

}  // namespace
}  // namespace saalwacht::protocol::teacher_stream
