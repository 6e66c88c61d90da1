#pragma once
// What the room did with each of the teacher's actions. Every command and
// hand-over of an action reports its end here for its seat: the seat's mark
// follows (cleared when carried out, set with the reason when not). When the
// action has added its last step and the last one has ended, the PCs that
// did not carry it out are told to the teacher in one message, which never
// waits for the teacher, so no loop or step is held in it. Window thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "console/classroom/command_link.h"
#include "console/classroom/seats.h"

class QWidget;

namespace saalwacht::console {

class MessageDisplay;

class Outcomes : public QObject {
  Q_OBJECT
 public:
  struct Texts {
    QString message;            // %1: the action; one line per PC follows
    QString connectionRefused;  // the reasons, one per CommandFailure
    QString unknownHost;
    QString timedOut;
    QString dropped;
    QString notTrusted;
    QString noPicture;
    QString handOverFailed;
    QString handOverHangs;
    QString keyHint;  // %1: the PCs that refused, %2: this console's fingerprint
    QString offline;  // a PC that does not answer at the close
    QString closing;  // the close sequence as an action
    QString wanted;   // the mark of a seat whose state is asked again
    QString keyChanged;  // %1: the pinned key's fingerprint, %2: the one proven now
    QString notSecured;
    QString notSupported;  // the PC's service does not know the command yet
    QString noReceiver;    // the PC cannot show the teacher's stream
  };
  // The fingerprints of a PC's key change (pinned, proven), for its reason.
  using KeyChanges = std::function<std::optional<std::pair<QString, QString>>(const QString& pc)>;
  void setKeyChanges(KeyChanges keyChanges) { keyChanges_ = std::move(keyChanges); }
  // How a report is told: to the teacher in a message, or handed to the
  // caller (the close sequence shows it in its own window).
  using Teller = std::function<void(const QString& text)>;

  Outcomes(Seats& seats, MessageDisplay& messages, QWidget& window, std::function<QString()> fingerprint,
           QObject* parent = nullptr);
  void setTexts(const Texts& texts) { texts_ = texts; }
  // Why `failure` happened at the PC `pc`, for the teacher.
  QString reasonText(CommandFailure failure, const QString& pc = {}) const;
  const Texts& texts() const { return texts_; }

  class Report : public std::enable_shared_from_this<Report> {
   public:
    // One more command or step of the action is under way.
    void expect() { ++open_; }
    // It ended for `seat`, whose PC is `pc`.
    void carriedOut(int seat);
    void failed(int seat, const QString& pc, Outcome outcome, const QString& reason);
    void failed(int seat, const QString& pc, CommandFailure failure);
    // It ended without anything to tell: given up because the teacher or
    // the console stopped it.
    void dropped();
    // Something that concerns the whole action (a server that did not start).
    void note(const QString& text);
    // The end of a command, for the command link: calls `then` with the
    // failure (None: carried out), then marks the seat and records it. The
    // report lives until that end.
    CommandLink::Done track(int seat, const QString& pc, std::function<void(CommandFailure)> then = {});
    // The action adds nothing more; its message follows its last end.
    void close();
    bool failures() const { return !lines_.empty() || !notes_.empty(); }

   private:
    friend class Outcomes;
    Report(Outcomes& owner, QString action, Teller teller, std::function<void()> settled)
        : owner_(owner), action_(std::move(action)), teller_(std::move(teller)), settled_(std::move(settled)) {}
    void settle();

    Outcomes& owner_;
    QString action_;
    Teller teller_;
    std::function<void()> settled_;
    int open_ = 0;
    bool closed_ = false;
    bool told_ = false;
    std::vector<QString> notes_;
    std::vector<QString> lines_;
    std::vector<QString> untrusting_;
  };

  // A new action named `action` (the caption of its button or menu item).
  // Without a teller its failures become a message over the main window.
  // `settled` follows the action's last end, whatever it was.
  std::shared_ptr<Report> begin(const QString& action, Teller teller = {}, std::function<void()> settled = {});

 private:
  QString text(const Report& report) const;

  Seats& seats_;
  MessageDisplay& messages_;
  QWidget& window_;
  std::function<QString()> fingerprint_;
  Texts texts_;
  KeyChanges keyChanges_;
};

}  // namespace saalwacht::console
