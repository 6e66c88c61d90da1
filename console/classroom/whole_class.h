#pragma once
// The whole-class buttons — "Alle zurücksetzen", "Alle dunkelschalten",
// "Lehrermonitor an Alle", "Nachricht an Alle", "Alle herunterfahren" — with
// "Alle neu starten" and "Alle abmelden" from the main menu, and
// the close sequence, which returns the class to normal before the console
// ends: internet locked, no teacher server, "Reset" to every reachable PC.
//
// A seat takes its new state when its PC confirmed the command; one that did
// not is marked, and the PCs that did not carry an action out are told once
// when its last command has ended. A PC that does not answer keeps the state
// asked for as wanted, and the seat walk asks it again when it answers.
//
// The close sequence runs as steps on the event loop; from its first step the
// console refuses every action, so nothing clicked meanwhile undoes it.
// Window thread only.

#include <QObject>
#include <functional>
#include <vector>

#include "console/classroom/outcomes.h"
#include "console/classroom/waiter.h"

class QWidget;

namespace saalwacht::console {

class ActionLock;
class CommandLink;
class InternetAccess;
class ExitWaitWindow;
class Messaging;
class Outcomes;
class ScreenSharing;
class Screenshots;
class SeatWalk;
class Seats;
class ShutdownAllDialog;
class Thumbnails;

class WholeClass : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    Seats& seats;
    ActionLock& lock;
    CommandLink& link;
    Thumbnails& thumbnails;
    ScreenSharing& sharing;
    SeatWalk& walk;
    InternetAccess& internet;
    Screenshots& screenshots;
    Messaging& messaging;
    ShutdownAllDialog& shutdownDialog;
    ShutdownAllDialog& restartDialog;
    ShutdownAllDialog& logOffDialog;
    ExitWaitWindow& exitWait;
    Outcomes& outcomes;
    QWidget& window;                // the main window: the buttons' captions
    std::vector<QWidget*> dialogs;  // hidden when the console closes
  };
  explicit WholeClass(Parts parts, QObject* parent = nullptr);

  // Also cancels a whole-class loop under way.
  void resetAll();
  void blankAll();
  void teacherToAll();
  void messageToAll();
  void askShutdownAll();
  // "JA" of the shutdown question for all seats.
  void confirmShutdownAll();
  void askRestartAll();
  void confirmRestartAll();
  void askLogOffAll();
  void confirmLogOffAll();

  // Runs the close sequence once; `finished` follows its last step (at most
  // 15 s for the resets to be delivered, then 1 s). PCs that were not reset
  // are named in the wait window, which then stays 5 s, unless `bySystem`
  // (the session ends: they are written to the standard error only).
  void close(std::function<void()> finished, bool bySystem = false);

 private:
  QString caption(const char* button) const;
  QString menuText(const char* item) const;
  void ask(ShutdownAllDialog& dialog);
  // Sends `kind` to every reachable named seat; each is normal once its PC
  // confirmed. A teacher-screen transfer ends first. `what` names it in the report.
  void endEverySeat(ShutdownAllDialog& dialog, CommandKind kind, const QString& what);
  // Sends `kind` to every reachable named seat; a seat takes `to` once its PC
  // confirmed; an unreachable seat whose state differs keeps `to` as wanted.
  void toEverySeat(CommandKind kind, SeatState to, const std::shared_ptr<Outcomes::Report>& report);
  // After a class-wide action: nothing took hold, so nothing stays locked.
  void releaseIfNothingHeld();
  Parts p_;
  Waiter deliveries_{this};  // Programmabbruch: at most 15 s for the resets
  Waiter lastPause_{this};   // Warte: 1 s
};

}  // namespace saalwacht::console
