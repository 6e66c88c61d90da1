#pragma once
// Draws the room model (seats.h) on the main window and derives, in this one
// place, which controls the teacher can use: every seat button's name,
// picture, greying, visibility, failure mark and cursor, the whole-class
// buttons, the action list and the seat menu's items. Nothing else enables
// or disables them, so the same state always shows the same controls,
// whichever way the teacher got there. Window thread only.

#include <QObject>
#include <QString>
#include <functional>

namespace saalwacht::console {

class ActionLock;
class MainWindow;
class Seats;

class RoomView : public QObject {
  Q_OBJECT
 public:
  struct Texts {
    QString wanted;  // the tool tip of a seat whose state is asked again when its PC answers
    QString pcKey;   // %1: the fingerprint of the key pinned for the seat's PC
    // A whole-class loop's progress: %1 seats begun, of %2, %3 the PC now at work.
    QString progress = QStringLiteral("%1 von %2: %3");
    QString starting;  // the tool tip of a seat whose PC was switched on and has not answered yet
  };
  RoomView(MainWindow& window, Seats& seats, ActionLock& lock, QObject* parent = nullptr);

  void setTexts(const Texts& texts);
  // The fingerprint of the key pinned for a PC, empty when none is.
  void setPcKeys(std::function<QString(const QString& pc)> pcKeys) { pcKeys_ = std::move(pcKeys); }
  // Everything drawn anew (editing began or ended, the texts changed).
  void refresh();
  // Before the seat menu opens on `seat`: its items as the seat allows.
  void prepareSeatMenu(int seat);
  // A whole-class loop's progress, in the info line under the action list
  // (which the loop disables anyway); progressEnded() gives the line back.
  void showProgress(int done, int total, const QString& pc);
  void progressEnded();

 private:
  void drawSeat(int seat);
  void deriveControls();

  MainWindow& window_;
  Seats& seats_;
  ActionLock& lock_;
  Texts texts_;
  std::function<QString(const QString&)> pcKeys_;
  QString infoText_;  // the info line's own text while it shows progress
  bool inProgress_ = false;
};

}  // namespace saalwacht::console
