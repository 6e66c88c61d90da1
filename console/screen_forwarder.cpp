#include "console/screen_forwarder.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "crypto/known_pcs.h"
#include "crypto/vnc_auth.h"
#include "platform/loopback_owner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace saalwacht::console {

namespace {
// What either socket may hold before we stop reading the other side: the
// streams' credit then holds the PC back, so a slow viewer costs nothing.
constexpr qint64 kSocketBacklog = 256 * 1024;
constexpr std::chrono::milliseconds kConnectWait{5000};

QString fingerprintOf(const crypto::PublicKeyBytes& key) { return QString::fromStdString(crypto::fingerprint(key)); }
}  // namespace

ScreenForwarder::ScreenForwarder(ScreenRoute route, const crypto::PrivateKey& own, crypto::KnownPcs* known,
                                 QObject* parent)
    : QObject(parent), route_(std::move(route)), own_(own), known_(known) {
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
}

ScreenForwarder::~ScreenForwarder() {
  if (carried_) carried_->stop();  // before any part of this is gone
  if (clientEnd_ >= 0) ::close(clientEnd_);
}

std::optional<quint16> ScreenForwarder::listen() {
  listener_ = new QTcpServer(this);
  listener_->setMaxPendingConnections(4);
  if (!listener_->listen(QHostAddress::LocalHost, 0)) return std::nullopt;
  connect(listener_, &QTcpServer::newConnection, this, &ScreenForwarder::accepted);
  connect(timer_, &QTimer::timeout, this, [this] { end(End::NoClient); });
  timer_->start(kClientWait);
  return listener_->serverPort();
}

void ScreenForwarder::dial(quint16 port, std::optional<QString> password) {
  if (password) {
    proxy_.emplace(protocol::RfbProxy::Options{
        [secret = password->toStdString()](const crypto::VncChallenge& challenge) {
          return crypto::vncAuthResponse(secret, challenge);
        },
        false});
    toStream_ = proxy_->takeToClient();
  }
  auto* socket = new QTcpSocket(this);
  client_ = socket;
  connect(socket, &QTcpSocket::connected, this, [this] {
    timer_->stop();
    timer_->disconnect();
    connectPc();
  });
  connect(socket, &QTcpSocket::errorOccurred, this, [this] { end(through_ ? End::Served : End::Unreachable); });
  connect(timer_, &QTimer::timeout, this, [this] { end(End::Unreachable); });
  relayClient();
  timer_->start(kConnectWait);
  socket->connectToHost(QHostAddress::LocalHost, port);
}

std::optional<AttachedSocket> ScreenForwarder::attach() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  // Nothing is read from it here: a VNC client waits for the server to speak.
  clientEnd_ = ends[0];
  shortcut_ = std::make_shared<ChannelShortcut>();
  connectPc();
  return AttachedSocket{ends[1], shortcut_};
}

void ScreenForwarder::relayClient() {
  client_->setReadBufferSize(kSocketBacklog);
  connect(client_, &QTcpSocket::readyRead, this, &ScreenForwarder::fromClient);
  connect(client_, &QTcpSocket::bytesWritten, this, &ScreenForwarder::toClient);
  connect(client_, &QTcpSocket::disconnected, this, [this] { end(End::Served); });
}

// Ends the client's connection once what is queued for it is out; `abort`:
// at once, whatever is left.
void ScreenForwarder::closeClient(bool abort) {
  if (abort) client_->flush();
  client_->disconnectFromHost();
  if (abort && client_->state() != QAbstractSocket::UnconnectedState) client_->abort();
}

void ScreenForwarder::accepted() {
  while (listener_->hasPendingConnections()) {
    QTcpSocket* socket = listener_->nextPendingConnection();
    // 127.0.0.1 is every user's: only a program of the teacher's own gets in.
    const auto owner = platform::loopbackPeerOwner(listener_->serverPort(), socket->peerPort());
    if (client_ || !owner || owner != platform::ownUserId()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    client_ = socket;
  }
  if (!client_) return;
  listener_->close();
  timer_->stop();
  timer_->disconnect();
  relayClient();
  connectPc();
}

void ScreenForwarder::connectPc() {
  pc_ = new QTcpSocket(this);
  pc_->setReadBufferSize(kSocketBacklog);
  connect(pc_, &QTcpSocket::connected, this, &ScreenForwarder::pcConnected);
  connect(pc_, &QTcpSocket::readyRead, this, &ScreenForwarder::pcData);
  connect(pc_, &QTcpSocket::bytesWritten, this, [this] {
    open_ ? fromClient() : pump();
    handOver();
  });
  connect(pc_, &QTcpSocket::errorOccurred, this, [this] { pcFailed(); });
  connect(timer_, &QTimer::timeout, this, [this] { pcFailed(); });
  timer_->start(kConnectWait);
  const quint16 port = open_ ? route_.vncPort : route_.servicePort;
  if (route_.address) {
    pc_->connectToHost(*route_.address, port);
  } else {
    pc_->connectToHost(route_.pc, port);
  }
}

void ScreenForwarder::pcConnected() {
  timer_->stop();
  if (open_) {
    fromClient();
    handOver();
    return;
  }
  session_.emplace(crypto::SecureSession::console(own_, known_ ? known_->find(route_.pc.toStdString()) : std::nullopt));
  hello_ = true;
  timer_->start(kGreetingWait);
  const std::string opening = session_->start();
  pc_->write(opening.data(), static_cast<qint64>(opening.size()));
}

// No channel came about: a pinned PC is never reached another way; an
// unknown one is an open PC, as long as its answer said nothing else.
void ScreenForwarder::pcFailed() {
  if (ending_) return;
  if (open_) return end(stream_ || pc_->state() == QAbstractSocket::ConnectedState ? End::Served : End::Unreachable);
  if (session_ && session_->open()) return end(End::Served);
  if (pinned()) return end(End::NotSecured);
  if (session_ && !hello_) return end(End::Refused);  // it answered, and not as an open PC
  goOpen();
}

bool ScreenForwarder::pinned() { return known_ && known_->find(route_.pc.toStdString()).has_value(); }

void ScreenForwarder::goOpen() {
  session_.reset();
  hello_ = false;
  open_ = true;
  timer_->stop();
  timer_->disconnect();
  pc_->disconnect();
  pc_->abort();
  pc_->deleteLater();
  connectPc();
}

void ScreenForwarder::pcData() {
  if (ending_) return;
  if (open_) return toClient();
  const QByteArray data = pc_->readAll();
  if (data.isEmpty() || !session_) return;
  if (hello_) {
    hello_ = false;
    timer_->stop();
    // "52" and the older greetings: an open service.
    if (data[0] != '\0') return pinned() ? end(End::NotSecured) : goOpen();
  }
  const bool wasOpen = session_->open();
  std::vector<crypto::SecureSession::Event> events;
  const bool ok =
      session_->receive(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), events);
  auto& channel = session_->channel();
  if (!ok) {
    using Failure = crypto::Channel::Failure;
    switch (session_->failure()) {
      case Failure::KeyChanged:
        if (channel.pinned() && channel.peerKey()) {
          emit pcKeyChanged(route_.pc, fingerprintOf(*channel.pinned()), fingerprintOf(*channel.peerKey()));
        }
        return end(End::KeyChanged);
      case Failure::Refused: return end(End::Refused);
      default: return end(stream_ ? End::Served : End::NotSecured);
    }
  }
  if (!wasOpen && session_->open()) {
    if (channel.firstContact() && channel.peerKey() && known_) {
      // Pinned like a command's first contact pins it; a problem writing the
      // file is told by the commands, which meet it too.
      (void)known_->pin(route_.pc.toStdString(), *channel.peerKey());
      emit pcKeyPinned(route_.pc, fingerprintOf(*channel.peerKey()));
    }
    stream_ = session_->streams().open(route_.purpose);
    if (!stream_) return end(End::Refused);
    fromClient();
  }
  auto& streams = session_->streams();
  for (const auto& event : events) {
    if (stream_ && event.id == *stream_) {
      if (event.kind == crypto::SecureSession::Event::Kind::Reset) return end(through_ ? End::Served : End::Declined);
      continue;
    }
    // What the PC tells by itself (its interfaces, its blank) is the
    // commands' business.
    if (event.kind == crypto::SecureSession::Event::Kind::Opened) {
      streams.reset(event.id);
    } else {
      streams.read(event.id);
    }
  }
  toClient();
  pump();
  handOver();
}

void ScreenForwarder::fromClient() {
  if (ending_ || !client_) return;
  if (open_) {
    if (pc_->state() != QAbstractSocket::ConnectedState) return;
    while (pc_->bytesToWrite() < kSocketBacklog && client_->bytesAvailable() > 0) {
      pc_->write(client_->read(kSocketBacklog - pc_->bytesToWrite()));
    }
    return;
  }
  if (!stream_) return;  // it waits in the socket until the stream is up
  auto& streams = session_->streams();
  if (proxy_) {
    flushToStream();
    while (toStream_.empty() && client_->bytesAvailable() > 0 && streams.writable(*stream_) > 0) {
      const QByteArray bytes = client_->read(static_cast<qint64>(streams.writable(*stream_)));
      proxy_->fromServer(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      const std::string answer = proxy_->takeToServer();
      client_->write(answer.data(), static_cast<qint64>(answer.size()));
      toStream_ += proxy_->takeToClient();
      flushToStream();
    }
    if (proxy_->state() == protocol::RfbProxy::State::Failed) return end(End::Unreachable);
    return pump();
  }
  while (client_->bytesAvailable() > 0) {
    const std::size_t room = streams.writable(*stream_);
    if (room == 0) break;
    const QByteArray bytes = client_->read(static_cast<qint64>(room));
    streams.write(*stream_, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  }
  pump();
}

void ScreenForwarder::toClient() {
  if (ending_ || !client_) return;
  if (open_) {
    while (client_->bytesToWrite() < kSocketBacklog && pc_->bytesAvailable() > 0) {
      client_->write(pc_->read(kSocketBacklog - client_->bytesToWrite()));
    }
    return;
  }
  if (!stream_ || !session_) return;
  auto& streams = session_->streams();
  while (client_->bytesToWrite() < kSocketBacklog) {
    std::string bytes = streams.read(*stream_, static_cast<std::size_t>(kSocketBacklog - client_->bytesToWrite()));
    if (bytes.empty()) break;
    if (proxy_) {
      proxy_->fromClient(bytes);
      bytes = proxy_->takeToServer();
      toStream_ += proxy_->takeToClient();
      flushToStream();
    }
    client_->write(bytes.data(), static_cast<qint64>(bytes.size()));
    client_->flush();
    if (!through_) {
      through_ = true;
      emit through();
    }
  }
  if (proxy_ && proxy_->state() == protocol::RfbProxy::State::Failed) return end(End::Unreachable);
  if (streams.peerFinished(*stream_) && streams.readable(*stream_) == 0) {
    // The PC's VNC server ended the connection: so does the client's.
    closeClient(false);
  }
  pump();  // what was read is granted back to the PC
}

void ScreenForwarder::flushToStream() {
  if (!stream_ || toStream_.empty()) return;
  toStream_.erase(0, session_->streams().write(*stream_, toStream_));
}

void ScreenForwarder::pump() {
  if (!session_ || ending_) return;
  while (pc_->bytesToWrite() < kSocketBacklog) {
    const std::string out = session_->takeOutput();
    if (out.empty()) break;
    pc_->write(out.data(), static_cast<qint64>(out.size()));
  }
  // Out now rather than at the socket's next turn of the event loop: with
  // 48 thumbnails those turns are most of what the channel costs the console.
  pc_->flush();
}

void ScreenForwarder::handOver() {
  if (clientEnd_ < 0 || ending_ || !pc_ || (!open_ && !stream_)) return;
  if (pc_->bytesToWrite() > 0) return;  // taken up again once it is out
  const int pc = ::fcntl(static_cast<int>(pc_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  // Out of file descriptors: the thumbnail ends, as at any end of its connection.
  if (pc < 0) return end(End::Served);
  // Anything Qt has read already goes along; closing Qt's number of the
  // socket leaves the connection to the duplicate.
  const QByteArray pending = pc_->readAll();
  timer_->stop();
  timer_->disconnect();
  pc_->disconnect(this);
  pc_->abort();
  pc_->deleteLater();
  pc_ = nullptr;
  ChannelCarrier::Hooks hooks;
  // The hooks run on the carrier's thread while this forwarder exists (its
  // end stops the carried connection first); what they tell is queued here.
  hooks.through = [this] {
    QMetaObject::invokeMethod(this, [this] {
      if (through_) return;
      through_ = true;
      emit through();
    }, Qt::QueuedConnection);
  };
  hooks.ended = [this](ChannelCarrier::Outcome outcome) {
    QMetaObject::invokeMethod(this, [this, outcome] {
      end(outcome == ChannelCarrier::Outcome::Declined ? End::Declined : End::Served);
    }, Qt::QueuedConnection);
  };
  std::optional<crypto::SecureSession> session;
  if (!open_) session = std::exchange(session_, std::nullopt);
  carried_ = ChannelCarrier::carry(pc, std::exchange(clientEnd_, -1), std::move(session), stream_.value_or(0),
                                   pending.toStdString(), std::move(hooks), shortcut_);
}

void ScreenForwarder::end(End how) {
  if (ending_) return;
  ending_ = true;
  timer_->stop();
  if (carried_) carried_->stop();
  if (clientEnd_ >= 0) ::close(std::exchange(clientEnd_, -1));
  if (listener_) listener_->close();
  if (client_) {
    client_->disconnect(this);
    closeClient(true);
  }
  if (pc_) {
    pc_->disconnect(this);
    pc_->abort();
  }
  emit ended(how);
  deleteLater();
}

}  // namespace saalwacht::console
