#pragma once
// The teacher's screen as one H.264 stream for the whole class: encoded once
// on the teacher's PC, the same access units go to every PC. Pure code, no
// codec and no sockets: framing of access units on a byte stream, and the
// fan-out of one encoded stream to many receivers.
//
// A unit on the wire is a 16-byte header and the access unit's bytes:
//   magic   2  'S' 'W'
//   version 1  1
//   flags   1  bit 0: key frame (decodable on its own, SPS/PPS in it);
//              every other bit must be 0
//   time    8  presentation time in microseconds (big endian)
//   length  4  bytes of the access unit that follow (big endian),
//              1 to kMaxUnitBytes
// Anything else in a header is an error: the stream cannot be resynchronised
// and must be closed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace saalwacht::protocol::teacher_stream {

inline constexpr std::size_t kHeaderBytes = 16;
// A 1080p key frame of busy content stays well below this.
inline constexpr std::uint32_t kMaxUnitBytes = 4u * 1024 * 1024;

// One encoded access unit. The bytes are shared between all receivers and
// never change once made.
struct Unit {
  bool key = false;
  std::uint64_t timeUs = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;

  std::size_t size() const { return bytes ? bytes->size() : 0; }
};

Unit makeUnit(bool key, std::uint64_t timeUs, std::vector<std::uint8_t> bytes);

// The header for a unit of `length` bytes. Throws std::length_error when
// length is 0 or above kMaxUnitBytes.
std::array<std::uint8_t, kHeaderBytes> encodeHeader(bool key, std::uint64_t timeUs, std::size_t length);
// Header and bytes appended to `out`.
void appendUnit(std::vector<std::uint8_t>& out, const Unit& unit);

// Incremental reader: bytes in as they arrive, whole units out. Holds at most
// one header and one unit's bytes. Not thread-safe.
class UnitReader {
 public:
  // Takes the bytes; false once the stream is broken (see error()), and the
  // reader then takes nothing more.
  bool feed(std::span<const std::uint8_t> bytes);
  // The next complete unit, in order.
  std::optional<Unit> next();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // True when a unit is half read: an end of stream here cuts it off.
  bool midUnit() const { return filled_ > 0 || body_ != nullptr; }

 private:
  bool takeHeader();

  std::array<std::uint8_t, kHeaderBytes> header_{};
  std::size_t filled_ = 0;
  bool key_ = false;
  std::uint64_t timeUs_ = 0;
  std::unique_ptr<std::vector<std::uint8_t>> body_;
  std::size_t bodyWanted_ = 0;
  std::deque<Unit> ready_;
  std::string error_;
};

// One encoded stream to many receivers. Each receiver has its own queue of
// shared units; a receiver that falls behind its bound loses what is queued
// (it is late anyway) and the frames up to the next key frame, so it never
// holds up the others and always restarts on a decodable picture. A new
// receiver starts at the next key frame. A key frame is always taken into an
// empty queue, even above the byte bound. Not thread-safe: the caller
// serialises push() against the receivers' take().
class FanOut {
 public:
  using ReceiverId = std::uint32_t;
  struct Limits {
    std::size_t maxBytes = 8u * 1024 * 1024;
    std::size_t maxUnits = 50;  // 2 s at 25 fps
  };
  struct Stats {
    std::size_t queuedUnits = 0;
    std::size_t queuedBytes = 0;
    std::uint64_t deliveredUnits = 0;
    std::uint64_t droppedUnits = 0;  // never queued or thrown away
    bool waitingForKey = true;
  };

  FanOut() = default;
  explicit FanOut(Limits limits) : limits_(limits) {}

  ReceiverId addReceiver();
  void removeReceiver(ReceiverId id);
  std::size_t receivers() const { return receivers_.size(); }

  // Offers the unit to every receiver.
  void push(const Unit& unit);
  // The receiver's oldest queued unit, if any.
  std::optional<Unit> take(ReceiverId id);
  // Zeroed stats for an unknown receiver.
  Stats stats(ReceiverId id) const;

 private:
  struct Receiver {
    std::deque<Unit> queue;
    Stats stats;
  };

  Limits limits_;
  ReceiverId nextId_ = 1;
  std::map<ReceiverId, Receiver> receivers_;
};

}  // namespace saalwacht::protocol::teacher_stream
