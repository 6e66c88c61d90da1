#pragma once
// Room plan editing: the seats laid out from [Raum], and the edit mode in
// which the teacher drags seats in 8-pixel steps, adds, names, renames and
// deletes them, and then saves the plan to the configuration file or cancels.
// While editing, the seat walk is stopped and seat clicks drag. Editing asked
// for while a whole-class loop runs begins when the loop has ended, so the
// loop never meets seats that editing has enabled.
//
// A seat is one PC: a seat deleted or renamed first returns its PC to normal
// ("Speichern" resets a blanked one and ends a transfer to it), and its place
// starts normal for the PC named there now. A seat whose name did not change
// keeps all it had, so saving or cancelling sends nothing to its PC.
// Window thread only.

#include <QObject>
#include <QPoint>
#include <filesystem>
#include <array>
#include <functional>
#include <optional>

#include "console/core/configuration.h"
#include "console/core/interface_texts.h"
#include "console/seat_plan.h"

namespace saalwacht::console {

class ActionLock;
class CommandLink;
class MainWindow;
class MessageDisplay;
class Outcomes;
class RemotePassword;
class RoomView;
class ScreenSharing;
class SeatNameDialog;
class SeatWalk;
class Seats;
class Thumbnails;

class RoomPlanEditing : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    MainWindow& window;
    SeatNameDialog& nameDialog;
    MessageDisplay& messages;
    Seats& seats;
    ActionLock& lock;
    Thumbnails& thumbnails;
    SeatWalk& walk;
    RemotePassword& password;
    RoomView& view;
    CommandLink& link;
    ScreenSharing& sharing;
    Outcomes& outcomes;
    std::filesystem::path configuration;  // saalwacht.ini
    std::function<bool()> backgroundSet;  // a background picture is chosen (no grid then)
    const InterfaceTexts& wording;        // for what saalwacht.ini reports
  };
  explicit RoomPlanEditing(Parts parts, QObject* parent = nullptr);
  // What "Speichern" says of a name with a line break (%1: the seat).
  void setLineBreakText(const QString& text) { lineBreak_ = text; }
  // What "Speichern" says when saalwacht.ini cannot be written (%1: the file, %2: why).
  void setWriteFailedText(const QString& text) { writeFailed_ = text; }
  // What a request to edit during a whole-class loop says.
  void setWaitText(const QString& text) { waits_ = text; }

  // Names, places and visibility of the seats from `plan`. A seat keeps its
  // state and reachability when its name stays; one whose name changes is
  // normal and waits for its PC's first answer.
  void layOut(const RoomPlan& plan);
  // The plan as last read or saved.
  const RoomPlan& plan() const { return plan_; }

  bool editing() const;
  // Menu "Raumplan".
  void begin();
  // "Neuer Rechner": the lowest-numbered seat not in the plan, at 320, 10, and the name dialog.
  void addSeat();
  // The edit menu on `seat`: which items fit its name.
  void menuOpening(int seat);
  int menuSeat() const { return menuSeat_; }
  void deleteSeat(int seat);    // "Rechner löschen"
  void enterName();             // "Rechnername eintragen"
  void changeName();            // "Rechnername ändern"
  void nameChosen();            // "OK" of the name dialog
  // "Speichern": writes [Raum] and the picture store and starts the walk at
  // the first seat. A plan that cannot be written is reported and the edit
  // goes on, so nothing is lost.
  void save();
  // "Abbrechen": [Raum] again, the walk goes on from its cursor. A [Raum]
  // that cannot be read is reported and the plan as last read stays.
  void cancel();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void leaveEditMode();
  void openNameDialog(const QString& name);
  // The seat now stands for another PC (or none): it starts afresh.
  void freshSeat(int seat);
  // Seats whose PC left the plan: their PCs go back to normal.
  void returnDeparted();

  // Each seat as editing found it: the PC it stood for and what it knew of it.
  struct Before {
    QString name;
    SeatState state = SeatState::Normal;
    std::optional<SeatState> wanted;
    bool reachable = false;
  };
  std::array<Before, kSeatCount> before_{};

  Parts p_;
  QString waits_ = QStringLiteral(
      "Der Raumplan wird bearbeitet, sobald die laufende Aktion für alle Rechner fertig ist oder mit \"Alle "
      "zurücksetzen\" abgebrochen wurde.");
  QString lineBreak_ = QStringLiteral(
      "Der Rechnername von Platz %1 enthält einen Zeilenumbruch und kann nicht gespeichert werden.");
  QString writeFailed_ = QStringLiteral("In %1 kann nicht geschrieben werden: %2. Die Änderungen bleiben stehen; speichern Sie noch einmal, sobald das behoben ist.");
  RoomPlan plan_;
  int menuSeat_ = 0;  // the seat the edit menu was last opened on
  bool dragging_ = false;
  QPoint grab_;
  bool beginWhenFree_ = false;
};

}  // namespace saalwacht::console
