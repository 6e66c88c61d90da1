/*
 * Implements the teacher-screen framing and its fan-out. makeUnit wraps bytes in a shared,
 * unchanging buffer, and encodeHeader with appendUnit puts the 16-byte header in front of them.
 * UnitReader rebuilds units from arbitrary chunks by filling a header and then a body. FanOut
 * copies each pushed unit into per-receiver queues and drops backlog and non-key units so that
 * each receiver stays within its limits.
 */
#include "protocol/teacher_stream.h"

#include <algorithm>
#include <stdexcept>

namespace saalwacht::protocol::teacher_stream {

namespace {

constexpr std::uint8_t kMagic0 = 'S';
constexpr std::uint8_t kMagic1 = 'W';
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kKeyFlag = 0x01;

}  // namespace

Unit makeUnit(bool key, std::uint64_t timeUs, std::vector<std::uint8_t> bytes) {
  return Unit{key, timeUs, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
}

std::array<std::uint8_t, kHeaderBytes> encodeHeader(bool key, std::uint64_t timeUs, std::size_t length) {
  if (length == 0 || length > kMaxUnitBytes) throw std::length_error("access unit size out of bounds");
  std::array<std::uint8_t, kHeaderBytes> h{};
  h[0] = kMagic0;
  h[1] = kMagic1;
  h[2] = kVersion;
  h[3] = key ? kKeyFlag : 0;
  // Big endian: i = 0 takes bits 56 to 63, so a time of 0x0102 gives h[4..11] = 00 00 00 00 00 00
  // 01 02.
  for (int i = 0; i < 8; ++i) h[4 + i] = static_cast<std::uint8_t>(timeUs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return h;
}

void appendUnit(std::vector<std::uint8_t>& out, const Unit& unit) {
  const auto h = encodeHeader(unit.key, unit.timeUs, unit.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), unit.bytes->begin(), unit.bytes->end());
}

// Checks magic, version, flags and then length, each with its own error text. On success it
// switches the reader to body mode by creating body_, and it clears filled_ so the next header
// starts at byte 0.
bool UnitReader::takeHeader() {
  if (header_[0] != kMagic0 || header_[1] != kMagic1) {
    error_ = "not a teacher-screen unit";
    return false;
  }
  if (header_[2] != kVersion) {
    error_ = "unknown teacher-screen version " + std::to_string(header_[2]);
    return false;
  }
  // Any set bit other than the key flag is refused, for example flags 0x03.
  if (header_[3] & ~kKeyFlag) {
    error_ = "unknown unit flags";
    return false;
  }
  std::uint64_t time = 0;
  for (int i = 0; i < 8; ++i) time = (time << 8) | header_[4 + i];
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | header_[12 + i];
  if (length == 0 || length > kMaxUnitBytes) {
    error_ = "unit length " + std::to_string(length) + " out of bounds";
    return false;
  }
  key_ = header_[3] & kKeyFlag;
  timeUs_ = time;
  bodyWanted_ = length;
  body_ = std::make_unique<std::vector<std::uint8_t>>();
  // Grown as bytes arrive, so a header alone cannot make us reserve 4 MiB.
  body_->reserve(std::min<std::size_t>(length, 64 * 1024));
  filled_ = 0;
  return true;
}

// body_ being null means header mode, otherwise body mode. One call can complete several units or
// stop partway through either part. After a header fails, later calls return false at once because
// error_ stays set.
bool UnitReader::feed(std::span<const std::uint8_t> bytes) {
  while (!failed() && !bytes.empty()) {
    if (!body_) {
      const std::size_t n = std::min(bytes.size(), kHeaderBytes - filled_);
      std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += n;
      bytes = bytes.subspan(n);
      if (filled_ == kHeaderBytes && !takeHeader()) return false;
      continue;
    }
    // Takes bytes only up to the end of the current unit. The rest of the chunk loops back to
    // start the next header.
    const std::size_t n = std::min(bytes.size(), bodyWanted_ - body_->size());
    body_->insert(body_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (body_->size() == bodyWanted_) {
      // The finished vector moves into the shared const buffer, so receivers share it without
      // copying.
      ready_.push_back(Unit{key_, timeUs_, std::shared_ptr<const std::vector<std::uint8_t>>(std::move(body_))});
      body_.reset();
    }
  }
  return !failed();
}

std::optional<Unit> UnitReader::next() {
  if (ready_.empty()) return std::nullopt;
  Unit u = std::move(ready_.front());
  ready_.pop_front();
  return u;
}

FanOut::ReceiverId FanOut::addReceiver() {
  const ReceiverId id = nextId_++;
  receivers_.emplace(id, Receiver{});
  return id;
}

void FanOut::removeReceiver(ReceiverId id) { receivers_.erase(id); }

void FanOut::push(const Unit& unit) {
  for (auto& [id, r] : receivers_) {
    Stats& s = r.stats;
    if (s.waitingForKey && !unit.key) {
      ++s.droppedUnits;
      continue;
    }
    // The !queue.empty() test lets an empty queue always take the unit, so even a key frame above
    // maxBytes gets in. With maxUnits 50 and 50 queued, a non-key unit counts 51 as dropped.
    const bool over = !r.queue.empty() &&
                      (s.queuedUnits + 1 > limits_.maxUnits || s.queuedBytes + unit.size() > limits_.maxBytes);
    if (over) {
      // What is queued is already late; a receiver this far behind is better
      // served by the next key frame than by the backlog.
      s.droppedUnits += r.queue.size();
      r.queue.clear();
      s.queuedUnits = 0;
      s.queuedBytes = 0;
      s.waitingForKey = true;
      if (!unit.key) {
        ++s.droppedUnits;
        continue;
      }
    }
    // Reached only with a key frame or a receiver that is not waiting, so delivery starts or
    // resumes here.
    s.waitingForKey = false;
    r.queue.push_back(unit);
    ++s.queuedUnits;
    s.queuedBytes += unit.size();
  }
}

std::optional<Unit> FanOut::take(ReceiverId id) {
  auto it = receivers_.find(id);
  if (it == receivers_.end() || it->second.queue.empty()) return std::nullopt;
  Receiver& r = it->second;
  Unit u = std::move(r.queue.front());
  r.queue.pop_front();
  --r.stats.queuedUnits;
  r.stats.queuedBytes -= u.size();
  ++r.stats.deliveredUnits;
  return u;
}

FanOut::Stats FanOut::stats(ReceiverId id) const {
  auto it = receivers_.find(id);
  // Unknown ids get waitingForKey false, unlike a new receiver's stats, which start true.
  return it == receivers_.end() ? Stats{0, 0, 0, 0, false} : it->second.stats;
}

}  // namespace saalwacht::protocol::teacher_stream
