#pragma once
// One connection between the console and a PC: the proven channel
// (crypto/channel.h) with the streams on top (protocol/stream_mux.h). This is
// what the service's Asio connection and the console's QTcpSocket drive:
//
//   on connect (console):   write(session.start())
//   on bytes read:          if (!session.receive(bytes, events)) { write(session.takeOutput()); close; }
//                           handle events: read() from streams, write() answers
//   when the socket can take more (a write completed, or after anything was
//   queued):                write(session.takeOutput())   -- empty: nothing due
//   on end of stream:       session.peerClosed()
//
// Output is pulled, never pushed: takeOutput() makes records only as the
// caller asks, so a peer that does not read leaves the data in the streams'
// bounded buffers, not in a growing socket queue.
//
// Not thread-safe: use it on the thread of its socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/channel.h"
#include "protocol/stream_mux.h"

namespace saalwacht::crypto {

static_assert(protocol::kMaxRecordPayload == kMaxDataBytes, "a stream record is one channel record");

class SecureSession {
 public:
  using Event = protocol::StreamMux::Event;

  static SecureSession console(const PrivateKey& own, std::optional<PublicKeyBytes> pinned,
                               std::size_t maxStreams = protocol::kDefaultMaxStreams);
  static SecureSession pc(const PrivateKey& own, std::vector<PublicKeyBytes> trusted,
                          std::size_t maxStreams = protocol::kDefaultMaxStreams);

  // The console's opening bytes; empty on the PC.
  std::string start() { return channel_.start(); }

  // Bytes from the peer; appends what happened on the streams to `events`.
  // False once the connection must end: write what takeOutput() still gives
  // (a PC's refusal), then close.
  bool receive(std::string_view bytes, std::vector<Event>& events);

  // The bytes to write now: what the handshake owes, then records from the
  // streams until about `maxBytes` are together. Empty when nothing is due.
  std::string takeOutput(std::size_t maxBytes = 256 * 1024);
  bool hasOutput() const;

  // The peer closed the connection.
  void peerClosed() { channel_.peerClosed(); }

  bool open() const { return channel_.open() && !streams_.failed(); }
  bool failed() const { return channel_.failed() || streams_.failed(); }
  // The channel's failure; Malformed when the streams broke the protocol.
  Channel::Failure failure() const;
  std::string failureText() const;

  Channel& channel() { return channel_; }
  const Channel& channel() const { return channel_; }
  // Open streams, write, read, finish and reset here; the peer's streams
  // announce themselves as events.
  protocol::StreamMux& streams() { return streams_; }

 private:
  SecureSession(Channel channel, protocol::StreamMux::Side side, std::size_t maxStreams);

  Channel channel_;
  protocol::StreamMux streams_;
  std::string owed_;  // handshake bytes and refusals not yet taken
};

}  // namespace saalwacht::crypto
