#pragma once
// A fake secured student PC for the console's screen tests and benchmarks
// (window thread, Qt): its channel end on ADDRESS:4000 relays each VNC
// stream to a VNC server, as a PC's service does.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <memory>
#include <string>

#include "crypto/secure_session.h"
#include "crypto/signing.h"

namespace saalwacht::testing {

// A student PC's service as the screens meet it: proves `key` to a console
// it trusts and carries each VNC stream to the VNC server at
// `vncAddress`:`vncPort`. Or, as an older open service, answers "52" and
// nothing else; or says nothing at all. Everything it reads from the
// console is kept, as a wire tap would see it.
class RelayingPc {
 public:
  static constexpr quint16 kVncPort = 5900;
  enum class Answer { Channel, Open, Silent };
  RelayingPc(const QString& address, const crypto::PublicKeyBytes& trusted, Answer answer, QString vncAddress)
      : key(crypto::PrivateKey::generate("pc")), trusted_(trusted), answer_(answer), vncAddress_(std::move(vncAddress)) {
    listening = server_.listen(QHostAddress(address), 4000);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) accept(socket);
    });
  }

  crypto::PrivateKey key;
  bool listening = false;
  QByteArray wire;  // both directions, as sent
  std::string viewerGot;  // what the teacher screen's viewer here was sent

 private:
  struct Link {
    explicit Link(crypto::SecureSession s) : session(std::move(s)) {}
    crypto::SecureSession session;
    std::map<protocol::StreamId, QTcpSocket*> vnc;
  };

  void flush(QTcpSocket* socket, Link& link) {
    for (std::string out = link.session.takeOutput(); !out.empty(); out = link.session.takeOutput()) {
      wire.append(out.data(), static_cast<qsizetype>(out.size()));
      socket->write(out.data(), static_cast<qint64>(out.size()));
    }
  }

  void accept(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    if (answer_ == Answer::Silent) return;
    if (answer_ == Answer::Open) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        socket->readAll();
        socket->write("52");
      });
      return;
    }
    auto link = std::make_shared<Link>(crypto::SecureSession::pc(key, {trusted_}));
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, link] {
      const QByteArray data = socket->readAll();
      wire += data;
      std::vector<crypto::SecureSession::Event> events;
      const bool ok = link->session.receive(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), events);
      auto& streams = link->session.streams();
      for (const auto& event : events) {
        if (event.purpose == protocol::StreamPurpose::TeacherStream) {
          // No receiver for the stream here, as on a Windows PC.
          if (event.kind == crypto::SecureSession::Event::Kind::Opened) streams.reset(event.id);
          continue;
        }
        if (event.purpose == protocol::StreamPurpose::TeacherScreen) {
          // The viewer that the service starts for the teacher's screen:
          // it answers the server's greeting, and that is all it takes.
          // A viewer that asks for no password: it takes security None.
          const std::string more = streams.read(event.id);
          if (more.empty()) continue;
          viewerGot += more;
          if (viewerGot == "RFB 003.008\n") streams.write(event.id, "RFB 003.008\n");
          if (viewerGot == std::string("RFB 003.008\n\x01\x01", 14)) streams.write(event.id, std::string(1, '\x01'));
          continue;
        }
        if (event.kind == crypto::SecureSession::Event::Kind::Opened) {
          auto* vnc = new QTcpSocket(socket);
          link->vnc[event.id] = vnc;
          QObject::connect(vnc, &QTcpSocket::readyRead, vnc, [this, socket, link, vnc, id = event.id] {
            const QByteArray bytes = vnc->readAll();
            link->session.streams().write(id, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            flush(socket, *link);
          });
          vnc->connectToHost(QHostAddress(vncAddress_), kVncPort);
          vnc->waitForConnected(2000);
        }
        const std::string bytes = streams.read(event.id);
        if (link->vnc.count(event.id)) link->vnc[event.id]->write(bytes.data(), static_cast<qint64>(bytes.size()));
      }
      flush(socket, *link);
      if (!ok) socket->disconnectFromHost();
    });
  }

  QTcpServer server_;
  crypto::PublicKeyBytes trusted_;
  Answer answer_;
  QString vncAddress_;
};

}  // namespace saalwacht::testing
