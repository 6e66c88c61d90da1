#pragma once
// Keeps the student's screen blanked for as long as the teacher wants it:
// the wish is recorded in a flag file; the blanking helper is the service's
// own child, watched through its handle and started again the moment it
// ends, is stopped, or is gone after a log-off or a restart of the PC. A
// program of the same name counts for nothing. Where it can, the helper
// proves over its report channel that it covers the screen, every 100 to
// 200 ms; a proof that fails or stops coming counts like an ended helper.
// Service thread only.

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/console_lock.h"
#include "platform/processes.h"
#include "platform/session.h"

namespace saalwacht::service {

class BlankingSupervisor {
 public:
  struct Parts {
    asio::io_context& io;
    platform::ProcessControl& processes;
    platform::SessionLauncher& launcher;
    platform::ConsoleSwitchLock& switchLock;
    std::filesystem::path helper;    // the blanking program; only it, by full path
    std::filesystem::path flagFile;
    std::function<void(const std::string&)> log = [](const std::string&) {};
    // Longest wait for a new blanker's first proof, and between two proofs.
    std::chrono::milliseconds firstProof{5000};
    std::chrono::milliseconds proofGap{1000};
    // Told when the blank stops holding against the student (the attacks
    // of the last fightWindow, three or more, or a cover that has not proved
    // itself for the whole window; only with the X cover alone, the service's
    // own terminal holds whatever he does) and again, with nothing, once it
    // holds: covered and no attack for fightWindow, or lifted.
    std::function<void(std::optional<unsigned> beaten)> holdChanged = [](std::optional<unsigned>) {};
    std::chrono::milliseconds fightWindow{10000};
    // How long a blanker asked to end on "reset" may take to let go of the
    // screen (its grabs, the overlay) before it is killed.
    std::chrono::milliseconds endGrace{1000};
  };

  explicit BlankingSupervisor(Parts parts);
  ~BlankingSupervisor();
  BlankingSupervisor(const BlankingSupervisor&) = delete;
  BlankingSupervisor& operator=(const BlankingSupervisor&) = delete;

  // At service start: ends blankers left by an earlier run (they are not
  // ours to watch) and blanks at once when the file says so.
  void resume();
  // Command "blank": starts the helper unless ours runs, then records "on".
  void blank();
  // Command "reset": ends the helper (asked first, killed if it does not
  // end within the grace) and records "off", always. Returns at once.
  void reset();
  // The periodic check (every 5 s), the fallback for everything else.
  void check();
  // A child of the service was stopped or continued (SIGCHLD).
  void childChanged();

  bool blankFlag() const { return blankFlag_; }
  // Our blanker runs and is not stopped.
  bool blankerRunning() const;
  // Our blanker has proved that it covers and its latest proof is in time.
  bool covered() const { return covered_; }
  // Attacks on the blank screen seen since the service started: a covering
  // blanker that ended or was stopped, a proof that failed or stopped coming.
  unsigned attacks() const { return attacks_; }
  // The attacks of the last fight window while the blank does not hold;
  // nothing while it holds.
  std::optional<unsigned> beaten() const { return beaten_; }

 private:
  void startBlanker();
  void onBlankerEnded(unsigned generation);
  void onReport(unsigned generation, std::string_view line);
  void expectProof(std::chrono::milliseconds within);
  // The cover was beaten: journal line (bounded), count, a new blanker at once.
  void beaten(const std::string& how);
  // Whether a fight is on: three attacks within the window, without the
  // service's own terminal over the session.
  void judgeFight();
  void setBeaten(std::optional<unsigned> beaten);
  void dropBlanker();
  // Asks our blanker to end; once it has, or the grace is over, it is
  // killed if need be and, unless blanked again meanwhile, every copy of
  // the helper program goes too.
  void letBlankerGo();
  void blankerGone();
  void endCopies();
  void writeFlagFile() const;
  std::optional<bool> readFlagFile() const;
  void lockSwitch();
  // The console's own terminal where the session sits on a local one; else
  // (or when it fails) the X cover alone, with switching locked.
  void coverConsole();

  Parts parts_;
  asio::steady_timer restart_;
  asio::steady_timer proofDeadline_;
  asio::steady_timer calm_;
  std::deque<std::chrono::steady_clock::time_point> recentAttacks_;
  std::optional<unsigned> beaten_;
  // Since when blankers are started without one proving that it covers.
  std::chrono::steady_clock::time_point uncoveredSince_{};
  bool proving_ = false;  // the blanker can prove itself (a report channel)
  bool judging_ = false;  // a look at the fight is pending
  std::unique_ptr<platform::LaunchedProcess> blanker_;
  std::unique_ptr<platform::LaunchedProcess> leaving_;  // asked to end on "reset"
  asio::steady_timer leaveDeadline_;
  std::chrono::steady_clock::time_point startedAt_{};
  unsigned generation_ = 0;
  int quickEnds_ = 0;
  unsigned attacks_ = 0;
  bool reportedIn_ = false;  // the blanker reached the display (said "up" or proved)
  bool covered_ = false;
  bool blankFlag_ = false;
  bool warnedWayland_ = false;
  bool warnedSwitch_ = false;
  bool warnedTerminal_ = false;
};

}  // namespace saalwacht::service
