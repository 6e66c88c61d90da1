#pragma once
// Switching student PCs on over the network (Wake-on-LAN): "Alle
// einschalten" and the seat action "Einschalten". Each PC whose hardware
// address is known gets the magic packet three times, 100 ms apart; its seat
// is drawn as starting until the PC answers the seat walk, then as it was. A
// PC that has not answered after the set time, or whose address is not
// known, is named in the action's outcome message. The addresses are learnt
// from the seat walk (the PC's answer and the neighbour table) and from what
// secured PCs tell on their channels, and kept in saalwacht.ini. Window
// thread only.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "console/core/configuration.h"
#include "console/core/wake_on_lan.h"

namespace saalwacht::console {

class ActionLock;
class Outcomes;
class Seats;

// Sends one magic packet on its way. Tests hand in a fake, or the UDP
// sender aimed at loopback.
class WakeSender {
 public:
  virtual ~WakeSender() = default;
  // `pcAddress`: the IPv4 address the PC last answered from, empty when none
  // is known. Never blocks.
  virtual void send(const QByteArray& packet, const QString& pcAddress) = 0;
  // What the configuration says: `targets` replace the ones worked out for
  // each PC (none: keep those), `port` is the UDP port.
  virtual void route(std::vector<QHostAddress> targets, quint16 port) {
    (void)targets;
    (void)port;
  }
};

// The limited broadcast and the directed broadcast of each local IPv4
// network `pcAddress` lies in, from the machine's interfaces.
std::vector<QHostAddress> localBroadcastTargets(const QString& pcAddress);

// Sends over UDP to each target `targets` names for the PC, at `port`.
class UdpWakeSender final : public WakeSender {
 public:
  using Targets = std::function<std::vector<QHostAddress>(const QString& pcAddress)>;
  explicit UdpWakeSender(Targets targets = localBroadcastTargets, quint16 port = kWakeOnLanPort);
  void send(const QByteArray& packet, const QString& pcAddress) override;
  void route(std::vector<QHostAddress> targets, quint16 port) override;

 private:
  Targets targets_;
  quint16 port_;
  std::vector<QHostAddress> configured_;
  QUdpSocket socket_;
};

class PowerOn : public QObject {
  Q_OBJECT
 public:
  struct Texts {
    QString action;      // "Alle einschalten", the action in the outcome message
    QString seatAction;  // "Einschalten"
    QString noAddress;   // the reason for a seat whose PC's hardware address is not known
    QString notStarted;  // %1: the seconds waited
  };
  // `configuration`: saalwacht.ini, where learnt addresses are written.
  // Without a sender nothing goes out (a console without a network).
  PowerOn(Seats& seats, Outcomes& outcomes, WakeSender* sender, std::filesystem::path configuration,
          QObject* parent = nullptr);

  void setTexts(const Texts& texts) { texts_ = texts; }
  void setWait(std::chrono::milliseconds wait) { wait_ = wait; }
  // The configuration's targets (host byte order; none: the broadcasts worked
  // out for each PC) and UDP port.
  void setRoute(const std::vector<std::uint32_t>& targets, int port);
  // Told when a learnt address cannot be written: the file and why.
  void setWriteFailed(std::function<void(const WriteFailure& failure)> told) {
    writeFailed_ = std::move(told);
  }

  // Every seat of the plan whose PC does not answer.
  void allOn();
  // One seat; a PC that answers already is left alone.
  void seatOn(int seat);

  // The seat walk heard the PC of `seat` from `ipv4`, with `hardware` as
  // the neighbour table holds it (empty: not in it).
  void answered(int seat, const QString& ipv4, const QString& hardware);
  // The PC named `pc` told its hardware address itself (on its channel).
  void reported(const QString& pc, const QString& hardware);

 private:
  void learn(int seat, const QString& hardware);
  void wake(const std::vector<int>& seats, const QString& action);
  void sendRound(std::vector<std::pair<QByteArray, QString>> packets, int left);

  Seats& seats_;
  Outcomes& outcomes_;
  WakeSender* sender_;
  std::filesystem::path configuration_;
  std::chrono::milliseconds wait_{120000};
  Texts texts_;
  std::function<void(const WriteFailure& failure)> writeFailed_;
};

}  // namespace saalwacht::console
