#include "console/classroom/room_plan_editing.h"

#include <QMouseEvent>

#include "console/classroom/action_lock.h"
#include "console/classroom/command_link.h"
#include "console/classroom/outcomes.h"
#include "console/classroom/remote_password.h"
#include "console/classroom/room_view.h"
#include "console/classroom/screen_sharing.h"
#include "console/classroom/seat_walk.h"
#include "console/classroom/seats.h"
#include "console/classroom/thumbnails.h"
#include "console/message_display.h"
#include "console/wording.h"
#include "console/windows/dialogs.h"
#include "console/windows/main_window.h"

namespace saalwacht::console {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

RoomPlanEditing::RoomPlanEditing(Parts parts, QObject* parent) : QObject(parent), p_(std::move(parts)) {
  for (int seat = 1; seat <= kSeatCount; ++seat) p_.window.seatButton(seat)->installEventFilter(this);
  connect(&p_.lock, &ActionLock::sequenceEnded, this, [this] {
    if (!beginWhenFree_) return;
    beginWhenFree_ = false;
    begin();
  });
}

void RoomPlanEditing::layOut(const RoomPlan& plan) {
  plan_ = plan;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Seat& s = p_.seats.at(seat);
    const QString name = q(plan.names[seat - 1]);
    if (name != s.name()) freshSeat(seat);
    s.setName(name);
    s.setInPlan(!name.isEmpty());
    s.setHardwareAddress(q(plan.hardware[seat - 1]));
    if (!name.isEmpty()) {
      const auto& at = plan.positions[seat - 1];
      p_.window.seatPanel(seat)->move(at.left, at.top);
    }
  }
}

void RoomPlanEditing::freshSeat(int seat) {
  Seat& s = p_.seats.at(seat);
  s.setReachable(false);
  s.setState(SeatState::Normal);
  s.setWanted(std::nullopt);
  s.setOutcome(Outcome::None);
}

bool RoomPlanEditing::editing() const { return p_.window.planEdited(); }

void RoomPlanEditing::begin() {
  if (p_.lock.closing() || editing()) return;
  // A loop under way goes on over the seats it knows; editing waits for it.
  if (p_.lock.sequenceRunning()) {
    // Said at once and not waited for, so the teacher does not wonder why
    // editing opens by itself later.
    if (!beginWhenFree_) p_.messages.notify(&p_.window, QStringLiteral("Saalwacht"), waits_, MessageDisplay::Kind::Plain);
    beginWhenFree_ = true;
    return;
  }
  p_.walk.stop();
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    const Seat& s = p_.seats.at(seat);
    before_[seat - 1] = {s.name(), s.state(), s.wanted(), s.reachable()};
    p_.thumbnails.disconnect(seat);
  }
  p_.window.showEditBar(true);
  p_.window.action("Raumplan_bearbeiten")->setEnabled(false);
  p_.window.grid()->setVisible(!p_.backgroundSet());
  // Every seat in the plan can be dragged now.
  p_.view.refresh();
}

void RoomPlanEditing::addSeat() {
  if (!editing()) return;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Seat& s = p_.seats.at(seat);
    if (s.inPlan()) continue;
    p_.window.seatPanel(seat)->move(kNewSeatPosition.left, kNewSeatPosition.top);
    // A new seat is a new PC: nothing of the place's last one stays.
    freshSeat(seat);
    s.setInPlan(true);
    menuSeat_ = seat;
    openNameDialog(QString());
    return;
  }
}

void RoomPlanEditing::menuOpening(int seat) {
  menuSeat_ = seat;
  // A right click's release goes to the menu, so the press must not leave a drag behind.
  dragging_ = false;
  const bool named = !p_.seats.name(seat).isEmpty();
  p_.window.action("Rechneraktivieren1")->setEnabled(!named);
  p_.window.action("Rechnernamenaendern1")->setEnabled(named);
}

void RoomPlanEditing::deleteSeat(int seat) {
  if (!editing() || seat < 1 || seat > kSeatCount) return;
  Seat& s = p_.seats.at(seat);
  freshSeat(seat);
  s.setName(QString());
  s.setInPlan(false);
}

void RoomPlanEditing::enterName() { openNameDialog(QString()); }

void RoomPlanEditing::changeName() {
  if (menuSeat_) openNameDialog(p_.seats.name(menuSeat_));
}

void RoomPlanEditing::openNameDialog(const QString& name) {
  p_.nameDialog.nameField()->setText(name);
  p_.nameDialog.show();
  p_.nameDialog.raise();
}

void RoomPlanEditing::nameChosen() {
  // "OK" names whichever seat the edit menu was last opened on.
  if (!editing() || menuSeat_ < 1 || menuSeat_ > kSeatCount) return;
  Seat& s = p_.seats.at(menuSeat_);
  const QString name = p_.nameDialog.nameField()->text();
  if (name == s.name()) return;
  freshSeat(menuSeat_);
  s.setName(name);
}

void RoomPlanEditing::leaveEditMode() {
  p_.nameDialog.hide();
  p_.window.showEditBar(false);
  p_.window.action("Raumplan_bearbeiten")->setEnabled(true);
  p_.window.grid()->hide();
  dragging_ = false;
  // The seat menu is back: seats take clicks as the lock says.
  p_.view.refresh();
}

void RoomPlanEditing::returnDeparted() {
  auto report = p_.outcomes.begin(p_.window.barButton("Raumplanspeichern")->text());
  bool transfer = false;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    const Before& was = before_[seat - 1];
    if (was.name.isEmpty() || was.name == p_.seats.name(seat)) continue;
    // The PC left the plan (or its seat now names another): what was asked
    // of it ends, or it would stay so with nobody to see it.
    const SeatState state = was.wanted.value_or(was.state);
    if (state == SeatState::Dark || was.state == SeatState::Dark) {
      if (was.reachable) p_.link.send(seat, was.name, CommandKind::Reset, {}, this, report->track(0, was.name));
    } else if (state != SeatState::Normal) {
      transfer = true;
    }
  }
  // A transfer ends for all: the server stops, and the others become normal.
  if (transfer) p_.sharing.stopServer();
  report->close();
}

void RoomPlanEditing::save() {
  if (!editing()) return;
  RoomPlan plan;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    const QString name = p_.seats.name(seat);
    if (!ProfileFile::canHoldValue(name.toStdString())) {
      p_.messages.show(&p_.window, QStringLiteral("Saalwacht"), QString(lineBreak_).arg(seat),
                       MessageDisplay::Kind::Error);
      return;
    }
    plan.names[seat - 1] = name.toStdString();
    plan.hardware[seat - 1] = p_.seats.at(seat).hardwareAddress().toStdString();
    plan.positions[seat - 1] = {p_.window.seatPanel(seat)->x(), p_.window.seatPanel(seat)->y()};
  }
  const auto failed =
      updateConfiguration(p_.configuration, [&](ProfileFile& profile) { storeRoomPlan(profile, plan); });
  if (failed) {
    // Still editing: the teacher's plan stays on screen for another try.
    p_.messages.show(&p_.window, QStringLiteral("Saalwacht"),
                     QString(writeFailed_).arg(q(failed->file.string()), say(p_.wording, failed->reason)),
                     MessageDisplay::Kind::Error);
    return;
  }
  plan_ = plan;
  returnDeparted();
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Seat& s = p_.seats.at(seat);
    s.setInPlan(!s.name().isEmpty());
  }
  leaveEditMode();
  // The plan is written; a store that cannot be written keeps what it holds.
  if (auto error = p_.password.rewrite()) {
    p_.messages.show(&p_.window, QStringLiteral("Saalwacht"), *error, MessageDisplay::Kind::Error);
  }
  p_.walk.startAtFirstSeat();
}

void RoomPlanEditing::cancel() {
  if (!editing()) return;
  leaveEditMode();
  // Only [Raum] is read again: names, places and visibility; states stay.
  std::optional<QString> error;
  auto loaded = ProfileFile::load(p_.configuration);
  if (auto* failure = std::get_if<ProfileLoadError>(&loaded)) {
    error = say(p_.wording, failure->message);
  } else {
    auto result = loadRoomPlan(std::get<ProfileFile>(loaded));
    if (auto* conversion = std::get_if<ConversionError>(&result)) {
      error = say(p_.wording, conversion->message());
    } else {
      plan_ = std::get<RoomPlan>(std::move(result));
    }
  }
  // A [Raum] that cannot be read leaves the plan as it was last read or saved.
  layOut(plan_);
  // A seat that names its PC again has all it had before the edit.
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    const Before& was = before_[seat - 1];
    Seat& s = p_.seats.at(seat);
    if (was.name.isEmpty() || was.name != s.name()) continue;
    s.setState(was.state);
    s.setWanted(was.wanted);
    s.setReachable(was.reachable);
  }
  if (error) p_.messages.show(&p_.window, QStringLiteral("Saalwacht"), *error, MessageDisplay::Kind::Error);
  if (p_.lock.closing()) return;
  p_.walk.start();
  p_.password.askLater();
}

bool RoomPlanEditing::eventFilter(QObject* watched, QEvent* event) {
  auto* button = qobject_cast<SeatButton*>(watched);
  if (!button) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (editing()) dragging_ = true;
      grab_ = static_cast<QMouseEvent*>(event)->position().toPoint();
      break;
    case QEvent::MouseMove:
      if (dragging_ && editing()) {
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        QWidget* panel = p_.window.seatPanel(button->seat());
        panel->move(draggedPosition(panel->x(), at.x(), grab_.x(), p_.window.roomPlan()->width()),
                    draggedPosition(panel->y(), at.y(), grab_.y(), p_.window.roomPlan()->height()));
      }
      break;
    case QEvent::MouseButtonRelease:
      dragging_ = false;
      break;
    default:
      break;
  }
  return false;
}

}  // namespace saalwacht::console
