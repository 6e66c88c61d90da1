#pragma once
// Logical streams over one channel between the console and a PC: commands,
// screenshots, VNC for thumbnails and the viewer, the teacher's screen. Pure
// code: the channel's DATA records go in, events and the next record to send
// come out; no sockets, no cryptography.
//
// A record is one or more frames, each a type byte, a 4-byte stream id (big
// endian) and a body:
//   OPEN    1  id  purpose(1)     the sender opens stream id for a purpose
//   DATA    2  id  length(2) bytes
//   FINISH  3  id                 the sender sends no more on id
//   RESET   4  id                 the stream is abandoned both ways (or refused)
//   CREDIT  5  id  amount(4)      the receiver took `amount` bytes: send that much more
// The console opens odd ids, the PC even ones, each side in rising order, so
// the two never collide and a late frame for a finished stream is known as
// such. A stream ends when both sides finished it (and its data was read) or
// when either resets it.
//
// Flow control: on each stream a side may send at most kStreamWindow bytes
// that the other has not granted back with CREDIT; the receiver grants as
// the application reads. So one slow stream (a viewer that does not read)
// stops only itself, and what a peer can make this side hold is bounded:
// maxStreams * kStreamWindow of received data, one record, and at most
// 2 * maxStreams queued refusals. A peer that sends beyond its credit, on a
// stream it never opened, or after it finished, breaks the protocol: the
// channel must then be closed (failed()).
//
// One multiplexer per channel; not thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace saalwacht::protocol {

enum class StreamPurpose : std::uint8_t {
  Command = 1,        // a command and its answer
  Screenshot = 2,     // a request and the JPEG
  VncThumbnail = 3,   // the thumbnail client's VNC bytes to and from the PC's VNC server
  VncViewer = 4,      // the teacher's viewer, likewise
  TeacherScreen = 5,  // the teacher's screen to the viewer on the PC
  Interfaces = 6,     // the PC's network interfaces, told once per channel
  BlankState = 7,     // the PC tells whether its blank holds against the student
  TeacherStream = 8,  // the teacher's screen as framed H.264 (protocol/teacher_stream.h) to the PC's receiver
};
std::string_view purposeName(StreamPurpose purpose);

using StreamId = std::uint32_t;

inline constexpr std::size_t kStreamWindow = 256 * 1024;
inline constexpr std::size_t kDefaultMaxStreams = 16;
// The most one record may carry; the channel's kMaxDataBytes.
inline constexpr std::size_t kMaxRecordPayload = 65518;

class StreamMux {
 public:
  enum class Side { Console, Pc };
  struct Event {
    enum class Kind {
      Opened,    // the peer opened a stream (purpose says for what)
      Readable,  // data arrived: read() it
      Finished,  // the peer sends no more; read() what is left
      Reset,     // the peer abandoned or refused the stream; it is gone
    } kind;
    StreamId id;
    StreamPurpose purpose;
    bool operator==(const Event&) const = default;
  };

  // `sendBuffer`: bytes a local stream queues before write() takes no more.
  explicit StreamMux(Side side, std::size_t maxStreams = kDefaultMaxStreams, std::size_t sendBuffer = kStreamWindow);

  // ---- the application's side ----
  // A new stream; nothing when maxStreams are open or the ids are used up.
  std::optional<StreamId> open(StreamPurpose purpose);
  // Queues bytes; returns how many it took (fewer when the send buffer is
  // full, none on a stream that is gone or finished).
  std::size_t write(StreamId id, std::string_view bytes);
  // No more data from us on `id` once what was written is sent.
  void finish(StreamId id);
  // Abandons `id` both ways; the peer is told.
  void reset(StreamId id);
  // Takes up to `max` received bytes and grants the peer as much again.
  std::string read(StreamId id, std::size_t max = SIZE_MAX);

  bool exists(StreamId id) const { return streams_.count(id) > 0; }
  std::optional<StreamPurpose> purpose(StreamId id) const;
  std::size_t readable(StreamId id) const;
  std::size_t writable(StreamId id) const;
  bool peerFinished(StreamId id) const;
  std::size_t streamCount() const { return streams_.size(); }

  // ---- the channel's side ----
  // One DATA record's body from the peer. Appends what happened to `events`;
  // false once the peer broke the protocol (then close the channel).
  bool receive(std::string_view record, std::vector<Event>& events);
  // The next record to send, of at most `maxBytes` (at least 64), or empty
  // when nothing is due. Streams take turns, so a large transfer does not
  // hold up a command.
  std::string nextRecord(std::size_t maxBytes = kMaxRecordPayload);
  bool hasOutput() const;

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Bytes held for the application and queued to send, over all streams.
  std::size_t heldBytes() const;

 private:
  // Bytes taken from the front without moving the rest each time.
  struct Queue {
    std::string bytes;
    std::size_t head = 0;
    std::size_t size() const { return bytes.size() - head; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return std::string_view(bytes).substr(head); }
    void append(std::string_view more) { bytes.append(more); }
    void consume(std::size_t n);
  };
  struct Stream {
    Stream(StreamPurpose p, bool l, bool a) : purpose(p), local(l), announced(a) {}
    StreamPurpose purpose;
    bool local;
    bool announced;               // our OPEN went out (always true for the peer's streams)
    Queue in;                     // received, not yet read
    std::size_t allowance = kStreamWindow;  // what the peer may still send
    std::size_t owed = 0;         // read but not yet granted back
    bool peerFinished = false;
    Queue out;                    // queued to send
    std::size_t credit = kStreamWindow;     // what we may still send
    bool finishWanted = false;
    bool finishSent = false;
  };

  bool isPeerId(StreamId id) const;
  bool wasKnown(StreamId id) const;
  bool fail(std::string why);
  void dropIfDone(StreamId id);
  bool creditDue(const Stream& s) const;

  Side side_;
  std::size_t maxStreams_;
  std::size_t sendBuffer_;
  std::map<StreamId, Stream> streams_;
  std::deque<StreamId> resets_;  // RESET frames still to send
  StreamId nextLocal_;
  StreamId highestPeer_ = 0;
  StreamId turn_ = 0;  // the stream after which the next record starts
  std::string error_;
};

}  // namespace saalwacht::protocol
