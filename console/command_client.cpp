#include "console/command_client.h"

#include <QTcpSocket>
#include <QTimer>

#include "crypto/known_pcs.h"
#include "platform/system.h"
#include "protocol/channel_commands.h"
#include "protocol/interfaces_report.h"
#include "protocol/message.h"

namespace saalwacht::console {

using protocol::ClientLink;
using Event = crypto::SecureSession::Event;

namespace {
QString fingerprintOf(const crypto::PublicKeyBytes& key) { return QString::fromStdString(crypto::fingerprint(key)); }
}  // namespace

QByteArray commandBytes(const SeatCommand& command) {
  std::string bytes;
  switch (command.kind) {
    case CommandKind::Reset: bytes = protocol::encodeCommand(protocol::CommandCode::Reset); break;
    case CommandKind::Blank: bytes = protocol::encodeCommand(protocol::CommandCode::Blank); break;
    case CommandKind::Shutdown: bytes = protocol::encodeCommand(protocol::CommandCode::Shutdown); break;
    case CommandKind::Restart: bytes = protocol::encodeCommand(protocol::CommandCode::Restart); break;
    case CommandKind::LogOff: bytes = protocol::encodeCommand(protocol::CommandCode::LogOff); break;
    case CommandKind::Screenshot: bytes = protocol::encodeCommand(protocol::CommandCode::ScreenshotRequest); break;
    case CommandKind::Message: {
      // Windows PCs expect CR LF line breaks and their code page.
      std::string wire = platform::toWireText(protocol::withCrLf(command.text.toStdString()));
      if (wire.size() > protocol::kMaxMessageTextBytes) wire.resize(protocol::kMaxMessageTextBytes);
      bytes = protocol::encodeCommand(protocol::CommandCode::Message, wire);
      break;
    }
  }
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

namespace {
std::string plainCommand(const SeatCommand& command) {
  const QByteArray plain = commandBytes(command);
  return std::string(plain.constData(), static_cast<std::size_t>(plain.size()));
}
}  // namespace

CommandClient::CommandClient(quint16 port, Timeouts timeouts, QObject* parent)
    : QObject(parent), port_(port), timeouts_(timeouts) {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Link& link = links_[seat - 1];
    link.seat = seat;
    link.socket = new QTcpSocket(this);
    link.socket->setObjectName(QStringLiteral("ClientSocket%1").arg(seat));
    link.timer = new QTimer(this);
    link.timer->setSingleShot(true);
    link.greeting = new QTimer(this);
    link.greeting->setSingleShot(true);
    connect(link.socket, &QTcpSocket::connected, this, [this, &link] { onConnected(link); });
    connect(link.socket, &QTcpSocket::readyRead, this, [this, &link] { onReadyRead(link); });
    connect(link.socket, &QTcpSocket::errorOccurred, this, [this, &link](QAbstractSocket::SocketError error) {
      if (!link.busy) {
        if (error != QAbstractSocket::RemoteHostClosedError) dropChannel(link);
        return;
      }
      switch (error) {
        // The service closing after the last bytes is the normal end.
        case QAbstractSocket::RemoteHostClosedError: return;
        case QAbstractSocket::ConnectionRefusedError: return finish(link, CommandFailure::ConnectionRefused);
        case QAbstractSocket::HostNotFoundError: return finish(link, CommandFailure::UnknownHost);
        case QAbstractSocket::SocketTimeoutError: return finish(link, CommandFailure::TimedOut);
        default: return finish(link, link.connected ? CommandFailure::Dropped : CommandFailure::ConnectionRefused);
      }
    });
    connect(link.socket, &QTcpSocket::disconnected, this, [this, &link] {
      if (!link.busy) {
        dropChannel(link);
        return;
      }
      if (link.session) {
        // The PC ended the channel: a refusal said so before, anything else
        // leaves the command undone. A kept channel that the PC had closed
        // while idle (a restart) is only noticed now: the command, of which
        // nothing came back, goes once more on a new connection.
        const bool stale = link.reused && link.answer.empty();
        link.session->peerClosed();
        dropChannel(link);
        if (stale) {
          link.busy = false;
          link.timer->stop();
          QTimer::singleShot(0, this, [this, &link] {
            if (!link.busy) startNext(link);
          });
          return;
        }
        finish(link, CommandFailure::Dropped);
        return;
      }
      if (link.closing) {
        // Our own close after the last bytes: the command is out.
        settle(link);
        return;
      }
      if (!link.link) return finish(link, CommandFailure::Dropped);
      link.link->onClosed();
      settle(link);
      if (link.busy) finish(link, CommandFailure::Dropped);
    });
    connect(link.timer, &QTimer::timeout, this, [this, &link] {
      if (link.busy) finish(link, CommandFailure::TimedOut);
    });
    connect(link.greeting, &QTimer::timeout, this, [this, &link] {
      if (!link.busy) return;
      if (link.session && link.hello) {
        // No answer to the opening: a pinned PC is not commanded otherwise;
        // an unknown one may be a service that never heard of channels.
        if (pinned(link)) return finish(link, CommandFailure::NotSecured);
        dropChannel(link);
        link.link = std::make_unique<ClientLink>(plainCommand(link.queue.front().command), signer_);
        if (link.queue.front().cancelled) link.link->cancel();
        return apply(link, link.link->onGreetingTimeout());
      }
      if (link.link && link.link->greeting()) apply(link, link.link->onGreetingTimeout());
    });
  }
}

CommandClient::~CommandClient() = default;

std::optional<std::pair<QString, QString>> CommandClient::keyChange(const QString& pc) const {
  const auto it = keyChanges_.find(pc);
  if (it == keyChanges_.end()) return std::nullopt;
  return it->second;
}

quint64 CommandClient::request(int seat, const QString& host, const SeatCommand& command) {
  if (seat < 1 || seat > kSeatCount) return 0;
  Link& link = links_[seat - 1];
  const quint64 id = nextId_++;
  link.queue.push_back({host, command, id, false});
  if (!link.busy) startNext(link);
  return id;
}

void CommandClient::cancelScreenshot(int seat) {
  if (seat < 1 || seat > kSeatCount) return;
  Link& link = links_[seat - 1];
  for (Pending& pending : link.queue) {
    if (pending.command.kind == CommandKind::Screenshot) pending.cancelled = true;
  }
  if (!link.busy || link.queue.front().command.kind != CommandKind::Screenshot) return;
  if (link.link && link.link->screenshot()) link.link->cancel();
  if (link.session && link.stream) {
    // The stream goes; the channel stays for the next command.
    link.session->streams().reset(*link.stream);
    link.stream.reset();
    pump(link);
    finish(link, CommandFailure::Cancelled);
  }
}

int CommandClient::outstanding() const {
  int count = 0;
  for (const Link& link : links_) count += static_cast<int>(link.queue.size());
  return count;
}

int CommandClient::outstanding(CommandKind kind) const {
  int count = 0;
  for (const Link& link : links_) {
    for (const Pending& p : link.queue) count += p.command.kind == kind ? 1 : 0;
  }
  return count;
}

void CommandClient::startNext(Link& link) {
  if (link.queue.empty()) return;
  if (link.session && link.session->open() && link.channelHost == link.queue.front().host &&
      link.socket->state() == QAbstractSocket::ConnectedState) {
    link.busy = true;
    link.closing = false;
    link.connected = true;
    link.reused = true;
    link.link.reset();
    link.timer->start(link.queue.front().command.kind == CommandKind::Screenshot ? timeouts_.exchange
                                                                                : timeouts_.connect);
    sendOnChannel(link);
    return;
  }
  // The old connection goes first: a disconnect it reports must not end the
  // new command before it is sent.
  dropChannel(link);
  link.socket->abort();
  link.busy = true;
  link.reused = false;
  link.closing = false;
  link.connected = false;
  const Pending& next = link.queue.front();
  link.link.reset();
  if (!own_) {
    link.link = std::make_unique<ClientLink>(plainCommand(next.command), signer_);
    if (next.cancelled) link.link->cancel();
  }
  link.timer->start(timeouts_.connect);
  const unsigned attempt = ++link.attempt;
  if (!names_) {
    link.socket->connectToHost(next.host, port_);
    return;
  }
  if (const auto address = names_(next.host)) {
    link.socket->connectToHost(*address, port_);
    return;
  }
  // As the name service's "no such name" would: later, never inside send().
  QTimer::singleShot(0, this, [this, &link, attempt] {
    if (link.busy && link.attempt == attempt && !link.connected) finish(link, CommandFailure::UnknownHost);
  });
}

void CommandClient::onConnected(Link& link) {
  if (!link.busy) return;
  link.connected = true;
  const bool screenshot = link.queue.front().command.kind == CommandKind::Screenshot;
  link.timer->start(screenshot ? timeouts_.exchange : timeouts_.connect);
  link.greeting->start(timeouts_.greeting);
  if (!link.link) return openChannel(link);
  apply(link, link.link->start());
}

bool CommandClient::pinned(const Link& link) const {
  return link.session && link.session->channel().pinned().has_value();
}

void CommandClient::openChannel(Link& link) {
  const QString& host = link.queue.front().host;
  link.session.emplace(crypto::SecureSession::console(*own_, known_ ? known_->find(host.toStdString()) : std::nullopt));
  link.channelHost = host;
  link.hello = true;
  const std::string opening = link.session->start();
  link.socket->write(opening.data(), static_cast<qint64>(opening.size()));
}

void CommandClient::dropChannel(Link& link) {
  link.session.reset();
  link.channelHost.clear();
  link.hello = false;
  link.stream.reset();
  link.answer.clear();
  link.told.clear();
}

// An answer to the opening in the older forms: "52" from an open service,
// "54" from a secured one that cannot take a channel.
void CommandClient::notChannel(Link& link, const QByteArray& data) {
  link.greeting->stop();
  if (pinned(link)) return finish(link, CommandFailure::NotSecured);
  dropChannel(link);
  link.link = std::make_unique<ClientLink>(plainCommand(link.queue.front().command), signer_);
  if (link.queue.front().cancelled) link.link->cancel();
  apply(link, link.link->onData(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))));
}

void CommandClient::channelData(Link& link, const QByteArray& data) {
  if (link.hello && link.busy && !data.isEmpty() && data[0] != '\0') return notChannel(link, data);
  link.hello = false;
  link.greeting->stop();
  if (link.busy && link.queue.front().command.kind == CommandKind::Screenshot) link.timer->start(timeouts_.exchange);
  const bool wasOpen = link.session->open();
  std::vector<Event> events;
  const bool ok = link.session->receive(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), events);
  auto& channel = link.session->channel();
  if (!wasOpen && channel.open() && channel.firstContact() && channel.peerKey() && known_) {
    const QString fingerprint = fingerprintOf(*channel.peerKey());
    if (auto problem = known_->pin(link.channelHost.toStdString(), *channel.peerKey())) {
      emit pinProblem(QString::fromStdString(*problem));
    }
    emit pcKeyPinned(link.channelHost, fingerprint);
  }
  if (!ok) {
    using Failure = crypto::Channel::Failure;
    const Failure why = link.session->failure();
    if (why == Failure::KeyChanged && channel.pinned() && channel.peerKey()) {
      keyChanges_[link.channelHost] = {fingerprintOf(*channel.pinned()), fingerprintOf(*channel.peerKey())};
    }
    if (!link.busy) {
      dropChannel(link);
      link.socket->abort();
      return;
    }
    // finish() lets the failed channel go.
    switch (why) {
      case Failure::Refused: return finish(link, CommandFailure::NotTrusted);
      case Failure::KeyChanged: return finish(link, CommandFailure::KeyChanged);
      case Failure::Exhausted:
      case Failure::Truncated: return finish(link, CommandFailure::Dropped);
      default: return finish(link, CommandFailure::NotSecured);  // it did not prove itself
    }
  }
  streamEvents(link, events);
  if (link.session && link.session->open() && link.busy && !link.stream) sendOnChannel(link);
  if (link.session) pump(link);
}

void CommandClient::sendOnChannel(Link& link) {
  const Pending& next = link.queue.front();
  if (next.cancelled) return finish(link, CommandFailure::Cancelled);
  const bool screenshot = next.command.kind == CommandKind::Screenshot;
  auto& streams = link.session->streams();
  const auto id = streams.open(screenshot ? protocol::StreamPurpose::Screenshot : protocol::StreamPurpose::Command);
  if (!id) return finish(link, CommandFailure::Dropped);
  link.stream = id;
  link.answer.clear();
  streams.write(*id, plainCommand(next.command));
  streams.finish(*id);
  pump(link);
}

void CommandClient::streamEvents(Link& link, const std::vector<Event>& events) {
  auto& streams = link.session->streams();
  for (const Event& event : events) {
    if (event.purpose == protocol::StreamPurpose::Interfaces || event.purpose == protocol::StreamPurpose::BlankState) {
      toldEvent(link, event);
      continue;
    }
    const bool ours = link.busy && link.stream == event.id;
    if (event.kind == Event::Kind::Opened && !ours) {
      streams.reset(event.id);  // the PC opens nothing to us yet
      continue;
    }
    if (!ours) {
      streams.read(event.id);  // a stream given up earlier: its last bytes go
      continue;
    }
    const CommandKind kind = link.queue.front().command.kind;
    const bool screenshot = kind == CommandKind::Screenshot;
    if (event.kind == Event::Kind::Reset) {
      link.stream.reset();
      // A service resets the stream of a command it does not know and keeps
      // the channel. Every service knows the older commands, so for them it
      // means the command broke off; restart and log-off are newer.
      const bool newer = kind == CommandKind::Restart || kind == CommandKind::LogOff;
      finish(link, screenshot ? CommandFailure::NoPicture
                              : newer ? CommandFailure::NotSupported : CommandFailure::Dropped);
      continue;
    }
    link.answer += streams.read(event.id);
    const std::size_t limit = screenshot ? protocol::kPictureHeaderBytes + protocol::kMaxChannelPictureBytes
                                         : protocol::kCarriedOut.size();
    const auto size = protocol::decodePictureHeader(link.answer);
    if (link.answer.size() > limit ||
        (screenshot && size && (*size > protocol::kMaxChannelPictureBytes ||
                                link.answer.size() > protocol::kPictureHeaderBytes + *size))) {
      streams.reset(event.id);
      link.stream.reset();
      finish(link, screenshot ? CommandFailure::NoPicture : CommandFailure::Dropped);
      continue;
    }
    if (event.kind != Event::Kind::Finished) continue;
    link.stream.reset();
    if (!screenshot) {
      finish(link, link.answer == protocol::kCarriedOut ? CommandFailure::None : CommandFailure::Dropped);
    } else if (size && link.answer.size() == protocol::kPictureHeaderBytes + *size) {
      finish(link, CommandFailure::None);
    } else {
      finish(link, CommandFailure::NoPicture);
    }
  }
}

namespace {
// The IP address as a PC reports its own: 4 bytes for IPv4 (also where it
// came as an IPv4-mapped IPv6 address), else 16.
std::string addressBytes(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ip = address.toIPv4Address(&v4);
  if (v4) {
    return {static_cast<char>(ip >> 24), static_cast<char>(ip >> 16), static_cast<char>(ip >> 8),
            static_cast<char>(ip)};
  }
  const Q_IPV6ADDR ip6 = address.toIPv6Address();
  return std::string(reinterpret_cast<const char*>(ip6.c), 16);
}
}  // namespace

// What the PC tells on streams of its own: its interfaces once a channel is
// proven, and whether its blank holds. They may come while a command is
// under way or between commands.
void CommandClient::toldEvent(Link& link, const Event& event) {
  auto& streams = link.session->streams();
  const bool interfaces = event.purpose == protocol::StreamPurpose::Interfaces;
  if (event.kind == Event::Kind::Opened) {
    // A few at a time; the PC has no reason to send more.
    if (link.told.size() >= 4) {
      streams.reset(event.id);
    } else {
      link.told[event.id];
    }
    return;
  }
  const auto it = link.told.find(event.id);
  if (it == link.told.end()) {
    streams.read(event.id);
    return;
  }
  if (event.kind == Event::Kind::Reset) {
    link.told.erase(it);
    return;
  }
  it->second += streams.read(event.id);
  if (it->second.size() > (interfaces ? protocol::kMaxInterfacesReportBytes : protocol::kMaxBlankStateBytes)) {
    streams.reset(event.id);
    link.told.erase(it);
    return;
  }
  if (event.kind != Event::Kind::Finished) return;
  streams.finish(event.id);
  const std::string bytes = std::move(it->second);
  link.told.erase(it);
  // Told on a fresh turn of the event loop: whoever learns it may send
  // commands, which must not reach this link while it reads.
  if (!interfaces) {
    const auto state = protocol::parseBlankState(bytes);
    if (!state) return;
    QTimer::singleShot(0, this, [this, pc = link.channelHost, beaten = *state] { emit blankStateReported(pc, beaten); });
    return;
  }
  const auto reported = protocol::parseInterfacesReport(bytes);
  if (!reported) return;
  const auto hardware = protocol::hardwareAddressFor(*reported, addressBytes(link.socket->peerAddress()));
  if (!hardware) return;
  QTimer::singleShot(0, this, [this, pc = link.channelHost,
                               text = QString::fromStdString(protocol::hardwareAddressText(*hardware))] {
    emit hardwareAddressReported(pc, text);
  });
}

void CommandClient::pump(Link& link) {
  if (!link.session) return;
  for (std::string out = link.session->takeOutput(); !out.empty(); out = link.session->takeOutput()) {
    link.socket->write(out.data(), static_cast<qint64>(out.size()));
  }
}

void CommandClient::onReadyRead(Link& link) {
  const QByteArray data = link.socket->readAll();
  // A channel reads everything, also between commands: its records count.
  if (link.session) return channelData(link, data);
  if (!link.busy || link.closing) return;
  if (link.link->screenshot()) link.timer->start(timeouts_.exchange);
  apply(link, link.link->onData(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))));
}

// Sends what the link says; a closing step ends the connection once its
// bytes are out, and "disconnected" then settles the outcome.
void CommandClient::apply(Link& link, const ClientLink::Step& step) {
  if (!link.link) return;
  if (!link.link->greeting()) link.greeting->stop();
  if (!step.send.empty()) link.socket->write(step.send.data(), static_cast<qint64>(step.send.size()));
  if (step.close) {
    link.closing = true;
    link.socket->disconnectFromHost();
    return;
  }
  if (link.link->outcome() != ClientLink::Outcome::Pending) settle(link);
}

void CommandClient::settle(Link& link) {
  if (!link.busy || !link.link) return;
  switch (link.link->outcome()) {
    case ClientLink::Outcome::Pending:
      return;
    case ClientLink::Outcome::Delivered:
      if (link.link->screenshot() &&
          link.link->exchange().state() != protocol::ScreenshotExchange::State::Received) {
        return finish(link, CommandFailure::Cancelled);
      }
      return finish(link, CommandFailure::None);
    case ClientLink::Outcome::Refused:
    case ClientLink::Outcome::KeyRequired:
      return finish(link, CommandFailure::NotTrusted);
    case ClientLink::Outcome::Failed:
      return finish(link, link.link->screenshot() ? CommandFailure::NoPicture : CommandFailure::Dropped);
  }
}


void CommandClient::finish(Link& link, CommandFailure failure) {
  const bool ok = failure == CommandFailure::None;
  if (!link.busy) return;
  link.busy = false;
  link.timer->stop();
  link.greeting->stop();
  const Pending done = link.queue.front();
  link.queue.pop_front();
  const int seat = link.seat;
  auto finished = std::move(link.link);
  std::string picture;
  if (done.command.kind == CommandKind::Screenshot && ok) {
    picture = finished ? finished->exchange().takePicture() : link.answer.substr(protocol::kPictureHeaderBytes);
  }
  link.answer.clear();
  if (link.session && link.stream) {
    // Given up (time, cancel): the PC may stop working on it.
    link.session->streams().reset(*link.stream);
    link.stream.reset();
    pump(link);
  }
  if (link.session) {
    // An open channel stays for the next command; a failed one is gone.
    if (!link.session->open()) {
      dropChannel(link);
      link.socket->abort();
    }
  } else if (link.socket->state() == QAbstractSocket::ConnectedState) {
    // Writes the closing "42" before the connection goes; busy is already
    // false, so the disconnect this may report at once is not a second end.
    link.socket->flush();
    link.socket->disconnectFromHost();
  }
  if (!ok && !link.session) link.socket->abort();
  if (done.command.kind == CommandKind::Screenshot && ok) {
    emit screenshotReceived(seat, done.id, QByteArray(picture.data(), static_cast<qsizetype>(picture.size())));
  }
  // A screenshot the teacher gave up before it began never reached the PC.
  if (done.cancelled && !ok) failure = CommandFailure::Cancelled;
  emit this->finished(seat, done.id, done.command.kind, failure);
  if (!link.queue.empty()) {
    // Start on a fresh turn of the event loop so the old connection is gone.
    QTimer::singleShot(0, this, [this, &link] {
      if (!link.busy) startNext(link);
    });
  } else if (outstanding() == 0) {
    emit idle();
  }
}

}  // namespace saalwacht::console
