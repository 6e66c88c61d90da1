/*
 * Collects, for each teacher action, how each seat's commands ended and turns the failures into
 * one text. begin hands out a shared Report. Its expect, track and end calls count open steps up
 * and down, and close marks that no more will be added. settle tells the teller once both hold.
 * Seat marks are set through Seats as each end arrives, and text assembles notes, per-PC lines and
 * the trust hint from the Texts.
 */
#include "console/classroom/outcomes.h"

#include <QStringList>
#include <algorithm>
#include <QWidget>

#include "console/message_display.h"

namespace saalwacht::console {

Outcomes::Outcomes(Seats& seats, MessageDisplay& messages, QWidget& window, std::function<QString()> fingerprint,
                   QObject* parent)
    : QObject(parent), seats_(seats), messages_(messages), window_(window), fingerprint_(std::move(fingerprint)) {}

QString Outcomes::reasonText(CommandFailure failure, const QString& pc) const {
  switch (failure) {
    case CommandFailure::None: return {};
    case CommandFailure::ConnectionRefused: return texts_.connectionRefused;
    case CommandFailure::UnknownHost: return texts_.unknownHost;
    case CommandFailure::TimedOut: return texts_.timedOut;
    // A dropped and a cancelled command give the teacher the same reason.
    case CommandFailure::Dropped:
    case CommandFailure::Cancelled: return texts_.dropped;
    case CommandFailure::NotTrusted: return texts_.notTrusted;
    case CommandFailure::NoPicture: return texts_.noPicture;
    case CommandFailure::KeyChanged: {
      // Without a key-change source, or with no change known for the PC, both fingerprints show as
      // "?".
      const auto change = keyChanges_ ? keyChanges_(pc) : std::nullopt;
      return change ? QString(texts_.keyChanged).arg(change->first, change->second)
                    : QString(texts_.keyChanged).arg(QStringLiteral("?"), QStringLiteral("?"));
    }
    case CommandFailure::NotSecured: return texts_.notSecured;
    case CommandFailure::NotSupported: return texts_.notSupported;
    case CommandFailure::NoReceiver: return texts_.noReceiver;
  }
  return {};
}

std::shared_ptr<Outcomes::Report> Outcomes::begin(const QString& action, Teller teller,
                                                 std::function<void()> settled) {
  // The default teller hands the text to the message display's notify as a warning over the main
  // window.
  if (!teller) {
    teller = [this](const QString& text) {
      messages_.notify(&window_, QStringLiteral("Saalwacht"), text, MessageDisplay::Kind::Warning);
    };
  }
  // The Report constructor is private, so begin is the way to get one. It has to live in a
  // shared_ptr for track's shared_from_this to work.
  return std::shared_ptr<Report>(new Report(*this, action, std::move(teller), std::move(settled)));
}

void Outcomes::Report::carriedOut(int seat) {
  // A seat number outside 1..kSeatCount still counts down the open steps, only without a mark.
  if (seat >= 1 && seat <= kSeatCount) owner_.seats_.at(seat).setOutcome(Outcome::CarriedOut);
  --open_;
  settle();
}

void Outcomes::Report::failed(int seat, const QString& pc, Outcome outcome, const QString& reason) {
  if (seat >= 1 && seat <= kSeatCount) owner_.seats_.at(seat).setOutcome(outcome, reason);
  // Each failure adds its own line, e.g. "PC07: " followed by the reason.
  lines_.push_back(pc + QStringLiteral(": ") + reason);
  --open_;
  settle();
}

void Outcomes::Report::failed(int seat, const QString& pc, CommandFailure failure) {
  // A refusal of trust marks the seat Refused and names the PC in the key hint; every other
  // failure marks it NotReached.
  if (failure == CommandFailure::NotTrusted) untrusting_.push_back(pc);
  failed(seat, pc, failure == CommandFailure::NotTrusted ? Outcome::Refused : Outcome::NotReached,
         owner_.reasonText(failure, pc));
}

void Outcomes::Report::dropped() {
  --open_;
  settle();
}

void Outcomes::Report::note(const QString& text) {
  // Each note is kept once, in the order it was first given.
  if (std::find(notes_.begin(), notes_.end(), text) == notes_.end()) notes_.push_back(text);
}

CommandLink::Done Outcomes::Report::track(int seat, const QString& pc, std::function<void(CommandFailure)> then) {
  // Counting the step when the callback is made, not when it runs, keeps the report from settling
  // before the command ends.
  expect();
  // The callback holds the report alive through its shared pointer until the command link calls
  // it.
  return [self = shared_from_this(), seat, pc, then = std::move(then)](CommandFailure failure) {
    // The caller's step first, so the seat's new state and its mark show together.
    if (then) then(failure);
    if (failure == CommandFailure::None) {
      self->carriedOut(seat);
    } else {
      self->failed(seat, pc, failure);
    }
  };
}

void Outcomes::Report::close() {
  closed_ = true;
  settle();
}

void Outcomes::Report::settle() {
  // It tells at most once, and only after close with no step open. E.g. two tracked sends and then
  // close give open_ 2, and the report speaks at the second end.
  if (!closed_ || open_ > 0 || told_) return;
  told_ = true;
  // With no failure the teller is not called, but settled still is.
  if (failures()) teller_(owner_.text(*this));
  if (settled_) settled_();
}

QString Outcomes::text(const Report& report) const {
  // Notes come first, then one block headed by the action with one line per PC, the parts
  // separated by blank lines.
  QStringList parts(report.notes_.begin(), report.notes_.end());
  if (!report.lines_.empty()) {
    parts.append(QString(texts_.message).arg(report.action_) + QLatin1Char('\n') +
                 QStringList(report.lines_.begin(), report.lines_.end()).join(QLatin1Char('\n')));
  }
  QString text = parts.join(QStringLiteral("\n\n"));
  // Who refused this console is told what to do about it.
  if (!report.untrusting_.empty()) {
    // The hint takes the refusing PCs joined by commas and this console's fingerprint, or an empty
    // one when there is no fingerprint source.
    text += QStringLiteral("\n\n") +
            QString(texts_.keyHint)
                .arg(QStringList(report.untrusting_.begin(), report.untrusting_.end()).join(QStringLiteral(", ")),
                     fingerprint_ ? fingerprint_() : QString());
  }
  return text;
}

}  // namespace saalwacht::console
