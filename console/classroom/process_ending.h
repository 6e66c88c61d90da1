#pragma once
// Ends processes held by their handles without ever waiting on the window
// thread: each is asked to end, one that still runs after the grace is
// killed, and the step that follows runs once the handles say every one has
// ended (or, should a killed one linger, once the bound after the kill has
// passed). Destroying it kills what still runs and waits for nothing.
// Window thread only.

#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace saalwacht::platform {
class ProcessHandle;
}

namespace saalwacht::console {

class ProcessEnding : public QObject {
  Q_OBJECT
 public:
  // A stopped program gets `grace` to end by itself before it is killed,
  // then `killedGone` to be gone.
  explicit ProcessEnding(QObject* parent, std::chrono::milliseconds grace = std::chrono::milliseconds(100),
                         std::chrono::milliseconds killedGone = std::chrono::milliseconds(1000));
  ~ProcessEnding() override;

  // Ends `processes`; `then(allGone)` follows on a later turn of the loop,
  // also for an empty list. Several endings may run side by side.
  void end(std::vector<std::unique_ptr<platform::ProcessHandle>> processes, std::function<void(bool allGone)> then = {});
  // An ending is under way.
  bool ending() const { return !batches_.empty(); }

 private:
  struct Batch;
  void ended(unsigned batch, std::size_t index);
  void finish(unsigned batch, bool allGone);

  std::chrono::milliseconds grace_;
  std::chrono::milliseconds killedGone_;
  unsigned next_ = 0;
  std::map<unsigned, std::unique_ptr<Batch>> batches_;
};

}  // namespace saalwacht::console
