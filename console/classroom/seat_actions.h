#pragma once
// The ten actions on one seat, from the action list and a left click, or
// from the seat menu: dispatch and its guards, the two toggles (teacher
// screen, blank), and the shutdown, restart and log-off of one seat, each
// after its question. A seat changes its state when
// its PC confirmed the command; the outcome marks it, and a failure is told.
// The VNC steps are screen sharing's, the message and screenshot ones their
// capabilities'. Window thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "console/classroom/outcomes.h"

namespace saalwacht::console {

class ActionLock;
class CommandLink;
class MainWindow;
class MessageDisplay;
class Messaging;
class Outcomes;
class RoomView;
class ScreenSharing;
class Screenshots;
class Seats;
class ShutdownSeatDialog;
class Thumbnails;

class SeatActions : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    MainWindow& window;
    ShutdownSeatDialog& shutdownDialog;
    ShutdownSeatDialog& restartDialog;
    ShutdownSeatDialog& logOffDialog;
    MessageDisplay& messages;
    Seats& seats;
    ActionLock& lock;
    CommandLink& link;
    Thumbnails& thumbnails;
    ScreenSharing& sharing;
    Messaging& messaging;
    Screenshots& screenshots;
    Outcomes& outcomes;
    RoomView& view;
  };
  // `preset`: the picture-size preset (1..3) the settings have checked.
  SeatActions(Parts parts, std::function<int()> preset, const QString& refusal, QObject* parent = nullptr);

  // A left click with the action chosen in the action list.
  void clicked(int seat);
  // An item of the seat menu (0..9) for `seat`.
  void menuAction(int seat, int action);
  // Before the seat menu opens on `seat`; false when it must stay shut.
  bool menuOpening(int seat);
  // "JA" of the shutdown, restart and log-off questions for one seat.
  void confirmShutdown();
  void confirmRestart();
  void confirmLogOff();

  void setRefusal(const QString& text) { refusal_ = text; }

 private:
  void run(int seat, int action);
  void refuse();
  void ask(ShutdownSeatDialog& dialog, const QString& name);
  // The seat named in `dialog` gets `kind`; once its PC confirmed, it is normal.
  void confirmEnding(ShutdownSeatDialog& dialog, CommandKind kind, int action);
  void teacherToggle(int seat, int linkSeat, const QString& name);
  void blankToggle(int seat, int linkSeat, const QString& name);
  // Sends the command that takes `seat` to `to`; the seat changes once its
  // PC confirmed it, then `then` follows (only then).
  void sendFor(int seat, int linkSeat, const QString& name, CommandKind kind, SeatState to,
               std::shared_ptr<Outcomes::Report> report, std::function<void()> then = {});
  QString caption(int action) const;

  Parts p_;
  std::function<int()> preset_;
  QString refusal_;
};

}  // namespace saalwacht::console
