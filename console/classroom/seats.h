#pragma once
// The room as a model: one Seat object per place of the room plan, holding
// what the console knows of it — its computer name, its state as its PC
// confirmed it, whether the PC answered the last check, and how its last
// command ended. The windows only draw it (room_view.h); the capabilities
// change it. A seat takes a new state only when its PC confirmed the command
// that asks for it; a command that fails leaves the state and marks the seat.
// Window thread only.

#include <QObject>
#include <QString>
#include <array>
#include <memory>
#include <optional>

#include "console/seat_plan.h"

namespace saalwacht::console {

// How the last command to a seat's PC ended.
enum class Outcome {
  None,        // nothing asked yet, or the mark was cleared
  CarriedOut,  // confirmed by the PC
  Refused,     // the PC does not take this console's commands
  NotReached,  // no connection, no answer, or the hand-over failed
  Beaten,      // blanked, but the PC says the student keeps lifting the blank
};

class Seat : public QObject {
  Q_OBJECT
 public:
  explicit Seat(int number, QObject* parent = nullptr) : QObject(parent), number_(number) {}

  int number() const { return number_; }
  // The computer name; empty when the seat has none.
  const QString& name() const { return name_; }
  // In the room plan (shown); while the plan is edited also a seat added but
  // not yet named.
  bool inPlan() const { return inPlan_; }
  // As the PC confirmed it.
  SeatState state() const { return state_; }
  // The PC answered the last reachability check.
  bool reachable() const { return reachable_; }
  Outcome outcome() const { return outcome_; }
  // Why the last command was not carried out, for the teacher.
  const QString& reason() const { return reason_; }
  // A state asked for while the PC did not answer; it is asked again when
  // the PC answers.
  std::optional<SeatState> wanted() const { return wanted_; }
  // The hardware address of its PC as learnt ("00:1a:2b:3c:4d:5e"), empty
  // when none is known; it belongs to the name and goes with it.
  const QString& hardwareAddress() const { return hardware_; }
  // The last IPv4 address its PC answered from, empty when none; it tells
  // which local network's broadcast reaches it.
  const QString& lastAddress() const { return lastAddress_; }
  // Switched on and not yet answered.
  bool starting() const { return starting_; }
  // The seat shows a failure mark.
  bool marked() const {
    return outcome_ == Outcome::Refused || outcome_ == Outcome::NotReached || outcome_ == Outcome::Beaten;
  }

  void setName(const QString& name);
  void setInPlan(bool inPlan);
  void setState(SeatState state);
  void setReachable(bool reachable);
  void setOutcome(Outcome outcome, const QString& reason = {});
  void setWanted(std::optional<SeatState> wanted);
  void setHardwareAddress(const QString& address);
  void setLastAddress(const QString& address);
  void setStarting(bool starting);

 signals:
  void changed();

 private:
  void set(auto& field, auto value);

  int number_;
  QString name_;
  bool inPlan_ = false;
  SeatState state_ = SeatState::Normal;
  bool reachable_ = false;
  Outcome outcome_ = Outcome::None;
  QString reason_;
  std::optional<SeatState> wanted_;
  QString hardware_;
  QString lastAddress_;
  bool starting_ = false;
};

class Seats : public QObject {
  Q_OBJECT
 public:
  explicit Seats(QObject* parent = nullptr);

  Seat& at(int seat) { return *seats_.at(seat - 1); }
  const Seat& at(int seat) const { return *seats_.at(seat - 1); }

  // Shorthands of the seat's own accessors.
  const QString& name(int seat) const { return at(seat).name(); }
  SeatState state(int seat) const { return at(seat).state(); }
  void setState(int seat, SeatState state) { at(seat).setState(state); }
  bool reachable(int seat) const { return at(seat).reachable(); }
  void setReachable(int seat, bool reachable) { at(seat).setReachable(reachable); }

  SeatNames names() const;
  // The lowest-numbered seat of that exact name.
  std::optional<int> lookup(const QString& name) const;
  // Every reachable seat is normal.
  bool allNormal() const;
  // Some seat, reachable or not, is in `state`.
  bool any(SeatState state) const;
  // Some seat waits for a state to be asked again.
  bool anyWanted() const;

 signals:
  void seatChanged(int seat);

 private:
  std::array<std::unique_ptr<Seat>, kSeatCount> seats_;
};

}  // namespace saalwacht::console
