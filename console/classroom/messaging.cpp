/*
 * Sends the text typed in the message dialog to the seat named as the dialog's target, or to every
 * reachable named seat when the target is the all-marker. Each send is tracked in one outcome
 * report.
 */
#include "console/classroom/messaging.h"

#include "console/classroom/action_lock.h"
#include "console/classroom/command_link.h"
#include "console/classroom/outcomes.h"
#include "console/classroom/seats.h"
#include "console/message_display.h"
#include "console/windows/dialogs.h"

namespace saalwacht::console {

Messaging::Messaging(MessageDialog& dialog, MessageDisplay& messages, Seats& seats, CommandLink& link,
                     ActionLock& lock, Outcomes& outcomes, QObject* parent)
    : QObject(parent),
      dialog_(dialog),
      messages_(messages),
      seats_(seats),
      link_(link),
      lock_(lock),
      outcomes_(outcomes) {}

void Messaging::openFor(const QString& name) {
  dialog_.setTarget(name);
  dialog_.show();
  dialog_.raise();
  dialog_.setFocus();
}

void Messaging::openForAll() { openFor(texts_.allMarker); }

void Messaging::send() {
  // Once the close sequence runs, nothing more is sent and the dialog stays as it is.
  if (lock_.closing()) return;
  const QString text = dialog_.textField()->toPlainText();
  if (text.isEmpty()) {
    messages_.show(&dialog_, dialog_.windowTitle(), texts_.emptyWarning, MessageDisplay::Kind::Plain);
    return;
  }
  const QString target = dialog_.target();
  auto report = outcomes_.begin(dialog_.windowTitle());
  if (target == texts_.allMarker) {
    for (int seat = 1; seat <= kSeatCount; ++seat) {
      // Unreachable or unnamed seats get nothing and no line in the report.
      if (!seats_.reachable(seat) || seats_.name(seat).isEmpty()) continue;
      link_.send(seat, seats_.name(seat), CommandKind::Message, text, this, report->track(seat, seats_.name(seat)));
    }
  } else if (auto seat = seats_.lookup(target)) {
    // A target that no seat carries sends nothing, and the report closes with nothing tracked.
    link_.send(*seat, target, CommandKind::Message, text, this, report->track(*seat, target));
  }
  // Closing only after every send is tracked lets the report speak once all of them have ended;
  // with none tracked it settles here at once.
  report->close();
  dialog_.hide();
}

}  // namespace saalwacht::console
