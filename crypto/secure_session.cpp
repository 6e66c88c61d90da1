/*
 * Joins a Channel that proves the peer with a StreamMux that carries streams. Bytes read pass
 * through the channel into the streams. Output is drawn from the streams through the channel only
 * when the caller asks for it, after any handshake or refusal bytes the channel left in owed_.
 */
#include "crypto/secure_session.h"

#include <utility>

namespace saalwacht::crypto {

SecureSession::SecureSession(Channel channel, protocol::StreamMux::Side side, std::size_t maxStreams)
    : channel_(std::move(channel)), streams_(side, maxStreams) {}

SecureSession SecureSession::console(const PrivateKey& own, std::optional<PublicKeyBytes> pinned,
                                     std::size_t maxStreams) {
  return SecureSession(Channel::console(own, pinned), protocol::StreamMux::Side::Console, maxStreams);
}

SecureSession SecureSession::pc(const PrivateKey& own, std::vector<PublicKeyBytes> trusted, std::size_t maxStreams) {
  return SecureSession(Channel::pc(own, std::move(trusted)), protocol::StreamMux::Side::Pc, maxStreams);
}

bool SecureSession::receive(std::string_view bytes, std::vector<Event>& events) {
  if (failed()) return false;
  std::vector<std::string> records;
  // The channel appends bytes it must answer with to owed_ and puts the proven records into
  // records.
  const bool ok = channel_.receive(bytes, owed_, records);
  // Records that came before a failure in the same piece were proven; they
  // are handed on all the same, as they would have been one read earlier.
  for (const auto& record : records) {
    if (!streams_.receive(record, events)) break;
  }
  return ok && !streams_.failed();
}

std::string SecureSession::takeOutput(std::size_t maxBytes) {
  std::string out = std::exchange(owed_, {});
  // Once the channel or the streams have failed, only owed bytes such as a refusal go out; stream
  // data is held back.
  if (!open()) return out;
  // The size is checked before each record, so the result can exceed maxBytes by up to one record.
  while (out.size() < maxBytes && streams_.hasOutput()) {
    const std::string record = streams_.nextRecord();
    if (record.empty() || !channel_.send(record, out)) break;
  }
  return out;
}

bool SecureSession::hasOutput() const { return !owed_.empty() || (open() && streams_.hasOutput()); }

Channel::Failure SecureSession::failure() const {
  if (channel_.failed()) return channel_.failure();
  return streams_.failed() ? Channel::Failure::Malformed : Channel::Failure::None;
}

std::string SecureSession::failureText() const {
  if (channel_.failed()) return channel_.failureText();
  return streams_.failed() ? "the streams broke the protocol: " + streams_.error() : std::string();
}

}  // namespace saalwacht::crypto
