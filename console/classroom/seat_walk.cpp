/*
 * Checks the named seats one after another for reachability, moving on to the next named seat
 * after each result and wrapping after kSeatCount. Each result marks the seat reachable or not and
 * connects or drops its thumbnail. A seat that answers again after being unreachable first gets
 * back the state it should have, through a hand-over or a blank or reset command. `stop` bumps
 * `walk_`, so results and callbacks from an earlier walk are ignored; `start` always stops first.
 */
#include "console/classroom/seat_walk.h"

#include "console/classroom/command_link.h"
#include "console/classroom/outcomes.h"
#include "console/classroom/screen_sharing.h"
#include "console/classroom/seats.h"
#include "console/classroom/thumbnails.h"

namespace saalwacht::console {

SeatWalk::SeatWalk(platform::EchoTest& echo, Seats& seats, Thumbnails& thumbnails, CommandLink& link,
                   ScreenSharing& sharing, Outcomes& outcomes, platform::NeighbourTable* neighbours,
                   QObject* parent)
    : QObject(parent),
      seats_(seats),
      thumbnails_(thumbnails),
      link_(link),
      sharing_(sharing),
      outcomes_(outcomes),
      monitor_(echo, neighbours) {
  connect(&monitor_, &ReachabilityMonitor::answeredFrom, this,
          [this](const QString& name, const QString& ipv4, const QString& hardware) {
            // Answers are passed on only while monitoring and only for the seat now being checked.
            if (monitoring_ && seats_.name(cursor_) == name) emit answered(cursor_, ipv4, hardware);
          });
  // A plan edited meanwhile may have renamed the seat; the result is still
  // the seat's, as the walk visits seats by number.
  connect(&monitor_, &ReachabilityMonitor::checked, this, [this](const QString&, bool reachable) { checked(reachable); });
}

void SeatWalk::start() {
  stop();
  monitoring_ = true;
  // The search for a named seat begins at `cursor_`, where the walk stood.
  const auto seat = findNamedSeat(seats_.names(), cursor_);
  // An empty plan leaves the walk idle instead of searching for ever.
  if (!seat) {
    currentName_.clear();
    return;
  }
  cursor_ = *seat;
  currentName_ = seats_.name(cursor_);
  monitor_.check(currentName_);
}

void SeatWalk::startAtFirstSeat() {
  // With no named seat, `cursor_` stays and `start` finds the plan empty.
  if (auto first = findNamedSeat(seats_.names(), 1)) cursor_ = *first;
  start();
}

void SeatWalk::stop() {
  monitoring_ = false;
  ++walk_;
  monitor_.stop();
}

void SeatWalk::checked(bool reachable) {
  if (!monitoring_) return;
  // These are captured so a later callback can tell whether this walk still runs.
  const unsigned walk = walk_;
  const int seat = cursor_;
  // Only a seat going from unreachable to reachable is restored through `cameBack`.
  if (reachable && !seats_.reachable(seat)) {
    cameBack(walk, seat);
    return;
  }
  finishVisit(walk, seat, reachable);
}

void SeatWalk::cameBack(unsigned walk, int seat) {
  Seat& s = seats_.at(seat);
  const QString name = s.name();
  // The walk asks on its own: the seat's mark tells, no message does.
  auto report = outcomes_.begin(QString(), [](const QString&) {});
  const std::optional<SeatState> wanted = s.wanted();
  const SeatState asked = wanted.value_or(s.state());
  // A seat in Teacher state with no pending wish gets the teacher's server handed over again;
  // `expect` keeps the report open until the callback closes it.
  if (asked == SeatState::Teacher && !wanted) {
    // The walk waits for the hand-over before it goes on.
    report->expect();
    sharing_.handOver(name, this, [this, walk, seat, name, report](ScreenSharing::HandOver result, const QString& why) {
      Seat& again = seats_.at(seat);
      if (result == ScreenSharing::HandOver::Done) {
        report->carriedOut(seat);
      } else if (again.name() == name && again.state() == SeatState::Teacher) {
        // It does not show the teacher screen.
        again.setState(SeatState::Normal);
        if (result == ScreenSharing::HandOver::Stopped) {
          report->dropped();
        } else {
          report->failed(seat, name, Outcome::NotReached, sharing_.handOverReason(result, why));
        }
      } else {
        report->dropped();
      }
      report->close();
      // The walk goes on only if it was not stopped or restarted during the hand-over, as
      // `finishVisit` checks.
      finishVisit(walk, seat, true);
    });
    return;
  }
  // A Dark seat gets Blank again and a pending Normal wish gets Reset; a Normal seat with no wish
  // gets nothing.
  if (asked == SeatState::Dark || (wanted && *wanted == SeatState::Normal)) {
    const CommandKind kind = asked == SeatState::Dark ? CommandKind::Blank : CommandKind::Reset;
    link_.send(seat, name, kind, {}, this, report->track(seat, name, [this, seat, name, asked](CommandFailure failure) {
      Seat& again = seats_.at(seat);
      // The seat now belongs to another PC, so nothing about it is touched.
      if (again.name() != name) return;
      again.setWanted(std::nullopt);
      // The wish is cleared even on failure, but the state changes only once the PC confirmed.
      if (failure != CommandFailure::None) return;
      again.setState(asked);
      if (asked == SeatState::Dark) {
        thumbnails_.disconnect(seat);
      } else if (again.reachable()) {
        thumbnails_.connectTo(seat, name);
      }
    }));
  }
  report->close();
  // The command does not hold up the walk, unlike the hand-over.
  finishVisit(walk, seat, true);
}

void SeatWalk::finishVisit(unsigned walk, int seat, bool reachable) {
  // Stopped during the hand-over: this walk ends here.
  if (walk != walk_ || !monitoring_) return;
  if (reachable) {
    seats_.setReachable(seat, true);
    // Thumbnails connect only for Normal seats while they are shown; with thumbnails hidden, a
    // connected one is dropped.
    if (seats_.state(seat) == SeatState::Normal && thumbnails_.shown()) {
      thumbnails_.connectTo(seat, currentName_);
    } else if (thumbnails_.connected(seat) && !thumbnails_.shown()) {
      thumbnails_.disconnect(seat);
    }
  } else {
    seats_.setReachable(seat, false);
    thumbnails_.disconnect(seat);
  }
  // After seat kSeatCount the search starts again at 1.
  cursor_ = cursor_ == kSeatCount ? 1 : cursor_ + 1;
  const auto next = findNamedSeat(seats_.names(), cursor_);
  // No named seat is left, so the walk idles with no check pending.
  if (!next) {
    currentName_.clear();
    return;
  }
  cursor_ = *next;
  currentName_ = seats_.name(cursor_);
  monitor_.check(currentName_);
}

}  // namespace saalwacht::console
