#pragma once
// Stand-ins for the console's services, and waiting with the Qt event loop
// running, for the console's tests and benchmarks.

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPrinter>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/message_display.h"
#include "crypto/secure_session.h"
#include "platform/echo.h"
#include "protocol/channel_commands.h"

namespace saalwacht::testing {

// Records what the console shows and answers its file and print dialogs.
struct RecordingMessages : console::MessageDisplay {
  struct Shown {
    QString caption, text;
  };
  void show(QWidget*, const QString& caption, const QString& text, Kind) override {
    if (echoToStderr) std::fprintf(stderr, "console says: %s\n", text.toStdString().c_str());
    shown.push_back({caption, text});
  }
  void notify(QWidget* parent, const QString& caption, const QString& text, Kind kind) override {
    show(parent, caption, text, kind);
    ++notified;
  }
  QString askSaveFileName(QWidget*, const QString& proposed, const QString& filter) override {
    proposedFile = proposed;
    filters.push_back(filter);
    return saveAs;
  }
  QString askOpenFileName(QWidget*, const QString& filter) override {
    filters.push_back(filter);
    return openFile;
  }
  bool choosePrinter(QWidget*, QPrinter& printer) override {
    if (printTo.isEmpty()) return false;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(printTo);
    // As a teacher who turns the page in the print dialog.
    if (printLandscape) printer.setPageOrientation(QPageLayout::Landscape);
    return true;
  }
  std::vector<Shown> shown;
  QString saveAs, proposedFile, printTo, openFile;
  std::vector<QString> filters;  // of the file dialogs asked for
  bool echoToStderr = false;
  bool printLandscape = false;
  int notified = 0;  // how many of `shown` did not wait for the teacher
};

// The PCs whose names the test lists answer (or all of them), after `delay`:
// a real answering PC takes about 400 ms.
struct FakeEcho : platform::EchoTest {
  int averageRoundTripMs(const std::string& name) override {
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex);
    return everyone || answering.count(name) ? 0 : -1;
  }
  bool permitted() override {
    std::lock_guard lock(mutex);
    return !forbidden;
  }
  void set(const std::string& name, bool on) {
    std::lock_guard lock(mutex);
    if (on) answering.insert(name);
    else answering.erase(name);
  }
  std::mutex mutex;
  std::set<std::string> answering;
  bool everyone = false;
  std::chrono::milliseconds delay{0};
  bool forbidden = false;  // this account may not send echo requests
};

// A student PC's command service as the console meets it, on ADDRESS:4000
// (window thread): an open one, which answers the greeting or a channel's
// opening with "52" (or, with `plainOnly`, one that never heard of either and
// ignores it); records the
// bytes of every connection after the greeting once the console has closed
// it, and answers "40" with `picture` (its size, then on "41" the bytes)
// unless `silentScreenshots` is set.
class FakeService {
 public:
  explicit FakeService(const QString& address, QByteArray picture = {}) : picture_(std::move(picture)) {
    listening_ = server_.listen(QHostAddress(address), 4000);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto bytes = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, bytes] {
          QByteArray data = socket->readAll();
          if (bytes->isEmpty() && data.startsWith("501")) {
            ++greetings;
            if (!plainOnly) socket->write("52");
            data.remove(0, 3);
            if (data.isEmpty()) return;
          }
          // A channel's opening: its length, then the message (read whole here).
          if (bytes->isEmpty() && data.size() >= 2 && data[0] == '\0') {
            ++greetings;
            if (!plainOnly) socket->write("52");
            data.remove(0, 2 + static_cast<unsigned char>(data[1]));
            if (data.isEmpty()) return;
          }
          bytes->append(data);
          if (data.startsWith("40") && bytes->size() == data.size()) {
            ++screenshotRequests;
            if (!silentScreenshots) socket->write(sizeAnswer.isEmpty() ? QByteArray::number(picture_.size()) : sizeAnswer);
          } else if (data.startsWith("41")) {
            socket->write(picture_);
          } else if (data.startsWith("42")) {
            socket->disconnectFromHost();
          }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket, bytes] {
          received.push_back(*bytes);
          socket->deleteLater();
        });
      }
    });
  }
  bool listening() const { return listening_; }
  // The command code of each connection, in the order they ended.
  std::vector<QByteArray> commands() const {
    std::vector<QByteArray> codes;
    for (const auto& bytes : received) codes.push_back(bytes.left(2));
    return codes;
  }

  std::vector<QByteArray> received;
  int screenshotRequests = 0;
  int greetings = 0;
  bool silentScreenshots = false;
  bool plainOnly = false;
  QByteArray sizeAnswer;  // sent instead of the picture's size, when set

 private:
  QTcpServer server_;
  QByteArray picture_;
  bool listening_ = false;
};

// A secured student PC's service as the console meets it on ADDRESS:4000
// (window thread): it proves `key` on a channel and takes the commands of the
// console whose key is `trusted`. A command stream whose code is among
// `known` is answered "55"; any other is reset once its request is in, as a
// service does with a code it does not know (by default the codes of a
// service older than restart and log-off).
class FakeSecuredService {
 public:
  FakeSecuredService(const QString& address, const crypto::PublicKeyBytes& trusted)
      : trusted_(trusted), key_(crypto::PrivateKey::generate("pc")) {
    listening_ = server_.listen(QHostAddress(address), 4000);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) accept(socket);
    });
  }
  bool listening() const { return listening_; }

  std::set<QByteArray> known{"00", "10", "20", "30"};
  std::vector<QByteArray> carriedOut;  // the codes answered "55", in order
  std::vector<QByteArray> refused;     // the codes whose stream was reset

  // Tells every console on a proven channel whether the blank holds, as the
  // service does.
  void tellBlankState(std::optional<unsigned> beaten) {
    for (const auto& [socket, connection] : live_) {
      if (!socket || !connection->session.open()) continue;
      auto& streams = connection->session.streams();
      const auto id = streams.open(protocol::StreamPurpose::BlankState);
      if (!id) continue;
      streams.write(*id, protocol::encodeBlankState(beaten));
      streams.finish(*id);
      for (std::string out = connection->session.takeOutput(); !out.empty(); out = connection->session.takeOutput()) {
        socket->write(out.data(), static_cast<qint64>(out.size()));
      }
    }
  }

 private:
  struct Connection {
    explicit Connection(crypto::SecureSession s) : session(std::move(s)) {}
    crypto::SecureSession session;
    std::map<protocol::StreamId, std::string> requests;
  };

  void accept(QTcpSocket* socket) {
    auto connection = std::make_shared<Connection>(crypto::SecureSession::pc(key_, {trusted_}));
    live_.emplace_back(socket, connection);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection] {
      const QByteArray data = socket->readAll();
      auto& session = connection->session;
      std::vector<crypto::SecureSession::Event> events;
      const bool ok = session.receive(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), events);
      auto& streams = session.streams();
      for (const auto& event : events) {
        auto& request = connection->requests[event.id];
        request += streams.read(event.id);
        if (event.kind != crypto::SecureSession::Event::Kind::Finished || event.purpose != protocol::StreamPurpose::Command) {
          continue;
        }
        const QByteArray code = QByteArray::fromStdString(request.substr(0, 2));
        if (known.count(code)) {
          carriedOut.push_back(code);
          streams.write(event.id, protocol::kCarriedOut);
          streams.finish(event.id);
        } else {
          refused.push_back(code);
          streams.reset(event.id);
        }
      }
      for (std::string out = session.takeOutput(); !out.empty(); out = session.takeOutput()) {
        socket->write(out.data(), static_cast<qint64>(out.size()));
      }
      if (!ok) socket->disconnectFromHost();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

  QTcpServer server_;
  std::vector<std::pair<QPointer<QTcpSocket>, std::shared_ptr<Connection>>> live_;
  crypto::PublicKeyBytes trusted_;
  crypto::PrivateKey key_;
  bool listening_ = false;
};

// Keeps the event loop running until `condition` holds or `limit` passes.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace saalwacht::testing
