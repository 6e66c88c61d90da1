#pragma once
// Carries the thumbnails' connections to their PCs once they are up, all on
// one thread of their own with one epoll set, off the window thread. A
// thumbnail asks for a picture five times a second and the PC answers each
// time: with 48 seats on the window thread, every one of those wake-ups had
// Qt's event loop poll all of the room's sockets, which cost the console more
// than decrypting the pictures. Here a wake-up costs one epoll call and the
// reads and writes that are due. The set is level-triggered: a read needs
// neither a second read that finds the socket empty nor a new registration,
// which is what Asio's reads and waits cost on every turn.
//
// The screen forwarder (console/screen_forwarder.h) makes the connection and
// proves the channel on the window thread, as before: where the PC stands
// (its key, open or refused) is its business and the teacher's. Only then
// does it hand the connected sockets and the channel's state over here.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secure_session.h"
#include "protocol/stream_mux.h"

namespace saalwacht::console {

class CarriedConnection;

// The client's own way onto its carried channel, for the few bytes it asks
// with most often (a thumbnail's next picture): they go out on the client's
// thread, encrypted and sent to the PC at once, so the carrier is not woken
// for them. Anything else the client writes goes through its socket as
// before; bytes still on their way there keep their turn.
class ChannelShortcut {
 public:
  // Sends `bytes` on the client's stream now; false when they must go
  // through `clientSocket` instead (the connection is not carried yet, is
  // gone, has no room, or the socket still holds bytes of the client's).
  bool send(int clientSocket, std::string_view bytes);

 private:
  friend class CarriedConnection;
  std::mutex mutex_;  // the carried connection's channel is used under it
  CarriedConnection* connection_ = nullptr;
};

// A socket of this process carried to a PC, with its shortcut.
struct AttachedSocket {
  int socket = -1;
  std::shared_ptr<ChannelShortcut> shortcut;
};

class ChannelCarrier {
 public:
  enum class Outcome {
    Served,    // carried until one side ended it
    Declined,  // the PC turned the stream down before anything came through
  };
  // Called on the carrier's thread, never after stop() has returned.
  struct Hooks {
    std::function<void()> through;  // the first bytes from the PC reached the client
    std::function<void(Outcome)> ended;
  };

  class Handle {
   public:
    explicit Handle(std::shared_ptr<CarriedConnection> connection) : connection_(std::move(connection)) {}
    ~Handle() { stop(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Ends the connection (both sockets are closed soon); no hook runs
    // once this has returned.
    void stop();

   private:
    std::shared_ptr<CarriedConnection> connection_;
  };

  // Takes over two connected sockets, `pc` and `client` (closed when the
  // connection ends). With a `session`, `pc` carries that channel and
  // `stream` is the client's stream on it; without one, bytes go across as
  // they are (an open PC's VNC port). `pending`: bytes already read from
  // `pc` that nobody has seen yet.
  // `shortcut`, if any, is served while the connection is carried.
  static std::unique_ptr<Handle> carry(int pc, int client, std::optional<crypto::SecureSession> session,
                                       protocol::StreamId stream, std::string pending, Hooks hooks,
                                       std::shared_ptr<ChannelShortcut> shortcut = nullptr);
};

}  // namespace saalwacht::console
