#include "console/classroom/whole_class.h"

#include <QAbstractButton>
#include <QAction>
#include <QWidget>
#include <cstdio>

#include "console/classroom/action_lock.h"
#include "console/classroom/command_link.h"
#include "console/classroom/internet_access.h"
#include "console/classroom/messaging.h"
#include "console/classroom/screen_sharing.h"
#include "console/classroom/screenshots.h"
#include "console/classroom/seat_walk.h"
#include "console/classroom/seats.h"
#include "console/classroom/thumbnails.h"
#include "console/windows/dialogs.h"

namespace saalwacht::console {

WholeClass::WholeClass(Parts parts, QObject* parent) : QObject(parent), p_(std::move(parts)) {
  deliveries_.setObjectName(QStringLiteral("Programmabbruch"));
  lastPause_.setObjectName(QStringLiteral("Warte"));
}

QString WholeClass::caption(const char* button) const {
  auto* found = p_.window.findChild<QAbstractButton*>(QString::fromLatin1(button));
  return found ? found->text() : QString();
}

QString WholeClass::menuText(const char* item) const {
  auto* found = p_.window.findChild<QAction*>(QString::fromLatin1(item));
  return found ? found->text() : QString();
}

void WholeClass::toEverySeat(CommandKind kind, SeatState to, const std::shared_ptr<Outcomes::Report>& report) {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Seat& s = p_.seats.at(seat);
    if (s.name().isEmpty()) continue;
    if (!s.reachable()) {
      // Asked again when the PC answers; a seat already there needs nothing.
      s.setWanted(s.state() == to ? std::nullopt : std::optional<SeatState>(to));
      continue;
    }
    const QString name = s.name();
    p_.link.send(seat, name, kind, {}, this,
                 report->track(seat, name, [this, seat, name, to](CommandFailure failure) {
                   Seat& again = p_.seats.at(seat);
                   if (again.name() != name) return;
                   if (failure != CommandFailure::None) return;
                   again.setWanted(std::nullopt);
                   again.setState(to);
                   if (to == SeatState::Dark) {
                     p_.thumbnails.disconnect(seat);
                     p_.thumbnails.setVisible(seat, false);
                   } else if (again.reachable()) {
                     p_.thumbnails.connectTo(seat, name);
                   }
                 }));
  }
}

void WholeClass::releaseIfNothingHeld() {
  if (p_.lock.closing() || p_.lock.sequenceRunning()) return;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    if (p_.seats.state(seat) != SeatState::Normal || p_.seats.at(seat).wanted()) return;
  }
  p_.lock.release();
}

void WholeClass::resetAll() {
  if (p_.lock.closing()) return;
  // A loop under way ends where it stands; the reset below then returns
  // every PC to normal, those the loop reached among them.
  if (p_.lock.sequenceRunning()) p_.sharing.cancelLoop();
  if (!p_.lock.free()) return;
  auto report = p_.outcomes.begin(caption("alle_zuruecksetzen_button"));
  // Every transfer ends with the server, and its seats are normal at once.
  p_.sharing.stopServer();
  toEverySeat(CommandKind::Reset, SeatState::Normal, report);
  report->close();
  p_.lock.release();
}

void WholeClass::blankAll() {
  if (!p_.lock.free() || p_.lock.engaged()) return;
  p_.lock.engage();
  // Once the last PC has answered: a class none of whose PCs went dark is not locked.
  auto report = p_.outcomes.begin(caption("alle_dunkelschalten_button"), {}, [this] { releaseIfNothingHeld(); });
  toEverySeat(CommandKind::Blank, SeatState::Dark, report);
  report->close();
}

void WholeClass::teacherToAll() {
  if (!p_.lock.free() || p_.lock.engaged()) return;
  p_.sharing.teacherScreenToAll(p_.outcomes.begin(caption("lehrer_an_alle_button")));
}

void WholeClass::messageToAll() {
  if (!p_.lock.free()) return;
  p_.messaging.openForAll();
}

void WholeClass::ask(ShutdownAllDialog& dialog) {
  if (!p_.lock.free()) return;
  dialog.show();
  dialog.raise();
  dialog.setFocus();
}

void WholeClass::askShutdownAll() { ask(p_.shutdownDialog); }
void WholeClass::askRestartAll() { ask(p_.restartDialog); }
void WholeClass::askLogOffAll() { ask(p_.logOffDialog); }

void WholeClass::confirmShutdownAll() {
  endEverySeat(p_.shutdownDialog, CommandKind::Shutdown, caption("alle_herunterfahren_button"));
}

void WholeClass::confirmRestartAll() {
  endEverySeat(p_.restartDialog, CommandKind::Restart, menuText("Alleneustarten1"));
}

void WholeClass::confirmLogOffAll() {
  endEverySeat(p_.logOffDialog, CommandKind::LogOff, menuText("Alleabmelden1"));
}

void WholeClass::endEverySeat(ShutdownAllDialog& dialog, CommandKind kind, const QString& what) {
  dialog.hide();
  if (!p_.lock.free()) return;
  p_.sharing.stopServer();
  auto report = p_.outcomes.begin(what);
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Seat& s = p_.seats.at(seat);
    if (!s.reachable() || s.name().isEmpty()) continue;
    const QString name = s.name();
    p_.link.send(seat, name, kind, {}, this,
                 report->track(seat, name, [this, seat, name](CommandFailure failure) {
                   if (failure != CommandFailure::None || p_.seats.name(seat) != name) return;
                   p_.seats.at(seat).setWanted(std::nullopt);
                   p_.seats.setState(seat, SeatState::Normal);
                 }));
  }
  report->close();
}

void WholeClass::close(std::function<void()> finished, bool bySystem) {
  if (p_.lock.closing()) return;
  // From here on every action is refused; the wait window takes the input.
  p_.lock.beginClosing();
  for (QWidget* dialog : p_.dialogs) dialog->hide();
  p_.exitWait.setWindowModality(Qt::ApplicationModal);
  p_.exitWait.show();
  p_.exitWait.raise();
  p_.walk.stop();
  p_.internet.stopPolling();
  p_.thumbnails.setShown(false);
  p_.sharing.cancelLoop();
  p_.screenshots.cancelAll();
  p_.internet.lock();
  p_.sharing.stopServer();
  auto failures = std::make_shared<QString>();
  auto report = p_.outcomes.begin(p_.outcomes.texts().closing, [failures](const QString& text) { *failures = text; });
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Seat& s = p_.seats.at(seat);
    if (s.name().isEmpty()) continue;
    if (!s.reachable()) {
      // A PC that does not answer cannot be reset; if it was asked for
      // something, the teacher should know it may stay so.
      if (s.state() != SeatState::Normal || (s.wanted() && *s.wanted() != SeatState::Normal)) {
        report->expect();
        report->failed(seat, s.name(), Outcome::NotReached, p_.outcomes.texts().offline);
      }
      continue;
    }
    const QString name = s.name();
    // Never behind a screenshot exchange that may not end within the wait.
    p_.link.sendWithoutWaiting(seat, name, CommandKind::Reset, this,
                               report->track(seat, name, [this, seat, name](CommandFailure failure) {
                                 if (failure == CommandFailure::None && p_.seats.name(seat) == name) {
                                   p_.seats.setState(seat, SeatState::Normal);
                                 }
                               }));
    p_.thumbnails.disconnect(seat);
  }
  report->close();
  // Every reset is through or has failed before the console goes, so no
  // student PC stays blanked unnoticed, and a server stopped while it started
  // has been ended; a PC that does not answer costs at most 15 s.
  deliveries_.until(
      [this] { return p_.link.outstanding(CommandKind::Reset) == 0 && p_.sharing.serverSettled(); },
      std::chrono::seconds(15), [this, bySystem, failures, finished = std::move(finished)](bool) {
        std::chrono::milliseconds pause(1000);
        if (!failures->isEmpty()) {
          if (bySystem) {
            std::fprintf(stderr, "saalwacht: %s\n", failures->toLocal8Bit().constData());
          } else {
            // Long enough to read which PCs the teacher must look at.
            p_.exitWait.showReport(*failures);
            pause = std::chrono::milliseconds(5000);
          }
        }
        lastPause_.pause(pause, [this, finished] {
          p_.exitWait.hide();
          finished();
        });
      });
}

}  // namespace saalwacht::console
