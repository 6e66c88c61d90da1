/*
 * Implements the seat model's setters and its room-wide queries. Every plain setter goes through
 * one helper that stores a value and emits changed only when it differs. Seats relays each seat's
 * changed as seatChanged with that seat's number, so a view redraws only the seat that moved.
 */
#include "console/classroom/seats.h"

namespace saalwacht::console {

// An equal value returns early, so setting a field again emits nothing.
void Seat::set(auto& field, auto value) {
  if (field == value) return;
  field = std::move(value);
  emit changed();
}

void Seat::setName(const QString& name) {
  // The same name keeps what was learnt. The clears below emit nothing themselves; the single
  // changed from set(name_) covers them.
  if (name == name_) return;
  // Another PC stands here now; what was learnt of the old one does not fit it.
  hardware_.clear();
  lastAddress_.clear();
  starting_ = false;
  set(name_, name);
}
void Seat::setHardwareAddress(const QString& address) { set(hardware_, address); }
void Seat::setLastAddress(const QString& address) { set(lastAddress_, address); }
void Seat::setStarting(bool starting) { set(starting_, starting); }
void Seat::setInPlan(bool inPlan) { set(inPlan_, inPlan); }
void Seat::setState(SeatState state) { set(state_, state); }
void Seat::setReachable(bool reachable) { set(reachable_, reachable); }
void Seat::setWanted(std::optional<SeatState> wanted) { set(wanted_, wanted); }

// Both fields are compared together, so a new reason alone still emits once.
void Seat::setOutcome(Outcome outcome, const QString& reason) {
  if (outcome_ == outcome && reason_ == reason) return;
  outcome_ = outcome;
  reason_ = reason;
  emit changed();
}

Seats::Seats(QObject* parent) : QObject(parent) {
  // Seat 1 sits at index 0, up to seat kSeatCount at index kSeatCount - 1.
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    seats_[seat - 1] = std::make_unique<Seat>(seat, this);
    connect(seats_[seat - 1].get(), &Seat::changed, this, [this, seat] { emit seatChanged(seat); });
  }
}

SeatNames Seats::names() const {
  SeatNames names;
  for (int seat = 1; seat <= kSeatCount; ++seat) names[seat - 1] = name(seat).toStdString();
  return names;
}

std::optional<int> Seats::lookup(const QString& name) const { return lookupSeat(names(), name.toStdString()); }

bool Seats::allNormal() const {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    // Unreachable seats are skipped: a dark seat whose PC does not answer still leaves this true.
    if (reachable(seat) && state(seat) != SeatState::Normal) return false;
  }
  return true;
}

bool Seats::any(SeatState wanted) const {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    if (state(seat) == wanted) return true;
  }
  return false;
}

bool Seats::anyWanted() const {
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    if (at(seat).wanted()) return true;
  }
  return false;
}

}  // namespace saalwacht::console
