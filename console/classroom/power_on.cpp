/*
 * Switches seats' PCs on by sending magic packets. Each seat is followed until its PC answers,
 * loses its name, or the wait runs out, and each end goes to an Outcomes report. wake builds the
 * packets, marks seats as starting and hands the packets to sendRound, which repeats them through
 * the WakeSender. UdpWakeSender sends to the configured targets, or to the broadcasts worked out
 * from the local interfaces. answered and reported feed learn, which keeps a new hardware address
 * on the seat and writes it to the configuration file.
 */
#include "console/classroom/power_on.h"

#include <QNetworkInterface>

#include "console/classroom/outcomes.h"
#include "console/classroom/seats.h"
#include "console/core/configuration.h"

namespace saalwacht::console {

std::vector<QHostAddress> localBroadcastTargets(const QString& pcAddress) {
  std::vector<LocalNetwork> networks;
  for (const auto& interface : QNetworkInterface::allInterfaces()) {
    // Interfaces that are down add no network; each IPv4 entry counts as an address with its
    // netmask.
    if (!(interface.flags() & QNetworkInterface::IsUp)) continue;
    for (const auto& entry : interface.addressEntries()) {
      if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
      networks.push_back({entry.ip().toIPv4Address(), entry.netmask().toIPv4Address()});
    }
  }
  std::optional<std::uint32_t> pc;
  const QHostAddress address(pcAddress);
  // A PC address that is empty or not IPv4 leaves pc unset for wakeTargets.
  if (address.protocol() == QAbstractSocket::IPv4Protocol) pc = address.toIPv4Address();
  std::vector<QHostAddress> targets;
  // Each target comes back as a host-order IPv4 number and becomes a QHostAddress.
  for (std::uint32_t target : wakeTargets(pc, networks)) targets.emplace_back(target);
  return targets;
}

UdpWakeSender::UdpWakeSender(Targets targets, quint16 port) : targets_(std::move(targets)), port_(port) {}

void UdpWakeSender::send(const QByteArray& packet, const QString& pcAddress) {
  // A datagram that cannot go (no route, no network) is lost like one lost on the wire.
  for (const auto& target : configured_.empty() ? targets_(pcAddress) : configured_) {
    socket_.writeDatagram(packet, target, port_);
  }
}

void UdpWakeSender::route(std::vector<QHostAddress> targets, quint16 port) {
  // An empty list leaves configured_ empty, so send goes back to the worked-out targets; the port
  // applies either way.
  configured_ = std::move(targets);
  port_ = port;
}

PowerOn::PowerOn(Seats& seats, Outcomes& outcomes, WakeSender* sender, std::filesystem::path configuration,
                 QObject* parent)
    : QObject(parent),
      seats_(seats),
      outcomes_(outcomes),
      sender_(sender),
      configuration_(std::move(configuration)) {}

void PowerOn::setRoute(const std::vector<std::uint32_t>& targets, int port) {
  // Without a sender there is nothing to route.
  if (!sender_) return;
  std::vector<QHostAddress> addresses;
  for (std::uint32_t target : targets) addresses.emplace_back(target);
  sender_->route(std::move(addresses), static_cast<quint16>(port));
}

void PowerOn::allOn() {
  std::vector<int> seats;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    const Seat& s = seats_.at(seat);
    // Only seats in the plan that have a name and whose PC does not answer now are woken.
    if (s.inPlan() && !s.name().isEmpty() && !s.reachable()) seats.push_back(seat);
  }
  wake(seats, texts_.action);
}

void PowerOn::seatOn(int seat) {
  if (seat < 1 || seat > kSeatCount) return;
  const Seat& s = seats_.at(seat);
  // A seat without a name, or whose PC already answers, is left alone and no report is begun.
  if (s.name().isEmpty() || s.reachable()) return;
  wake({seat}, texts_.seatAction);
}

void PowerOn::wake(const std::vector<int>& seats, const QString& action) {
  auto report = outcomes_.begin(action);
  std::vector<std::pair<QByteArray, QString>> packets;
  // The wait in whole seconds for the reason text, e.g. the default 120000 ms gives 120.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait_).count();
  for (int seat : seats) {
    Seat& s = seats_.at(seat);
    const QString name = s.name();
    const auto hardware = parseHardwareAddress(s.hardwareAddress().toStdString());
    // A seat without a parsable hardware address is counted and failed at once, so it appears in
    // the message without holding the report open.
    if (!hardware) {
      report->expect();
      report->failed(seat, name, Outcome::NotReached, texts_.noAddress);
      continue;
    }
    const auto bytes = magicPacket(*hardware);
    // The directed broadcast needs the PC's network: the address it last
    // answered from, or its name when that is an address.
    QString address = s.lastAddress();
    if (address.isEmpty() && QHostAddress(name).protocol() == QAbstractSocket::IPv4Protocol) address = name;
    packets.emplace_back(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
                         address);
    // A seat already starting gets the packets again, but waits under the
    // action that switched it on first.
    if (s.starting()) continue;
    // The seat's old mark is cleared while it is drawn as starting.
    s.setOutcome(Outcome::None);
    s.setStarting(true);
    report->expect();
    // The seat ends once: when its PC answers, when it is given another
    // name (or none), or when the time is up.
    auto open = std::make_shared<bool>(true);
    auto watch = std::make_shared<QMetaObject::Connection>();
    auto end = [this, seat, name, open, watch, report](std::function<void(Outcomes::Report&)> tell) {
      if (!*open) return;
      *open = false;
      disconnect(*watch);
      Seat& again = seats_.at(seat);
      // Only a seat still under this name loses its starting state.
      if (again.name() == name) again.setStarting(false);
      tell(*report);
    };
    *watch = connect(&s, &Seat::changed, this, [this, seat, name, end] {
      const Seat& now = seats_.at(seat);
      // A change of name ends the wait without a line in the message; a PC that answers ends it as
      // carried out.
      if (now.name() != name) {
        end([](Outcomes::Report& r) { r.dropped(); });
      } else if (now.reachable()) {
        end([seat](Outcomes::Report& r) { r.carriedOut(seat); });
      }
    });
    // The timer still fires after an earlier end, but then finds open false and does nothing.
    QTimer::singleShot(wait_, this, [this, seat, name, end, seconds] {
      end([this, seat, name, seconds](Outcomes::Report& r) {
        r.failed(seat, name, Outcome::NotReached, QString(texts_.notStarted).arg(seconds));
      });
    });
  }
  // Closing before the packets go lets the report settle as soon as the last seat ends; if every
  // seat failed at once, it tells right here.
  report->close();
  // Three rounds are asked for; an empty list sends nothing.
  if (!packets.empty()) sendRound(std::move(packets), 3);
}

void PowerOn::sendRound(std::vector<std::pair<QByteArray, QString>> packets, int left) {
  if (!sender_) return;
  for (const auto& [packet, address] : packets) sender_->send(packet, address);
  // left counts the rounds still to send, this one included: 3, 2, 1, then it stops.
  if (left <= 1) return;
  // Three rounds, 100 ms apart: a packet lost to a switch still busy is sent again.
  QTimer::singleShot(100, this, [this, packets = std::move(packets), left]() mutable {
    sendRound(std::move(packets), left - 1);
  });
}

void PowerOn::answered(int seat, const QString& ipv4, const QString& hardware) {
  if (seat < 1 || seat > kSeatCount) return;
  // Each answer replaces the last known address, which the next directed broadcast uses.
  seats_.at(seat).setLastAddress(ipv4);
  learn(seat, hardware);
}

void PowerOn::reported(const QString& pc, const QString& hardware) {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    // Every seat carrying that name learns the address; an empty name matches none.
    if (!pc.isEmpty() && seats_.name(seat) == pc) learn(seat, hardware);
  }
}

void PowerOn::learn(int seat, const QString& hardware) {
  Seat& s = seats_.at(seat);
  // An address once learnt is never given up for none.
  if (hardware.isEmpty() || hardware == s.hardwareAddress()) return;
  s.setHardwareAddress(hardware);
  // The address is set on the seat before the write, so the seat keeps it even when the file
  // cannot be written.
  const auto failed = updateConfiguration(configuration_, [&](ProfileFile& profile) {
    storeHardwareAddress(profile, seat, hardware.toStdString());
  });
  // A failed write is told only when a receiver was set; otherwise nothing is told.
  if (failed && writeFailed_) {
    writeFailed_(*failed);
  }
}

}  // namespace saalwacht::console
