#pragma once
// The console's end of the command link to port 4000 of a student PC. With
// the console's key set (setChannel), each link opens a channel
// (crypto/secure_session.h) to its PC: the PC proves the key pinned for it
// (known_pcs.h; learnt and pinned at first contact), the console proves its
// own, and the channel stays open while the PC answers, so a command is one
// encrypted write on a stream of its own. A PC whose key is pinned is never
// commanded any other way: when it answers open, with the older forms, with
// another key or with a proof that fails, the command ends with the reason.
// A PC with no key pinned that answers the channel's opening as an open
// service ("52"), or not at all (a service that never heard of it), gets the
// plain command on the same connection, as before. Without the console's key
// each connection greets the service with the older proven form instead.
// Each request carries its own command (a request for one seat never
// changes what another seat's connection sends); the commands of one seat go
// out one after the other in the order they were requested; a connection
// that gets no answer gives up after a few seconds. Every request ends in
// finished(), which says whether the PC carried the command out and, if
// not, why; nothing is shown here and nothing is retried. Window thread only
// (QTcpSocket).

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "console/seat_plan.h"
#include "crypto/secure_session.h"
#include "protocol/signed_link.h"

class QTcpSocket;
class QTimer;

namespace saalwacht::crypto {
class KnownPcs;
}

namespace saalwacht::console {

// Restart and LogOff are newer than the rest: an open PC whose service does
// not know them ignores them without a word, a secured one turns them down.
enum class CommandKind { Reset, Blank, Shutdown, Restart, LogOff, Message, Screenshot };

// Why a command was not carried out.
enum class CommandFailure {
  None,               // carried out: confirmed by a PC that proves ("55"), or
                      // written to an open one, which never answers
  ConnectionRefused,  // nothing takes connections there (kursdienst not running)
  UnknownHost,        // the computer name cannot be resolved
  TimedOut,           // no connection or no answer in time
  Dropped,            // the connection broke off before the command was through
  NotTrusted,         // the PC does not take this console's commands (its key,
                      // or this teacher PC is not among its allowed sources)
  NoPicture,          // a screenshot answered with something that is no picture
  Cancelled,          // the teacher gave the screenshot up
  KeyChanged,         // the PC proved another key than the one pinned for it
  NotSecured,         // a PC whose key is pinned answered without proving it
  NotSupported,       // the PC's service turned the command down on its channel:
                      // a restart or log-off to a service older than them
  NoReceiver,         // the PC's service has no program to show the teacher's
                      // stream (a Windows PC, an older service)
};

struct SeatCommand {
  CommandKind kind = CommandKind::Reset;
  QString text;  // Message: the text as the teacher sent it
};

struct CommandTimeouts {
  std::chrono::milliseconds connect{5000};
  // A screenshot exchange that stalls this long is given up.
  std::chrono::milliseconds exchange{30000};
  // A service that does not answer the greeting in this time gets the plain
  // command (a service that was never told of proofs).
  std::chrono::milliseconds greeting{2000};
};

class CommandClient : public QObject {
  Q_OBJECT
 public:
  using Timeouts = CommandTimeouts;

  explicit CommandClient(quint16 port = 4000, Timeouts timeouts = {}, QObject* parent = nullptr);
  ~CommandClient() override;

  // The console's key: commands to services that ask for a proof are signed
  // with it. Without one such services refuse every command.
  void setSigner(std::optional<protocol::ClientLink::Signer> signer) { signer_ = std::move(signer); }
  // Where a PC's name leads (nothing: no such PC); without it, the system's
  // name service. Tests keep their made-up names off the network with it.
  using NameService = std::function<std::optional<QHostAddress>(const QString& name)>;
  void setNameService(NameService names) { names_ = std::move(names); }
  const NameService& nameService() const { return names_; }
  quint16 port() const { return port_; }
  // The console's key and the pinned PCs: from now on every link opens a
  // channel. Both must outlive this client.
  void setChannel(const crypto::PrivateKey* own, crypto::KnownPcs* known) {
    own_ = own;
    known_ = known;
  }

  // The fingerprints of the last key change seen at `pc`: pinned, proven.
  std::optional<std::pair<QString, QString>> keyChange(const QString& pc) const;

  // Queues `command` for `host` on the link of `seat` (1..48). Returns the
  // request's number, which the screenshot signals carry.
  quint64 request(int seat, const QString& host, const SeatCommand& command);

  // The teacher gave up waiting: every screenshot requested so far for
  // `seat` ends ("42" at its next read event, or it is never started).
  // Later requests are not touched.
  void cancelScreenshot(int seat);

  // Requests not yet finished, in all or of one kind.
  int outstanding() const;
  int outstanding(CommandKind kind) const;

 signals:
  // The picture of a screenshot request; finished() follows.
  void screenshotReceived(int seat, quint64 request, const QByteArray& jpeg);
  // Every request ends here once, in the order of its link's queue.
  void finished(int seat, quint64 request, CommandKind kind, CommandFailure failure);
  // Nothing is outstanding any more.
  void idle();
  // A PC proved its key at first contact; it is pinned for `pc` now.
  void pcKeyPinned(const QString& pc, const QString& fingerprint);
  // The pinned PCs' file could not be written.
  void pinProblem(const QString& text);
  // A PC told on its channel the hardware address that switches it on
  // ("00:1a:2b:3c:4d:5e"): that of the interface the console reached it
  // on, else its first. `pc` is the name the command was sent to.
  void hardwareAddressReported(const QString& pc, const QString& hardware);
  // A PC told whether its blank holds against the student: `beaten` the
  // attacks of the last seconds while it does not, nothing once it holds.
  void blankStateReported(const QString& pc, std::optional<unsigned> beaten);

 private:
  struct Pending {
    QString host;
    SeatCommand command;
    quint64 id = 0;
    bool cancelled = false;
  };
  struct Link {
    int seat = 0;
    QTcpSocket* socket = nullptr;
    QTimer* timer = nullptr;
    QTimer* greeting = nullptr;
    std::deque<Pending> queue;  // front: the command in flight
    bool busy = false;
    bool closing = false;  // the last bytes are written, the connection ends
    bool connected = false;
    std::unique_ptr<protocol::ClientLink> link;
    // The channel: open ones are kept between commands.
    std::optional<crypto::SecureSession> session;
    QString channelHost;
    bool hello = false;  // our opening is out, the PC has not answered yet
    bool reused = false;  // the command went on a channel kept from before
    std::optional<protocol::StreamId> stream;  // the command in flight
    std::string answer;
    std::map<protocol::StreamId, std::string> told;  // streams the PC opened, coming in
    unsigned attempt = 0;  // connections started, so a late report finds its own
  };

  void startNext(Link& link);
  void openChannel(Link& link);
  void channelData(Link& link, const QByteArray& data);
  void notChannel(Link& link, const QByteArray& data);
  void sendOnChannel(Link& link);
  void streamEvents(Link& link, const std::vector<crypto::SecureSession::Event>& events);
  void toldEvent(Link& link, const crypto::SecureSession::Event& event);
  void pump(Link& link);
  void dropChannel(Link& link);
  bool pinned(const Link& link) const;
  void onConnected(Link& link);
  void onReadyRead(Link& link);
  void apply(Link& link, const protocol::ClientLink::Step& step);
  void settle(Link& link);
  void finish(Link& link, CommandFailure failure);

  quint16 port_;
  quint64 nextId_ = 1;
  Timeouts timeouts_;
  NameService names_;
  std::optional<protocol::ClientLink::Signer> signer_;
  const crypto::PrivateKey* own_ = nullptr;
  crypto::KnownPcs* known_ = nullptr;
  std::map<QString, std::pair<QString, QString>> keyChanges_;
  std::array<Link, kSeatCount> links_;
};

// The bytes of a command in the plain form.
QByteArray commandBytes(const SeatCommand& command);

}  // namespace saalwacht::console
