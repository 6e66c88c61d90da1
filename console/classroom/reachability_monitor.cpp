#include "console/classroom/reachability_monitor.h"

#include <QHostAddress>
#include <QHostInfo>

#include "console/core/wake_on_lan.h"
#include "platform/echo.h"
#include "platform/neighbours.h"

namespace saalwacht::console {

namespace {

// The PC's IPv4 address as the echo test reached it, and the neighbour
// table's entry for it. Blocks on name resolution; worker thread only.
std::pair<QString, QString> lookUp(const QString& name, platform::NeighbourTable& neighbours) {
  QHostAddress address(name);
  if (address.protocol() != QAbstractSocket::IPv4Protocol) {
    address.clear();
    for (const auto& candidate : QHostInfo::fromName(name).addresses()) {
      if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
        address = candidate;
        break;
      }
    }
  }
  if (address.isNull()) return {};
  const QString ipv4 = address.toString();
  for (const auto& entry : neighbours.entries()) {
    if (QString::fromStdString(entry.ipv4) != ipv4) continue;
    if (auto hardware = parseHardwareAddress(entry.hardware)) {
      return {ipv4, QString::fromStdString(hardwareAddressText(*hardware))};
    }
  }
  return {ipv4, QString()};
}

}  // namespace

ReachabilityMonitor::ReachabilityMonitor(platform::EchoTest& echo, platform::NeighbourTable* neighbours,
                                         QObject* parent)
    : QObject(parent), echo_(echo), neighbours_(neighbours), worker_(new QObject) {
  thread_.setObjectName(QStringLiteral("TPing"));
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.start();
}

ReachabilityMonitor::~ReachabilityMonitor() {
  stop();
  thread_.quit();
  thread_.wait();
}

void ReachabilityMonitor::check(const QString& name) {
  const unsigned generation = generation_;
  checking_ = true;
  QMetaObject::invokeMethod(worker_, [this, name, generation] {
    // Stale checks are skipped without sending anything.
    if (generation != generation_) return;
    bool reachable = false;
    std::pair<QString, QString> learnt;
    try {
      reachable = echo_.averageRoundTripMs(name.toStdString()) >= 0;
      // The echo just filled the neighbour table with the PC's entry.
      if (reachable && neighbours_) learnt = lookUp(name, *neighbours_);
    } catch (...) {
      reachable = false;
    }
    QMetaObject::invokeMethod(this, [this, name, generation, reachable, learnt] {
      if (generation != generation_) return;
      checking_ = false;
      if (reachable && !learnt.first.isEmpty()) emit answeredFrom(name, learnt.first, learnt.second);
      emit checked(name, reachable);
    }, Qt::QueuedConnection);
  }, Qt::QueuedConnection);
}

void ReachabilityMonitor::stop() {
  ++generation_;
  checking_ = false;
}

}  // namespace saalwacht::console
