#include "service/blanking_supervisor.h"

#include <fstream>

namespace saalwacht::service {

namespace {

using Clock = std::chrono::steady_clock;

// A blanker that ends this soon after its start ended by itself (no display,
// a broken installation): after the first such end it is started again more
// slowly, and after a few only by the periodic check, so that nothing spins.
constexpr auto kQuickEnd = std::chrono::milliseconds(500);
constexpr int kQuickEndsBeforeBackingOff = 3;

// Attacks go to the journal one by one at first, then only every so often,
// so that a kill loop cannot fill it.
constexpr unsigned kAttacksLoggedOneByOne = 5;
constexpr unsigned kAttackLogEvery = 50;

// This many attacks within the fight window: the X cover does not hold, and
// the console is told. One or two are a kill that the next cover answers.
constexpr std::size_t kAttacksForAFight = 3;

}  // namespace

BlankingSupervisor::BlankingSupervisor(Parts parts)
    : parts_(std::move(parts)),
      restart_(parts_.io),
      proofDeadline_(parts_.io),
      calm_(parts_.io),
      leaveDeadline_(parts_.io) {}

BlankingSupervisor::~BlankingSupervisor() {
  parts_.switchLock.leaveOwnTerminal();
  parts_.switchLock.unlock();
}

bool BlankingSupervisor::blankerRunning() const { return blanker_ && !blanker_->hasExited() && !blanker_->stopped(); }

void BlankingSupervisor::resume() {
  if (const int ended = parts_.processes.terminateProgram(parts_.helper); ended > 0) {
    parts_.log("ended " + std::to_string(ended) + " blanking helper(s) of an earlier run");
  }
  const auto recorded = readFlagFile();
  if (recorded == true && parts_.launcher.interactiveSessionExists()) {
    blank();
  } else {
    // A lock left by a service that did not end cleanly.
    parts_.switchLock.unlock();
  }
}

void BlankingSupervisor::blank() {
  if (blankerRunning()) return;
  // The terminal first: it also covers a session the X cover cannot reach.
  coverConsole();
  // A failed start is retried by the next check, because the flag says "on".
  startBlanker();
  blankFlag_ = true;
  writeFlagFile();
}

void BlankingSupervisor::reset() {
  blankFlag_ = false;
  restart_.cancel();
  letBlankerGo();
  writeFlagFile();
  parts_.switchLock.leaveOwnTerminal();
  parts_.switchLock.unlock();
  quickEnds_ = 0;
  recentAttacks_.clear();
  uncoveredSince_ = {};
  setBeaten(std::nullopt);
}

void BlankingSupervisor::check() {
  if (blanker_ && blanker_->stopped()) {
    parts_.log("the blanking helper was stopped; it is replaced");
    dropBlanker();
  }
  if (!parts_.launcher.interactiveSessionExists()) return;
  if (blankerRunning()) return;
  if (const auto recorded = readFlagFile()) blankFlag_ = *recorded;
  if (blankFlag_) {
    quickEnds_ = 0;
    blank();
  }
}

void BlankingSupervisor::childChanged() {
  if (!blanker_ || !blanker_->stopped()) return;
  if (reportedIn_) {
    beaten("the blanking helper was stopped");
    return;
  }
  parts_.log("the blanking helper was stopped; it is replaced");
  dropBlanker();
  if (blankFlag_) startBlanker();
}

void BlankingSupervisor::startBlanker() {
  dropBlanker();
  if (parts_.launcher.sessionKind() == platform::SessionKind::Wayland) {
    // Never a silent "blanked": the X11 helper cannot cover Wayland windows;
    // only the service's own terminal does.
    if (!warnedWayland_ && !parts_.switchLock.ownTerminal()) {
      parts_.log("the student's session is a Wayland session: its screen cannot be blanked (an X11 session is needed)");
      setBeaten(0u);
    }
    warnedWayland_ = true;
    return;
  }
  warnedWayland_ = false;
  if (uncoveredSince_ == Clock::time_point{}) uncoveredSince_ = Clock::now();
  blanker_ = parts_.launcher.launchReporting(parts_.helper, {});
  if (!blanker_) return;
  startedAt_ = Clock::now();
  const unsigned generation = ++generation_;
  blanker_->asyncWaitForExit(parts_.io, [this, generation] { onBlankerEnded(generation); });
  // Without a report channel (a platform that has none) the process alone is watched.
  proving_ = blanker_->watchReports(parts_.io,
                                    [this, generation](std::string_view line) { onReport(generation, line); });
  if (proving_) expectProof(parts_.firstProof);
  judgeFight();
}

void BlankingSupervisor::onReport(unsigned generation, std::string_view line) {
  if (generation != generation_ || !blanker_) return;
  if (line == "up") {
    reportedIn_ = true;
  } else if (line == "covered") {
    reportedIn_ = true;
    covered_ = true;
    uncoveredSince_ = {};
    quickEnds_ = 0;
    expectProof(parts_.proofGap);
  } else if (line.substr(0, 7) == "broken ") {
    beaten("the blank screen is broken (" + std::string(line.substr(7, 80)) + ")");
  }
}

void BlankingSupervisor::expectProof(std::chrono::milliseconds within) {
  proofDeadline_.expires_after(within);
  const unsigned generation = generation_;
  proofDeadline_.async_wait([this, generation](const asio::error_code& error) {
    if (error || generation != generation_ || !blanker_ || !blankFlag_) return;
    if (reportedIn_) {
      beaten(covered_ ? "the blanking helper stopped proving that it covers the screen"
                      : "the blanking helper reached the display but never covered it");
    } else {
      // Never reached the display: like a helper that ends at once.
      parts_.log("the blanking helper did not cover the screen in time; it is replaced");
      dropBlanker();
      startBlanker();
    }
  });
}

void BlankingSupervisor::beaten(const std::string& how) {
  ++attacks_;
  if (attacks_ <= kAttacksLoggedOneByOne || attacks_ % kAttackLogEvery == 0) {
    parts_.log("attack on the blank screen: " + how + "; a new blanker is started at once (" +
               std::to_string(attacks_) + " so far)");
  }
  dropBlanker();
  if (blankFlag_) startBlanker();
  recentAttacks_.push_back(Clock::now());
  judgeFight();
}

void BlankingSupervisor::judgeFight() {
  const auto now = Clock::now();
  while (!recentAttacks_.empty() && now - recentAttacks_.front() > parts_.fightWindow) recentAttacks_.pop_front();
  if (!blankFlag_) return setBeaten(std::nullopt);
  // A cover that could prove itself and has not for the whole window (all
  // X client slots taken, a grab it never gets) does not hold either; no
  // student logged in is nothing to hold.
  const bool neverCovered = proving_ && !covered_ && uncoveredSince_ != Clock::time_point{} &&
                            now - uncoveredSince_ > parts_.fightWindow && parts_.launcher.interactiveSessionExists();
  if ((recentAttacks_.size() >= kAttacksForAFight || neverCovered) && !parts_.switchLock.ownTerminal()) {
    setBeaten(static_cast<unsigned>(recentAttacks_.size()));
  } else if (beaten_ && recentAttacks_.empty() && covered_) {
    setBeaten(std::nullopt);
  }
  if (!beaten_ && (covered_ || uncoveredSince_ == Clock::time_point{})) return;
  // Looked at again until the cover proves itself and no fight is on; one
  // look pending at a time, so quick restarts cannot put it off.
  if (judging_) return;
  judging_ = true;
  calm_.expires_after(parts_.fightWindow / 4);
  calm_.async_wait([this](const asio::error_code& error) {
    if (error) return;  // only when the supervisor goes
    judging_ = false;
    judgeFight();
  });
}

void BlankingSupervisor::setBeaten(std::optional<unsigned> beaten) {
  // Told when it starts or ends, not at every further attack.
  if (beaten.has_value() == beaten_.has_value()) {
    beaten_ = beaten;
    return;
  }
  beaten_ = beaten;
  parts_.log(!beaten       ? std::string("the blank screen holds again")
             : *beaten == 0 ? std::string("the blank screen does not hold: no cover proves itself; the console is told")
                            : "the blank screen does not hold: " + std::to_string(*beaten) +
                                  " attacks within seconds; the console is told");
  parts_.holdChanged(beaten);
}

void BlankingSupervisor::onBlankerEnded(unsigned generation) {
  if (generation != generation_) return;
  if (reportedIn_ && blankFlag_) {
    // It reached the display and ended without being asked: it was killed
    // (also through its X connection). No back-off: the student must not
    // gain a free screen by killing often.
    beaten("the blanking helper was ended");
    return;
  }
  const bool quick = Clock::now() - startedAt_ < kQuickEnd;
  blanker_.reset();
  covered_ = false;
  if (!blankFlag_) return;
  quickEnds_ = quick ? quickEnds_ + 1 : 0;
  if (quickEnds_ > kQuickEndsBeforeBackingOff) {
    if (quickEnds_ == kQuickEndsBeforeBackingOff + 1) {
      parts_.log("the blanking helper keeps ending at once; it is tried again every 5 s");
    }
    return;
  }
  // At once: the screen is black again before the student can use it.
  restart_.expires_after(std::chrono::milliseconds(quickEnds_ > 1 ? 200 * (quickEnds_ - 1) : 0));
  restart_.async_wait([this](const asio::error_code& error) {
    if (!error && blankFlag_ && !blankerRunning()) startBlanker();
  });
}

void BlankingSupervisor::dropBlanker() {
  ++generation_;
  proofDeadline_.cancel();
  if (blanker_) blanker_->terminate();
  blanker_.reset();
  reportedIn_ = false;
  covered_ = false;
}

void BlankingSupervisor::letBlankerGo() {
  std::unique_ptr<platform::LaunchedProcess> blanker = std::move(blanker_);
  dropBlanker();
  // One still leaving from an earlier reset has had its chance.
  if (leaving_) leaving_->terminate();
  leaving_.reset();
  if (!blanker || !blanker->requestEnd()) return endCopies();
  // Killed, it would leave its grabs and the overlay to the X server's
  // cleanup; asked, it lets go of them itself.
  leaving_ = std::move(blanker);
  leaving_->asyncWaitForExit(parts_.io, [this] { blankerGone(); });
  leaveDeadline_.expires_after(parts_.endGrace);
  leaveDeadline_.async_wait([this](const asio::error_code& error) {
    if (!error) blankerGone();
  });
}

void BlankingSupervisor::blankerGone() {
  // Its end and the deadline may both come; the first one counts.
  if (!leaving_) return;
  leaveDeadline_.cancel();
  leaving_->terminate();
  leaving_.reset();
  endCopies();
}

void BlankingSupervisor::endCopies() {
  // Also a copy of the real helper that was started by anyone else, and
  // what a killed blanker left behind; not a blanker of a new "10".
  if (!blankFlag_) parts_.processes.terminateProgram(parts_.helper);
}

void BlankingSupervisor::lockSwitch() {
  if (auto error = parts_.switchLock.lock()) {
    if (!warnedSwitch_) parts_.log("while blanked, the student can still switch terminals: " + *error);
    warnedSwitch_ = true;
  }
}

void BlankingSupervisor::coverConsole() {
  if (parts_.switchLock.ownTerminal()) return;
  if (parts_.launcher.sessionOnLocalTerminal()) {
    const auto error = parts_.switchLock.showOwnTerminal("Der Bildschirm ist gesperrt.");
    if (!error) {
      warnedTerminal_ = false;
      return;
    }
    if (!warnedTerminal_) parts_.log("no terminal of the service's own (" + *error + "): the X cover alone");
    warnedTerminal_ = true;
  }
  lockSwitch();
}

void BlankingSupervisor::writeFlagFile() const {
  // A failed write leaves only the in-memory flag; nothing to report to.
  std::ofstream out(parts_.flagFile, std::ios::binary | std::ios::trunc);
  out << (blankFlag_ ? '1' : '0');
}

std::optional<bool> BlankingSupervisor::readFlagFile() const {
  std::ifstream in(parts_.flagFile, std::ios::binary);
  long value = -1;
  if (!(in >> value)) return std::nullopt;
  if (value == 0) return false;
  if (value == 1) return true;
  return std::nullopt;
}

}  // namespace saalwacht::service
