#include "console/classroom/process_ending.h"

#include <QTimer>

#include "platform/processes.h"

namespace saalwacht::console {

struct ProcessEnding::Batch {
  std::vector<std::unique_ptr<platform::ProcessHandle>> processes;
  std::vector<bool> gone;
  std::size_t left = 0;
  std::function<void(bool)> then;
  QTimer timer;  // the grace, then the bound after the kill
  bool killed = false;
};

ProcessEnding::ProcessEnding(QObject* parent, std::chrono::milliseconds grace, std::chrono::milliseconds killedGone)
    : QObject(parent), grace_(grace), killedGone_(killedGone) {}

ProcessEnding::~ProcessEnding() {
  // The console goes: what did not end by itself is not left running, and
  // no report of the handles reaches this object any more.
  for (auto& [id, batch] : batches_) {
    for (std::size_t i = 0; i < batch->processes.size(); ++i) {
      if (!batch->gone[i]) batch->processes[i]->kill();
    }
  }
  batches_.clear();
}

void ProcessEnding::end(std::vector<std::unique_ptr<platform::ProcessHandle>> processes,
                        std::function<void(bool)> then) {
  const unsigned id = ++next_;
  auto batch = std::make_unique<Batch>();
  batch->processes = std::move(processes);
  batch->gone.assign(batch->processes.size(), false);
  batch->left = batch->processes.size();
  batch->then = std::move(then);
  batch->timer.setSingleShot(true);
  connect(&batch->timer, &QTimer::timeout, this, [this, id] {
    const auto found = batches_.find(id);
    if (found == batches_.end()) return;
    Batch& b = *found->second;
    if (b.killed) return finish(id, false);
    b.killed = true;
    for (std::size_t i = 0; i < b.processes.size(); ++i) {
      if (!b.gone[i]) b.processes[i]->kill();
    }
    b.timer.start(killedGone_);
  });
  Batch& b = *batch;
  batches_.emplace(id, std::move(batch));
  if (b.left == 0) {
    QTimer::singleShot(0, this, [this, id] { finish(id, true); });
    return;
  }
  for (std::size_t i = 0; i < b.processes.size(); ++i) {
    b.processes[i]->requestEnd();
    // Reported on a platform thread; the count is kept on this one.
    b.processes[i]->onEnd([this, id, i] {
      QMetaObject::invokeMethod(this, [this, id, i] { ended(id, i); }, Qt::QueuedConnection);
    });
  }
  b.timer.start(grace_);
}

void ProcessEnding::ended(unsigned id, std::size_t index) {
  const auto found = batches_.find(id);
  if (found == batches_.end()) return;
  Batch& b = *found->second;
  if (b.gone[index]) return;
  b.gone[index] = true;
  if (--b.left == 0) finish(id, true);
}

void ProcessEnding::finish(unsigned id, bool allGone) {
  const auto found = batches_.find(id);
  if (found == batches_.end()) return;
  std::shared_ptr<Batch> batch = std::move(found->second);
  batches_.erase(found);
  batch->timer.stop();
  auto then = std::move(batch->then);
  // Its timer may be the one that called: it goes on the next turn.
  QTimer::singleShot(0, this, [batch] {});
  if (then) then(allGone);
}

}  // namespace saalwacht::console
