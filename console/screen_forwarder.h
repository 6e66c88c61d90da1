#pragma once
// The door through which a VNC client on the teacher PC (a seat's thumbnail,
// the viewer program) reaches a student PC's screen: it listens on the
// teacher PC's loopback for one connection of this user, and carries that
// connection on a stream of its own channel to the PC (crypto/secure_session.h),
// where the PC's service hands it to its VNC server. The PC proves the key
// pinned for it, as for commands; a PC that proves another key, or answers
// without one while it is pinned, gets nothing. Only a PC with no key pinned
// that answers as an open service (or not at all, or refuses port 4000) is
// reached as before, straight at its VNC port: that is the open room.
//
// The other way round, dial() carries the teacher's VNC server on this PC's
// loopback to the viewer that the PC's service starts for it (the teacher
// screen on a student PC): the PC's end connects, nothing listens there.
//
// A client in this very process (a seat's thumbnail) needs no door: attach()
// hands it one end of a socket pair instead, which no other program can
// reach and which costs less than a second TCP connection on the loopback.
// Once its channel is up (or its open PC's VNC port answered), that
// connection is carried on the channel carrier's thread
// (console/channel_carrier.h), not on the window thread.
//
// One forwarder serves one connection and then ends (deletes itself); a
// forwarder nobody connected to in time ends too. Window thread only.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "console/channel_carrier.h"
#include "crypto/secure_session.h"
#include "protocol/rfb_proxy.h"
#include "protocol/stream_mux.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace saalwacht::crypto {
class KnownPcs;
}

namespace saalwacht::console {

struct ScreenRoute {
  QString pc;                  // the PC's name as the room plan has it
  std::optional<QHostAddress> address;  // where it is, when already known (tests); else looked up
  quint16 servicePort = 4000;
  quint16 vncPort = 5900;      // the open room's way in
  protocol::StreamPurpose purpose = protocol::StreamPurpose::VncThumbnail;
};

class ScreenForwarder : public QObject {
  Q_OBJECT
 public:
  // How it ended, for the owner's journal and tests.
  enum class End {
    Served,        // the connection was carried and has ended
    NoClient,      // nobody of this user connected in time
    Refused,       // the PC did not take this console (its key, its trust)
    KeyChanged,    // the PC proved another key than the one pinned for it
    NotSecured,    // a pinned PC answered without its key, or not at all
    Unreachable,   // nothing answered, neither the service nor (open room) the VNC port
    Declined,      // the PC's service turned the stream down before anything came
                   // through: it has no program for it (the teacher's stream on a
                   // Windows PC), or that program did not start
  };

  // `own` and `known` must outlive the forwarder.
  ScreenForwarder(ScreenRoute route, const crypto::PrivateKey& own, crypto::KnownPcs* known,
                  QObject* parent = nullptr);
  ~ScreenForwarder() override;

  // Listens on 127.0.0.1; the port, or nothing when it cannot.
  std::optional<quint16> listen();
  // Connects to 127.0.0.1:`port` and carries that connection to the PC.
  // With `password`, this side answers the server's password challenge and
  // the PC's viewer is asked none: the password never leaves this PC.
  void dial(quint16 port, std::optional<QString> password = std::nullopt);
  // Carries a connected socket of this process to the PC at once: the other
  // end is returned (the caller owns it) with its shortcut onto the channel,
  // or nothing when none can be made.
  std::optional<AttachedSocket> attach();

  // Waits for the client this long (default 30 s: a viewer program starts slowly).
  static constexpr std::chrono::milliseconds kClientWait{30000};
  // A service that says nothing this long after the opening never heard of channels.
  static constexpr std::chrono::milliseconds kGreetingWait{2000};

 signals:
  void ended(ScreenForwarder::End end);
  // The first bytes from the PC's end came through: its program is connected.
  void through();
  // The PC proved its key at first contact; it is pinned now.
  void pcKeyPinned(const QString& pc, const QString& fingerprint);
  // The PC proved another key: pinned, proven.
  void pcKeyChanged(const QString& pc, const QString& pinned, const QString& proven);

 private:
  void accepted();
  void relayClient();
  void closeClient(bool abort);
  void connectPc();
  void pcConnected();
  void pcData();
  void pcFailed();
  void goOpen();  // the open room: straight to the VNC port
  bool pinned();
  void fromClient();
  void toClient();
  void pump();
  void end(End how);
  void handOver();  // an attached client's connection, to the carrier

  ScreenRoute route_;
  const crypto::PrivateKey& own_;
  crypto::KnownPcs* known_;
  QTcpServer* listener_ = nullptr;
  QPointer<QTcpSocket> client_;  // through the door, or dial()'s
  int clientEnd_ = -1;            // attach()'s end of the pair, until it is handed over
  std::unique_ptr<ChannelCarrier::Handle> carried_;
  std::shared_ptr<ChannelShortcut> shortcut_;  // attach()'s
  QTcpSocket* pc_ = nullptr;
  QTimer* timer_ = nullptr;
  std::optional<crypto::SecureSession> session_;
  std::optional<protocol::StreamId> stream_;
  bool hello_ = false;   // our opening is out, nothing has come back
  bool open_ = false;    // raw to the VNC port, no channel
  bool clientDone_ = false;  // the client sent its last bytes
  bool ending_ = false;
  bool through_ = false;
  std::optional<protocol::RfbProxy> proxy_;  // dial() with a password
  std::string toStream_;                     // the proxy's bytes for the stream, not yet taken
  void flushToStream();
};

}  // namespace saalwacht::console
