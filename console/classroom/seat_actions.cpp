#include "console/classroom/seat_actions.h"

#include "console/classroom/action_lock.h"
#include "console/classroom/command_link.h"
#include "console/classroom/messaging.h"
#include "console/classroom/room_view.h"
#include "console/classroom/screen_sharing.h"
#include "console/classroom/screenshots.h"
#include "console/classroom/seats.h"
#include "console/classroom/thumbnails.h"
#include "console/message_display.h"
#include "console/windows/dialogs.h"
#include "console/windows/main_window.h"

namespace saalwacht::console {
namespace {

constexpr const char* kActionItems[] = {"Schuelermonitorholen",       "Schuelermonitorfernsteuern",
                                        "Schuelermonitoranalleundfernsteuern", "Lehrermonitoruebertragen",
                                        "Monitordunkelschalten",       "Nachrichtsenden",
                                        "Rechnerherunterfahren",       "Screenshoterstellen",
                                        "Rechnerneustarten",           "Rechnerabmelden"};

}  // namespace

SeatActions::SeatActions(Parts parts, std::function<int()> preset, const QString& refusal, QObject* parent)
    : QObject(parent), p_(parts), preset_(std::move(preset)), refusal_(refusal) {}

void SeatActions::refuse() {
  p_.messages.show(&p_.window, QStringLiteral("Saalwacht"), refusal_, MessageDisplay::Kind::Plain);
}

QString SeatActions::caption(int action) const { return p_.window.action(kActionItems[action])->text(); }

void SeatActions::clicked(int seat) {
  // The lock, room plan editing (clicks drag then) and the close keep clicks away.
  if (p_.lock.engaged() || p_.window.planEdited() || !p_.lock.free()) return;
  run(seat, p_.window.actionList()->currentIndex());
}

void SeatActions::menuAction(int seat, int action) {
  // The menu does not open under the lock; nothing starts once the console closes.
  if (p_.lock.engaged() || !p_.lock.free()) return;
  run(seat, action);
}

bool SeatActions::menuOpening(int seat) {
  if (p_.lock.engaged() || !p_.lock.free()) return false;
  p_.view.prepareSeatMenu(seat);
  return true;
}

void SeatActions::run(int seat, int action) {
  const QString name = p_.seats.name(seat);
  if (name.isEmpty()) return;
  // The seat's link is that of the first seat with this name.
  const int linkSeat = p_.seats.lookup(name).value_or(seat);
  switch (action) {
    case 0:
      p_.sharing.view(name, preset_());
      break;
    case 1:
      if (p_.seats.state(seat) == SeatState::Normal) {
        p_.sharing.control(name);
      } else {
        refuse();
      }
      break;
    case 2:
      if (p_.seats.allNormal()) {
        auto report = p_.outcomes.begin(caption(2));
        p_.sharing.studentScreenToAll(seat, report);
      } else {
        refuse();
      }
      break;
    case 3:
      teacherToggle(seat, linkSeat, name);
      break;
    case 4:
      blankToggle(seat, linkSeat, name);
      break;
    case 5:
      p_.messaging.openFor(name);
      break;
    case 6:
      ask(p_.shutdownDialog, name);
      break;
    case 7:
      p_.screenshots.request(linkSeat);
      break;
    case 8:
      ask(p_.restartDialog, name);
      break;
    case 9:
      ask(p_.logOffDialog, name);
      break;
    default:
      break;
  }
}

void SeatActions::sendFor(int seat, int linkSeat, const QString& name, CommandKind kind, SeatState to,
                          std::shared_ptr<Outcomes::Report> report, std::function<void()> then) {
  p_.link.send(linkSeat, name, kind, {}, this,
               report->track(seat, name, [this, seat, name, to, then = std::move(then)](CommandFailure failure) {
                 // Renamed or deleted meanwhile: the seat is another PC's now.
                 if (failure != CommandFailure::None || p_.seats.name(seat) != name) return;
                 p_.seats.at(seat).setWanted(std::nullopt);
                 p_.seats.setState(seat, to);
                 if (to == SeatState::Dark) {
                   p_.thumbnails.disconnect(seat);
                 } else if (to == SeatState::Normal && p_.seats.reachable(seat)) {
                   p_.thumbnails.connectTo(seat, name);
                 }
                 if (then && !p_.lock.closing()) then();
               }));
}

void SeatActions::teacherToggle(int seat, int linkSeat, const QString& name) {
  // A transfer still on its way is taken back like one that shows.
  if (p_.sharing.handingOver(seat)) {
    p_.sharing.stopServer();
    return;
  }
  auto report = p_.outcomes.begin(caption(3));
  switch (p_.seats.state(seat)) {
    case SeatState::Dark:
      // Back to normal first; the teacher screen follows once the PC is.
      sendFor(seat, linkSeat, name, CommandKind::Reset, SeatState::Normal, report,
              [this, seat, report] { p_.sharing.teacherScreenToSeat(seat, report); });
      break;
    case SeatState::Teacher:
      // The transfer ends for every seat that shows it.
      p_.sharing.stopServer();
      break;
    case SeatState::Normal:
      p_.sharing.teacherScreenToSeat(seat, report);
      break;
    default:
      break;
  }
  report->close();
}

void SeatActions::blankToggle(int seat, int linkSeat, const QString& name) {
  auto report = p_.outcomes.begin(caption(4));
  // A teacher-screen seat loses it first; the server stops for every seat,
  // which all become normal again.
  if (p_.seats.state(seat) == SeatState::Teacher) p_.sharing.stopServer();
  if (p_.seats.state(seat) == SeatState::Dark) {
    sendFor(seat, linkSeat, name, CommandKind::Reset, SeatState::Normal, report);
  } else if (p_.seats.state(seat) == SeatState::Normal) {
    sendFor(seat, linkSeat, name, CommandKind::Blank, SeatState::Dark, report);
  }
  report->close();
}

void SeatActions::ask(ShutdownSeatDialog& dialog, const QString& name) {
  dialog.setComputerName(name);
  dialog.show();
  dialog.raise();
  dialog.setFocus();
}

void SeatActions::confirmShutdown() { confirmEnding(p_.shutdownDialog, CommandKind::Shutdown, 6); }
void SeatActions::confirmRestart() { confirmEnding(p_.restartDialog, CommandKind::Restart, 8); }
void SeatActions::confirmLogOff() { confirmEnding(p_.logOffDialog, CommandKind::LogOff, 9); }

void SeatActions::confirmEnding(ShutdownSeatDialog& dialog, CommandKind kind, int action) {
  dialog.hide();
  if (p_.lock.closing()) return;
  const QString name = dialog.findChild<QLabel*>(QStringLiteral("Label3"))->text();
  // The seat's own link carries it, so it is never dropped for a busy other one.
  if (auto seat = p_.seats.lookup(name)) {
    auto report = p_.outcomes.begin(caption(action));
    sendFor(*seat, *seat, name, kind, SeatState::Normal, report);
    report->close();
  }
}

}  // namespace saalwacht::console
