#pragma once
// Runs echo tests one at a time on a worker thread and hands each result to
// the window thread. Results of checks started before the last stop() are
// dropped, so at most one chain of checks is ever alive.
//
// The worker owns what it shares with the monitor and is never joined: a
// check can hang in the echo for seconds, and neither a stop nor the end of
// the monitor waits for it. It ends once its check is over.

#include <QObject>
#include <QString>
#include <memory>

namespace saalwacht::platform {
class EchoTest;
}

namespace saalwacht::console {

class ReachabilityMonitor : public QObject {
  Q_OBJECT
 public:
  // `echo` is used only on the worker thread and must outlive the worker,
  // which may be in a check after the monitor has gone: the program keeps
  // it to its end.
  explicit ReachabilityMonitor(platform::EchoTest& echo, QObject* parent = nullptr);
  ~ReachabilityMonitor() override;

  // Starts one check of `name`; checked() follows on the window thread.
  void check(const QString& name);
  // Drops the result of every check started so far.
  void stop();
  // A check is under way whose result will be delivered.
  bool checking() const { return checking_; }

  // Workers of all monitors that have not ended yet (a check under way).
  static int liveWorkers();

 signals:
  void checked(const QString& name, bool reachable);

 private:
  struct Shared;
  void deliver(const QString& name, unsigned generation, bool reachable);
  std::shared_ptr<Shared> shared_;
  bool checking_ = false;
};

}  // namespace saalwacht::console
