#include "console/classroom/reachability_monitor.h"


#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "console/core/wake_on_lan.h"
#include "platform/echo.h"
#include "platform/neighbours.h"

namespace saalwacht::console {
namespace {

std::atomic<int> workers{0};

// The PC's IPv4 address as the echo test reached it, and the neighbour
// table's entry for it. Blocks on name resolution; worker thread only.
std::pair<QString, QString> lookUp(const QString& name, platform::NeighbourTable& neighbours) {
  const std::string ipv4 = neighbours.ipv4Of(name.toStdString());
  if (ipv4.empty()) return {};
  for (const auto& entry : neighbours.entries()) {
    if (entry.ipv4 != ipv4) continue;
    if (auto hardware = parseHardwareAddress(entry.hardware)) {
      return {QString::fromStdString(ipv4), QString::fromStdString(hardwareAddressText(*hardware))};
    }
  }
  return {QString::fromStdString(ipv4), QString()};
}

}  // namespace

struct ReachabilityMonitor::Shared {
  Shared(platform::EchoTest& echo, platform::NeighbourTable* neighbours) : echo(echo), neighbours(neighbours) {}

  platform::EchoTest& echo;
  platform::NeighbourTable* neighbours;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<QString, unsigned>> checks;
  unsigned generation = 0;
  // The monitor, while it exists; results go to it only under the mutex.
  ReachabilityMonitor* monitor = nullptr;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return !checks.empty() || !monitor; });
      if (!monitor) break;
      const auto [name, asked] = checks.front();
      checks.pop_front();
      // Stale checks are skipped without sending anything.
      if (asked != generation) continue;
      lock.unlock();
      bool reachable = false;
      std::pair<QString, QString> learnt;
      try {
        reachable = echo.averageRoundTripMs(name.toStdString()) >= 0;
        // The echo just filled the neighbour table with the PC's entry.
        if (reachable && neighbours) learnt = lookUp(name, *neighbours);
      } catch (...) {
        reachable = false;
      }
      lock.lock();
      if (!monitor) break;
      // Qt drops the call if the monitor goes before it runs.
      QMetaObject::invokeMethod(
          monitor,
          [monitor = monitor, name = name, asked = asked, reachable, learnt] {
            monitor->deliver(name, asked, reachable, learnt);
          },
          Qt::QueuedConnection);
    }
  }
};

ReachabilityMonitor::ReachabilityMonitor(platform::EchoTest& echo, platform::NeighbourTable* neighbours,
                                         QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>(echo, neighbours)) {
  shared_->monitor = this;
  ++workers;
  std::thread([shared = shared_] {
    shared->work();
    --workers;
  }).detach();
}

ReachabilityMonitor::~ReachabilityMonitor() {
  // Not joined: a check under way ends by itself and finds the monitor gone.
  std::lock_guard lock(shared_->mutex);
  shared_->monitor = nullptr;
  shared_->checks.clear();
  shared_->wake.notify_all();
}

int ReachabilityMonitor::liveWorkers() { return workers; }

void ReachabilityMonitor::check(const QString& name) {
  checking_ = true;
  std::lock_guard lock(shared_->mutex);
  shared_->checks.emplace_back(name, shared_->generation);
  shared_->wake.notify_all();
}

void ReachabilityMonitor::stop() {
  checking_ = false;
  std::lock_guard lock(shared_->mutex);
  ++shared_->generation;
  shared_->checks.clear();
}

void ReachabilityMonitor::deliver(const QString& name, unsigned generation, bool reachable,
                                  const std::pair<QString, QString>& learnt) {
  {
    std::lock_guard lock(shared_->mutex);
    if (generation != shared_->generation) return;
  }
  checking_ = false;
  if (reachable && !learnt.first.isEmpty()) emit answeredFrom(name, learnt.first, learnt.second);
  emit checked(name, reachable);
}

}  // namespace saalwacht::console
