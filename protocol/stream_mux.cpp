/*
 * Multiplexes many byte streams over one sequence of records. Each frame starts with a type byte
 * and a big-endian 32-bit stream id. Local calls (open, write, finish, reset, read) only change
 * per-stream buffers and flags, and nextRecord later turns that pending state into frames, while
 * receive parses the peer's records into events. Flow control is by credit: a sender sends no more
 * data than the peer has granted, and the reader grants again as the application reads. The
 * console side uses odd ids and the PC side even ones, each rising, so stale ids and never-opened
 * ids can be told apart. Any protocol violation sets error_, and from then on nothing is sent or
 * received.
 */
#include "protocol/stream_mux.h"

#include <algorithm>
#include <stdexcept>

namespace saalwacht::protocol {

namespace {

enum FrameType : std::uint8_t { kOpen = 1, kData = 2, kFinish = 3, kReset = 4, kCredit = 5 };
// Reset and finish frames are only these five bytes. Open adds one purpose byte, data adds a
// 16-bit length and credit adds a 32-bit amount.
constexpr std::size_t kIdFrameBytes = 5;  // type and id
constexpr std::size_t kOpenBytes = kIdFrameBytes + 1;
constexpr std::size_t kDataHeaderBytes = kIdFrameBytes + 2;
constexpr std::size_t kCreditBytes = kIdFrameBytes + 4;
// What one stream puts into a record before the next one's turn.
constexpr std::size_t kTurnBytes = 16 * 1024;
// Credit beyond this is no grant any peer of ours makes.
constexpr std::size_t kMaxCredit = std::size_t{1} << 30;

// Big-endian, most significant byte first.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::uint32_t get32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

// Purpose values from 1 up to the value of TeacherStream count as known.
bool known(std::uint8_t purpose) {
  return purpose >= 1 && purpose <= static_cast<std::uint8_t>(StreamPurpose::TeacherStream);
}

}  // namespace

// Reading advances head instead of erasing, so taking small pieces copies nothing. The buffer is
// emptied once all of it is read and compacted only when head is at least kTurnBytes and at least
// half its size. For example, with 40000 bytes and head at 20000, the front is erased.
void StreamMux::Queue::consume(std::size_t n) {
  head += n;
  if (head == bytes.size()) {
    bytes.clear();
    head = 0;
  } else if (head >= kTurnBytes && head * 2 >= bytes.size()) {
    bytes.erase(0, head);
    head = 0;
  }
}

std::string_view purposeName(StreamPurpose purpose) {
  switch (purpose) {
    case StreamPurpose::Command: return "command";
    case StreamPurpose::Screenshot: return "screenshot";
    case StreamPurpose::VncThumbnail: return "vnc-thumbnail";
    case StreamPurpose::VncViewer: return "vnc-viewer";
    case StreamPurpose::TeacherScreen: return "teacher-screen";
    case StreamPurpose::Interfaces: return "interfaces";
    case StreamPurpose::BlankState: return "blank-state";
    case StreamPurpose::TeacherStream: return "teacher-stream";
  }
  return "?";
}

// Console ids start at 1 and PC ids at 2, and both step by two.
StreamMux::StreamMux(Side side, std::size_t maxStreams, std::size_t sendBuffer)
    : side_(side), maxStreams_(maxStreams), sendBuffer_(sendBuffer), nextLocal_(side == Side::Console ? 1 : 2) {}

// On the PC side odd ids belong to the peer, and on the console side even ones do.
bool StreamMux::isPeerId(StreamId id) const { return (id % 2 == 1) == (side_ == Side::Pc); }

// Peer ids up to the highest seen and our ids below nextLocal_ were opened once. Frames for them
// after the stream is gone are tolerated.
bool StreamMux::wasKnown(StreamId id) const { return isPeerId(id) ? id <= highestPeer_ : id < nextLocal_; }

// Keeps the first reason and returns false, so callers can write return fail(...).
bool StreamMux::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

std::optional<StreamId> StreamMux::open(StreamPurpose purpose) {
  // The last ids handed out are 0xfffffffd on the console side and 0xfffffffc on the PC side, and
  // later calls give nullopt. The stream is only recorded here; its open frame goes out with the
  // next record.
  if (failed() || streams_.size() >= maxStreams_ || nextLocal_ > 0xfffffffdu) return std::nullopt;
  const StreamId id = nextLocal_;
  nextLocal_ += 2;
  streams_.emplace(id, Stream(purpose, true, false));
  return id;
}

std::size_t StreamMux::write(StreamId id, std::string_view bytes) {
  const auto it = streams_.find(id);
  if (it == streams_.end() || it->second.finishWanted || failed()) return 0;
  auto& out = it->second.out;
  // Takes only what fits in sendBuffer_ beyond what is already queued, and the caller retries the
  // rest. For example, with sendBuffer_ 1000 and 900 queued, 100 of 300 offered bytes are taken.
  const std::size_t take = std::min(bytes.size(), sendBuffer_ - std::min(sendBuffer_, out.size()));
  out.append(bytes.substr(0, take));
  return take;
}

// Only marks the wish. The finish frame goes out once everything queued has been sent.
void StreamMux::finish(StreamId id) {
  const auto it = streams_.find(id);
  if (it != streams_.end()) it->second.finishWanted = true;
}

void StreamMux::reset(StreamId id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // A stream the peer never heard of goes without a word.
  if (it->second.announced) resets_.push_back(id);
  streams_.erase(it);
}

// Bytes read add to owed, which later becomes a credit grant. Reading the last bytes of a finished
// stream may drop it, so the id can be gone afterwards.
std::string StreamMux::read(StreamId id, std::size_t max) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return {};
  auto& s = it->second;
  const std::size_t n = std::min(max, s.in.size());
  std::string taken(s.in.view().substr(0, n));
  s.in.consume(n);
  s.owed += n;
  dropIfDone(id);
  return taken;
}

std::optional<StreamPurpose> StreamMux::purpose(StreamId id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  return it->second.purpose;
}

std::size_t StreamMux::readable(StreamId id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.in.size();
}

std::size_t StreamMux::writable(StreamId id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end() || it->second.finishWanted) return 0;
  return sendBuffer_ - std::min(sendBuffer_, it->second.out.size());
}

bool StreamMux::peerFinished(StreamId id) const {
  const auto it = streams_.find(id);
  return it != streams_.end() && it->second.peerFinished;
}

std::size_t StreamMux::heldBytes() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.in.size() + s.out.size();
  return n;
}

// A stream leaves the map only when the peer has finished, all its input has been read and our own
// finish has been sent.
void StreamMux::dropIfDone(StreamId id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const auto& s = it->second;
  // Credit still owed does not matter any more: nothing will be sent on it.
  if (s.peerFinished && s.in.empty() && s.finishSent) streams_.erase(it);
}

// Parses every frame of the record in order and appends events. On the first bad frame it returns
// false and stays failed, while events pushed for earlier frames remain.
bool StreamMux::receive(std::string_view record, std::vector<Event>& events) {
  if (failed()) return false;
  if (record.empty()) return fail("an empty record");
  while (!record.empty()) {
    if (record.size() < kIdFrameBytes) return fail("a frame cut short");
    const std::uint8_t type = static_cast<std::uint8_t>(record[0]);
    const StreamId id = get32(record.substr(1));
    std::size_t length = kIdFrameBytes;
    if (type == kOpen) length = kOpenBytes;
    if (type == kCredit) length = kCreditBytes;
    if (type == kData) {
      if (record.size() < kDataHeaderBytes) return fail("a frame cut short");
      // The length field is 16 bits, so one data frame carries at most 65535 bytes.
      length = kDataHeaderBytes + ((static_cast<unsigned char>(record[5]) << 8) | static_cast<unsigned char>(record[6]));
    }
    if (type < kOpen || type > kCredit) return fail("a frame of unknown type " + std::to_string(type));
    if (record.size() < length) return fail("a frame cut short");
    const std::string_view body = record.substr(0, length).substr(type == kData ? kDataHeaderBytes : kIdFrameBytes);
    record.remove_prefix(length);
    if (id == 0) return fail("a frame for stream 0");

    if (type == kOpen) {
      // Peer ids must have the peer's parity and rise strictly, which also rejects reopening an
      // id.
      if (!isPeerId(id) || id <= highestPeer_) return fail("stream " + std::to_string(id) + " opened out of turn");
      highestPeer_ = id;
      const auto purpose = static_cast<std::uint8_t>(body[0]);
      if (!known(purpose) || streams_.size() >= maxStreams_) {
        // Refused, not fatal: a newer peer may know more purposes, and its
        // count of our streams may lag behind. A peer that keeps opening
        // while our refusals wait is broken.
        if (resets_.size() >= 2 * maxStreams_) return fail("the peer opens streams faster than it is refused");
        resets_.push_back(id);
        continue;
      }
      streams_.emplace(id, Stream(static_cast<StreamPurpose>(purpose), false, true));
      events.push_back({Event::Kind::Opened, id, static_cast<StreamPurpose>(purpose)});
      continue;
    }
    const auto it = streams_.find(id);
    if (it == streams_.end()) {
      // Frames that were under way when the stream ended are dropped.
      if (wasKnown(id)) continue;
      return fail("a frame for stream " + std::to_string(id) + ", which was never opened");
    }
    auto& s = it->second;
    switch (type) {
      case kData:
        if (body.empty()) return fail("an empty data frame");
        if (s.peerFinished) return fail("data after the end of stream " + std::to_string(id));
        // allowance is what we have granted and not yet received, so data beyond it breaks the
        // flow control.
        if (body.size() > s.allowance) return fail("more data on stream " + std::to_string(id) + " than granted");
        s.in.append(body);
        s.allowance -= body.size();
        events.push_back({Event::Kind::Readable, id, s.purpose});
        break;
      case kFinish:
        if (s.peerFinished) return fail("stream " + std::to_string(id) + " finished twice");
        s.peerFinished = true;
        events.push_back({Event::Kind::Finished, id, s.purpose});
        dropIfDone(id);
        break;
      case kReset:
        events.push_back({Event::Kind::Reset, id, s.purpose});
        // A reset drops the stream with any unread input, and later frames for it are skipped
        // through wasKnown.
        streams_.erase(it);
        break;
      case kCredit: {
        const std::uint32_t amount = get32(body);
        // A zero credit, or a total above kMaxCredit (2^30), fails.
        if (amount == 0 || s.credit + amount > kMaxCredit) return fail("a credit of " + std::to_string(amount));
        s.credit += amount;
        break;
      }
    }
  }
  return true;
}

bool StreamMux::creditDue(const Stream& s) const {
  // Grants in quarters of the window: the sender still has three quarters in
  // hand, so it never waits for them, and small messages cost no grant each.
  // A finished peer sends nothing more and needs none.
  return !s.peerFinished && s.owed >= kStreamWindow / 4;
}

// Checks the same conditions nextRecord acts on, so a caller can skip building an empty record.
bool StreamMux::hasOutput() const {
  if (failed()) return false;
  if (!resets_.empty()) return true;
  for (const auto& [id, s] : streams_) {
    if (!s.announced || creditDue(s)) return true;
    if (!s.out.empty() && s.credit > 0) return true;
    if (s.finishWanted && !s.finishSent && s.out.empty()) return true;
  }
  return false;
}

std::string StreamMux::nextRecord(std::size_t maxBytes) {
  // A limit under 64 bytes throws, and after a failure the record is empty.
  if (maxBytes < 64) throw std::invalid_argument("a record of at least 64 bytes");
  std::string record;
  if (failed()) return record;
  const auto room = [&] { return maxBytes - record.size(); };
  const auto idFrame = [&](std::uint8_t type, StreamId id) {
    record += static_cast<char>(type);
    put32(record, id);
  };

  // Resets go first, oldest first, and those that do not fit wait for the next record.
  while (!resets_.empty() && room() >= kIdFrameBytes) {
    idFrame(kReset, resets_.front());
    resets_.pop_front();
  }
  for (auto& [id, s] : streams_) {
    if (!s.announced && room() >= kOpenBytes) {
      idFrame(kOpen, id);
      record += static_cast<char>(s.purpose);
      s.announced = true;
    }
    // A grant moves owed into allowance when it is sent, so receive accepts only data the peer has
    // been told it may send.
    if (creditDue(s) && room() >= kCreditBytes) {
      idFrame(kCredit, id);
      put32(record, static_cast<std::uint32_t>(s.owed));
      s.allowance += s.owed;
      s.owed = 0;
    }
  }

  // Data in turns, starting after the stream that began the last record.
  std::vector<StreamId> order;
  // For example, streams 1, 3 and 5 with turn_ at 3 give the order 5, 1, 3.
  for (auto it = streams_.upper_bound(turn_); it != streams_.end(); ++it) order.push_back(it->first);
  for (auto it = streams_.begin(); it != streams_.end() && it->first <= turn_; ++it) order.push_back(it->first);
  bool first = true;
  // Rounds repeat while some stream sent data and more than a header's room is left. Each turn
  // sends at most kTurnBytes, so one busy stream cannot fill the record while others wait.
  for (bool progress = true; progress && room() > kDataHeaderBytes;) {
    progress = false;
    for (const StreamId id : order) {
      auto& s = streams_.at(id);
      if (!s.announced || s.out.empty() || s.credit == 0 || room() <= kDataHeaderBytes) continue;
      // Bounded by the bytes queued, the peer's credit, the turn size, the room left and the
      // 16-bit length field.
      const std::size_t n = std::min({s.out.size(), s.credit, kTurnBytes, room() - kDataHeaderBytes, std::size_t{0xffff}});
      idFrame(kData, id);
      record += static_cast<char>(n >> 8);
      record += static_cast<char>(n & 0xff);
      record.append(s.out.view().substr(0, n));
      s.out.consume(n);
      s.credit -= n;
      progress = true;
      // The first stream served becomes turn_, so the next record begins with the stream after it.
      if (first) {
        turn_ = id;
        first = false;
      }
    }
  }

  std::vector<StreamId> finished;
  for (auto& [id, s] : streams_) {
    // Finish goes out only after all queued data, so the peer sees it after the last byte. A
    // stream without room left waits for the next record.
    if (s.announced && s.finishWanted && !s.finishSent && s.out.empty() && room() >= kIdFrameBytes) {
      idFrame(kFinish, id);
      s.finishSent = true;
      finished.push_back(id);
    }
  }
  // Streams are dropped after the loop, because erasing while the range loop runs would invalidate
  // its iterator.
  for (const StreamId id : finished) dropIfDone(id);
  return record;
}

}  // namespace saalwacht::protocol
