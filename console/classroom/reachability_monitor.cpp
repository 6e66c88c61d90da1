#include "console/classroom/reachability_monitor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/echo.h"

namespace saalwacht::console {
namespace {

std::atomic<int> workers{0};

}  // namespace

struct ReachabilityMonitor::Shared {
  explicit Shared(platform::EchoTest& echo) : echo(echo) {}

  platform::EchoTest& echo;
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
      try {
        reachable = echo.averageRoundTripMs(name.toStdString()) >= 0;
      } catch (...) {
        reachable = false;
      }
      lock.lock();
      if (!monitor) break;
      // Qt drops the call if the monitor goes before it runs.
      QMetaObject::invokeMethod(
          monitor,
          [monitor = monitor, name = name, asked = asked, reachable] { monitor->deliver(name, asked, reachable); },
          Qt::QueuedConnection);
    }
  }
};

ReachabilityMonitor::ReachabilityMonitor(platform::EchoTest& echo, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>(echo)) {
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

void ReachabilityMonitor::deliver(const QString& name, unsigned generation, bool reachable) {
  {
    std::lock_guard lock(shared_->mutex);
    if (generation != shared_->generation) return;
  }
  checking_ = false;
  emit checked(name, reachable);
}

}  // namespace saalwacht::console
