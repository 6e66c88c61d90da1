#include "console/classroom/room_view.h"

#include <QLabel>

#include "console/classroom/action_lock.h"
#include "console/classroom/seats.h"
#include "console/windows/main_window.h"

namespace saalwacht::console {

RoomView::RoomView(MainWindow& window, Seats& seats, ActionLock& lock, QObject* parent)
    : QObject(parent), window_(window), seats_(seats), lock_(lock) {
  connect(&seats_, &Seats::seatChanged, this, [this](int seat) {
    drawSeat(seat);
    deriveControls();
  });
  connect(&lock_, &ActionLock::changed, this, &RoomView::refresh);
  refresh();
}

void RoomView::setTexts(const Texts& texts) {
  texts_ = texts;
  refresh();
}

void RoomView::refresh() {
  for (int seat = 1; seat <= kSeatCount; ++seat) drawSeat(seat);
  deriveControls();
}

void RoomView::drawSeat(int number) {
  const Seat& seat = seats_.at(number);
  SeatButton* button = window_.seatButton(number);
  QWidget* panel = window_.seatPanel(number);
  const bool editing = window_.planEdited();
  button->setText(seat.name());
  button->setState(seat.state());
  // While the plan is edited every seat in it can be dragged.
  button->setEnabled(editing ? seat.inPlan() : seat.reachable() && seat.inPlan());
  panel->setVisible(seat.inPlan());
  button->setVisible(seat.inPlan());
  if (seat.marked()) {
    button->setMark(SeatButton::Mark::Failed, seat.reason());
  } else if (seat.starting()) {
    button->setMark(SeatButton::Mark::Starting, texts_.starting);
  } else if (seat.wanted()) {
    button->setMark(SeatButton::Mark::Pending, texts_.wanted);
  } else {
    const QString key = pcKeys_ && !seat.name().isEmpty() ? pcKeys_(seat.name()) : QString();
    button->setMark(SeatButton::Mark::None, key.isEmpty() ? QString() : QString(texts_.pcKey).arg(key));
  }
  // Seats take no clicks under the lock, but are dragged while editing.
  button->setCursor(lock_.engaged() && !editing ? Qt::ForbiddenCursor : Qt::PointingHandCursor);
}

void RoomView::deriveControls() {
  // Under the lock, during a loop and while closing only "Alle zurücksetzen"
  // may be usable; the two transfers exclude what would undo them.
  const bool held = lock_.engaged() || lock_.sequenceRunning() || lock_.closing();
  window_.barButton("lehrer_an_alle_button")->setEnabled(!held && seats_.allNormal());
  window_.barButton("alle_dunkelschalten_button")->setEnabled(!held && !seats_.any(SeatState::Teacher));
  window_.barButton("alle_herunterfahren_button")->setEnabled(!held);
  window_.action("Alleneustarten1")->setEnabled(!held);
  window_.action("Alleabmelden1")->setEnabled(!held);
  window_.barButton("nachricht_an_alle_button")->setEnabled(!held);
  // "Alle zurücksetzen" also cancels a loop under way.
  window_.barButton("alle_zuruecksetzen_button")->setEnabled(!lock_.closing());
  // Switching PCs on changes no seat's state, so no lock keeps it away.
  window_.barButton("alle_einschalten_button")->setEnabled(!lock_.closing());
  window_.action("Alleeinschalten1")->setEnabled(!lock_.closing());
  window_.actionList()->setEnabled(!held);
}

void RoomView::showProgress(int done, int total, const QString& pc) {
  auto* info = window_.findChild<QLabel*>(QStringLiteral("Actionbox_Infotext"));
  if (!info) return;
  if (!inProgress_) infoText_ = info->text();
  inProgress_ = true;
  info->setText(QString(texts_.progress).arg(done).arg(total).arg(pc));
}

void RoomView::progressEnded() {
  if (!inProgress_) return;
  inProgress_ = false;
  if (auto* info = window_.findChild<QLabel*>(QStringLiteral("Actionbox_Infotext"))) info->setText(infoText_);
}

void RoomView::prepareSeatMenu(int seat) {
  // The student screen goes to all only from a normal seat (the action
  // itself refuses a room that is not all normal, with a message).
  window_.action("Schuelermonitoranalleundfernsteuern")->setEnabled(seats_.state(seat) == SeatState::Normal);
}

}  // namespace saalwacht::console
