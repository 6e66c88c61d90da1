/*
 * Each method changes one of the three flags and emits changed() only when that flag actually
 * changes, so repeated calls do nothing. endSequence() also emits sequenceEnded(), after
 * changed().
 */
#include "console/classroom/action_lock.h"

namespace saalwacht::console {

void ActionLock::engage() {
  if (engaged_) return;
  engaged_ = true;
  emit changed();
}

void ActionLock::release() {
  if (!engaged_) return;
  engaged_ = false;
  emit changed();
}

void ActionLock::beginSequence() {
  if (sequence_) return;
  sequence_ = true;
  emit changed();
}

void ActionLock::endSequence() {
  if (!sequence_) return;
  sequence_ = false;
  emit changed();
  emit sequenceEnded();
}

void ActionLock::beginClosing() {
  if (closing_) return;
  closing_ = true;
  emit changed();
}

}  // namespace saalwacht::console
