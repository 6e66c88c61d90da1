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
#include <utility>

namespace saalwacht::platform {
class EchoTest;
class NeighbourTable;
}

namespace saalwacht::console {

class ReachabilityMonitor : public QObject {
  Q_OBJECT
 public:
  // `echo` and `neighbours` are used only on the worker thread and must
  // outlive the worker, which may be in a check after the monitor has gone:
  // the program keeps them to its end. With `neighbours`, a PC that answered
  // is looked up in the neighbour table, so its hardware address is learnt.
  explicit ReachabilityMonitor(platform::EchoTest& echo, platform::NeighbourTable* neighbours = nullptr,
                               QObject* parent = nullptr);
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
  // Just before checked() of a PC that answered: the IPv4 address it answered
  // from and the hardware address the neighbour table holds for it (empty
  // when it holds none, the PC lies beyond a router).
  void answeredFrom(const QString& name, const QString& ipv4, const QString& hardware);
  void checked(const QString& name, bool reachable);

 private:
  struct Shared;
  void deliver(const QString& name, unsigned generation, bool reachable, const std::pair<QString, QString>& learnt);
  std::shared_ptr<Shared> shared_;
  bool checking_ = false;
};

}  // namespace saalwacht::console
