#pragma once
// What keeps the teacher's clicks away from actions that would interfere:
// - the action lock: engaged by the whole-class actions and "Schülermonitor an
//   Alle", released by "Alle zurücksetzen" (and by a whole-class action that
//   ends with every seat normal, as nothing of it took hold);
// - a whole-class loop under way: "Alle zurücksetzen" waits for its end, and
//   room plan editing too;
// - the close sequence: from its start every action is refused.
// It holds the state only; which controls that disables is derived in one
// place (room_view.h) from this and the seats. Window thread only.

#include <QObject>

namespace saalwacht::console {

class ActionLock : public QObject {
  Q_OBJECT
 public:
  explicit ActionLock(QObject* parent = nullptr) : QObject(parent) {}

  void engage();
  void release();
  bool engaged() const { return engaged_; }

  // A whole-class loop begins or ends; sequenceEnded() follows its end.
  void beginSequence();
  void endSequence();
  bool sequenceRunning() const { return sequence_; }

  void beginClosing();
  bool closing() const { return closing_; }
  // A new action may start: not closing and no loop under way.
  bool free() const { return !closing_ && !sequence_; }

 signals:
  void changed();
  void sequenceEnded();

 private:
  bool engaged_ = false;
  bool sequence_ = false;
  bool closing_ = false;
};

}  // namespace saalwacht::console
