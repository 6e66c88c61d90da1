#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <mutex>
#include <thread>

#include "platform/system.h"
#include "service/command_server.h"
#include "service/student_service.h"
#include "temp_dir.h"

namespace saalwacht::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Command;
using protocol::CommandCode;

using saalwacht::testing::TempDir;

std::string slurp(const fs::path& p) { return platform::readFile(p).value_or("<missing>"); }

// A helper's file name as the service uses it on this platform.
std::string exe(std::string_view name) { return std::string(name) + std::string(platform::kExecutableSuffix); }

// Processes found by name or path: what a student can start himself.
class FakeProcesses : public platform::ProcessControl {
 public:
  int count(std::string_view name) override { return running[std::string(name)]; }
  bool terminateFirst(std::string_view name) override {
    terminated.push_back(std::string(name));
    auto& n = running[std::string(name)];
    if (n == 0) return false;
    --n;
    return true;
  }
  int terminateProgram(const fs::path& program) override {
    terminatedPrograms.push_back(program.filename().string());
    return 0;
  }
  int endAll(std::string_view, bool) override { return 0; }  // the service never asks
  std::vector<std::unique_ptr<platform::ProcessHandle>> open(std::string_view) override { return {}; }
  std::map<std::string, int> running;
  std::vector<std::string> terminated;
  std::vector<std::string> terminatedPrograms;
};

// A started helper the test can end, stop and look at.
struct ProcessState {
  bool ended = false;
  bool stopped = false;
  bool terminated = false;
  bool endRequested = false;
  bool ignoresEndRequest = false;  // a hung blanker
  asio::io_context* io = nullptr;
  std::function<void()> onExit;
  bool reports = false;  // started with a report channel
  std::function<void(std::string_view)> onReport;
  // A line on its report channel, as the blanker writes them.
  void report(const std::string& line) {
    if (onReport && io) asio::post(*io, [this, line] { if (onReport) onReport(line); });
  }
  void end() {
    ended = true;
    if (onExit && io) asio::post(*io, std::exchange(onExit, {}));
  }
};

struct Launch {
  std::string program;  // file name only
  std::vector<std::string> args;
  std::shared_ptr<ProcessState> state;  // null when it could not be started
};

class FakeProcess : public platform::LaunchedProcess {
 public:
  explicit FakeProcess(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  ~FakeProcess() override {
    state_->onExit = nullptr;
    state_->onReport = nullptr;
  }
  bool waitForExit(std::chrono::milliseconds) override { return state_->ended; }
  void asyncWaitForExit(asio::io_context& io, std::function<void()> onExit) override {
    state_->io = &io;
    state_->onExit = std::move(onExit);
    if (state_->ended) state_->end();
  }
  bool terminate() override {
    if (state_->ended) return false;
    state_->terminated = true;
    state_->end();
    return true;
  }
  bool requestEnd() override {
    if (state_->ended) return false;
    state_->endRequested = true;
    if (!state_->ignoresEndRequest) state_->end();
    return true;
  }
  bool stopped() override { return state_->stopped && !state_->ended; }
  bool watchReports(asio::io_context& io, std::function<void(std::string_view)> onLine) override {
    if (!state_->reports) return false;
    state_->io = &io;
    state_->onReport = std::move(onLine);
    return true;
  }

 private:
  std::shared_ptr<ProcessState> state_;
};

class FakeLauncher : public platform::SessionLauncher {
 public:
  bool interactiveSessionExists() override { return sessionExists; }
  platform::SessionKind sessionKind() override { return sessionExists ? kind : platform::SessionKind::NoSession; }
  std::unique_ptr<platform::LaunchedProcess> launch(const fs::path& program,
                                                    const std::vector<std::string>& args) override {
    launches.push_back({program.filename().string(), args, nullptr});
    if (!sessionExists || missing.count(program.filename().string())) return nullptr;
    if (onLaunch) onLaunch(program, args);
    auto state = std::make_shared<ProcessState>();
    state->ended = helperEnds || endsAtOnce.count(program.filename().string());
    state->reports = reporting;
    launches.back().state = state;
    return std::make_unique<FakeProcess>(state);
  }
  std::optional<unsigned> sessionUserId() override { return std::nullopt; }
  bool sessionOnLocalTerminal() override { return onTerminal; }

  // The last process started of that program.
  std::shared_ptr<ProcessState> last(const std::string& name) const {
    for (std::size_t i = launches.size(); i-- > 0;) {
      if (launches[i].program == name) return launches[i].state;
    }
    return nullptr;
  }

  bool sessionExists = true;
  bool helperEnds = true;
  bool reporting = false;  // helpers get a report channel (Linux)
  bool onTerminal = false;  // the session sits on a local virtual terminal
  std::set<std::string> endsAtOnce;  // as the capture helper does
  platform::SessionKind kind = platform::SessionKind::Coverable;
  std::set<std::string> missing;
  std::function<void(const fs::path&, const std::vector<std::string>&)> onLaunch;
  std::vector<Launch> launches;
};

class FakePower : public platform::PowerControl {
 public:
  void powerOff() override { ++powerOffs; acts.push_back("power-off"); }
  void restart() override { acts.push_back("restart"); }
  void logOff() override { acts.push_back("log-off"); }
  int powerOffs = 0;
  std::vector<std::string> acts;  // in the order they came
};

// Stands for the console device: records what was locked.
class FakeSwitchLock : public platform::ConsoleSwitchLock {
 public:
  std::optional<std::string> lock() override {
    if (refuse) return std::string("/dev/tty0: not allowed");
    locked_ = true;
    ++locks;
    return std::nullopt;
  }
  void unlock() override {
    locked_ = false;
    ++unlocks;
  }
  bool locked() const override { return locked_; }
  std::optional<std::string> showOwnTerminal(const std::string&) override {
    if (!terminals) return std::string("no virtual terminals");
    own_ = 63;
    locked_ = true;
    return std::nullopt;
  }
  void leaveOwnTerminal() override {
    if (own_) locked_ = false;
    own_.reset();
  }
  std::optional<int> ownTerminal() const override { return own_; }
  bool terminals = false;  // the machine has virtual terminals
  std::optional<int> own_;
  bool refuse = false;
  int locks = 0;
  int unlocks = 0;

 private:
  bool locked_ = false;
};

// A spool whose "helper" output is whatever the test puts in `written`.
class FakeSpool : public platform::ScreenshotSpool {
 public:
  std::optional<fs::path> prepare(std::optional<unsigned>) override {
    written.reset();
    return fs::path("/spool/screenshot.jpg");
  }
  std::optional<std::string> collect(std::size_t maxBytes) override {
    auto content = std::move(written);
    written.reset();
    if (content && content->size() > maxBytes) return std::nullopt;
    return content;
  }
  std::optional<std::string> written;
};

const std::string kJpeg = std::string("\xff\xd8\xff\xe0") + "picture data" + "\xff\xd9";

class StudentServiceTest : public ::testing::Test {
 protected:
  StudentServiceTest() {
    launcher.onLaunch = [this](const fs::path& program, const std::vector<std::string>& args) {
      if (program.filename() == exe("swscr") && screenshotOutput) {
        EXPECT_EQ(args, std::vector<std::string>{"/spool/screenshot.jpg"});
        spool.written = screenshotOutput;
      }
    };
    // Helpers run until they are ended, as real ones do; the capture helper
    // ends once it has written its picture.
    launcher.helperEnds = false;
    launcher.endsAtOnce = {exe("swscr")};
  }

  StudentService& service() {
    if (!service_) {
      service_ = std::make_unique<StudentService>(ServiceDependencies{
          .io = io,
          .processes = processes,
          .launcher = launcher,
          .power = power,
          .spool = spool,
          .switchLock = switchLock,
          .helperDir = helperDir.path(),
          .stateDir = stateDir.path(),
          .schedule = [this](std::chrono::milliseconds delay,
                             std::function<void()> action) { scheduled.emplace_back(delay, std::move(action)); },
          .log = [this](const std::string& line) { journal.push_back(line); },
      });
    }
    return *service_;
  }

  // Runs what is ready on the service's loop.
  void settle(std::chrono::milliseconds time = 50ms) {
    io.restart();
    io.run_for(time);
  }

  // Runs the command and the work it started; the reply, if any.
  std::shared_ptr<const std::string> send(Command command) {
    std::shared_ptr<const std::string> reply;
    service().handle(command, exchange, [&](std::shared_ptr<const std::string> bytes) { reply = std::move(bytes); });
    settle();
    return reply;
  }
  fs::path flagFile() const { return stateDir.path() / "swdkl.bin"; }
  int launchesOf(const std::string& name) const {
    return static_cast<int>(std::count_if(launcher.launches.begin(), launcher.launches.end(),
                                          [&](const Launch& l) { return l.program == name; }));
  }
  std::shared_ptr<ProcessState> blanker() const { return launcher.last(exe("swdkl")); }
  bool journalHas(std::string_view text) const {
    return std::any_of(journal.begin(), journal.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  TempDir helperDir;
  TempDir stateDir;
  FakeProcesses processes;
  FakeLauncher launcher;
  FakePower power;
  FakeSpool spool;
  FakeSwitchLock switchLock;
  std::optional<std::string> screenshotOutput = kJpeg;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  std::vector<std::string> journal;
  asio::io_context io;
  std::shared_ptr<ExchangeState> exchange = std::make_shared<ExchangeState>();
  std::unique_ptr<StudentService> service_;
};

TEST_F(StudentServiceTest, BlankStartsTheHelperOnceAndRecordsOn) {
  EXPECT_EQ(send({CommandCode::Blank, ""}), nullptr);
  EXPECT_EQ(launchesOf(exe("swdkl")), 1);
  EXPECT_EQ(slurp(flagFile()), "1");
  EXPECT_TRUE(service().blanking().blankFlag());

  // Ours runs: nothing is started and the file is not touched.
  fs::remove(flagFile());
  send({CommandCode::Blank, ""});
  EXPECT_EQ(launchesOf(exe("swdkl")), 1);
  EXPECT_FALSE(fs::exists(flagFile()));
}

TEST_F(StudentServiceTest, AProgramOfTheSameNameDoesNotStopTheBlanking) {
  // The student's own "swdkl", even with the service's marker.
  processes.running[exe("swdkl")] = 3;
  send({CommandCode::Blank, ""});
  EXPECT_EQ(launchesOf(exe("swdkl")), 1);
  EXPECT_TRUE(service().blanking().blankerRunning());
  // Nor does it stand in for ours when ours has gone.
  blanker()->end();
  settle();
  EXPECT_EQ(launchesOf(exe("swdkl")), 2);
  EXPECT_TRUE(service().blanking().blankerRunning());
}

TEST_F(StudentServiceTest, ResetEndsOurBlankerAndTheRealProgramAndRecordsOff) {
  send({CommandCode::Reset, ""});  // no helper runs
  EXPECT_EQ(slurp(flagFile()), "0");

  send({CommandCode::Blank, ""});
  const auto ours = blanker();
  send({CommandCode::Reset, ""});
  // Asked, so that it lets go of the screen itself; it ends, so it is not killed.
  EXPECT_TRUE(ours->endRequested);
  EXPECT_TRUE(ours->ended);
  EXPECT_FALSE(ours->terminated);
  // Copies of the real helper started by anyone else go too, found by full path.
  EXPECT_EQ(processes.terminatedPrograms, (std::vector<std::string>{exe("swdkl"), exe("swdkl")}));
  // A program that merely has the name is not killed.
  EXPECT_TRUE(processes.terminated.empty());
  EXPECT_EQ(slurp(flagFile()), "0");
  EXPECT_FALSE(service().blanking().blankFlag());
  settle();
  EXPECT_EQ(launchesOf(exe("swdkl")), 1);  // and nothing comes back
}

TEST_F(StudentServiceTest, AnEndedBlankerIsBackAtOnceAndAStoppedOneIsReplaced) {
  send({CommandCode::Blank, ""});
  blanker()->end();  // killed
  settle();
  EXPECT_EQ(launchesOf(exe("swdkl")), 2) << "restarted without waiting for the check";

  // Stopped (SIGSTOP): it still "runs", but covers nothing any more.
  const auto stoppedOne = blanker();
  stoppedOne->stopped = true;
  EXPECT_FALSE(service().blanking().blankerRunning());
  service().onChildChanged();
  settle();
  EXPECT_TRUE(stoppedOne->terminated);
  EXPECT_EQ(launchesOf(exe("swdkl")), 3);
  EXPECT_TRUE(journalHas("stopped"));

  // One stopped where no signal told us (a tracer): the check finds it.
  blanker()->stopped = true;
  service().onTimer();
  settle();
  EXPECT_EQ(launchesOf(exe("swdkl")), 4);
  EXPECT_TRUE(service().blanking().blankerRunning());
}

TEST_F(StudentServiceTest, ABlankerThatEndsAtOnceIsNotStartedInALoop) {
  send({CommandCode::Blank, ""});
  // Each blanker ends within 50 ms of its start, for 3 s.
  for (int i = 0; i < 60; ++i) {
    if (auto b = blanker(); b && !b->ended) b->end();
    settle(50ms);
  }
  // A few quick retries, then only the 5 s check tries again.
  EXPECT_LE(launchesOf(exe("swdkl")), 5);
  EXPECT_TRUE(journalHas("keeps ending at once"));
  const int before = launchesOf(exe("swdkl"));
  service().onTimer();
  EXPECT_EQ(launchesOf(exe("swdkl")), before + 1);
}

TEST_F(StudentServiceTest, TerminalSwitchingIsLockedWhileBlanked) {
  send({CommandCode::Blank, ""});
  EXPECT_TRUE(switchLock.locked());
  send({CommandCode::Reset, ""});
  EXPECT_FALSE(switchLock.locked());
  send({CommandCode::Blank, ""});
  service_.reset();  // the service stops
  EXPECT_FALSE(switchLock.locked());

  // A lock left by a service that did not end cleanly goes at the next start.
  std::ofstream(flagFile(), std::ios::binary) << "0";
  switchLock.lock();
  service().resume();
  EXPECT_FALSE(switchLock.locked());

  // Where it cannot be locked, the journal says so once.
  switchLock.refuse = true;
  send({CommandCode::Blank, ""});
  send({CommandCode::Reset, ""});
  send({CommandCode::Blank, ""});
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                          [](const std::string& l) { return l.find("switch terminals") != std::string::npos; }),
            1);
}

TEST_F(StudentServiceTest, AWaylandSessionIsNeverReportedBlanked) {
  launcher.kind = platform::SessionKind::Wayland;
  send({CommandCode::Blank, ""});
  EXPECT_EQ(launchesOf(exe("swdkl")), 0);
  EXPECT_TRUE(journalHas("Wayland session: its screen cannot be blanked"));
  EXPECT_FALSE(service().blanking().blankerRunning());
}

TEST_F(StudentServiceTest, AtStartLeftoversGoAndARecordedBlankIsRestoredAtOnce) {
  std::ofstream(flagFile(), std::ios::binary) << "1";
  service().resume();
  EXPECT_EQ(processes.terminatedPrograms, std::vector<std::string>{exe("swdkl")});
  EXPECT_EQ(launchesOf(exe("swdkl")), 1);
  EXPECT_TRUE(switchLock.locked());
}

TEST_F(StudentServiceTest, SupervisionFollowsTheFlagFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool flagBefore;                  // blank first (then the helper "goes away")
    bool session;
    bool helperRunning;
    bool expectLaunch;
  };
  const std::vector<Case> cases = {
      {"file on, helper gone", "1", false, true, false, true},
      {"file on with blanks", " \n1", false, true, false, true},
      {"file off", "0", true, true, false, false},
      {"file on but no session", "1", false, false, false, false},
      {"file on, helper runs", "1", true, true, true, false},
      {"junk keeps flag off", "2", false, true, false, false},
      {"empty keeps flag off", "", false, true, false, false},
      {"junk keeps flag on", "x", true, true, false, true},
      {"missing keeps flag on", std::nullopt, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    FakeProcesses procs;
    FakeLauncher launch;
    launch.helperEnds = false;
    FakeSwitchLock lock;
    asio::io_context loop;
    BlankingSupervisor supervisor({loop, procs, launch, lock, helperDir.path() / "swdkl", state.path() / "swdkl.bin"});
    launch.sessionExists = false;  // the helper the blank starts is "gone" at once
    if (c.flagBefore) supervisor.blank();
    launch.sessionExists = true;
    if (c.helperRunning) supervisor.blank();
    launch.launches.clear();
    fs::remove(state.path() / "swdkl.bin");
    if (c.file) std::ofstream(state.path() / "swdkl.bin", std::ios::binary) << *c.file;
    launch.sessionExists = c.session;
    supervisor.check();
    EXPECT_EQ(launch.launches.size(), c.expectLaunch ? 1u : 0u);
    if (c.expectLaunch) {
      EXPECT_EQ(slurp(state.path() / "swdkl.bin"), "1");
    }
  }
}

// The blanker's proofs, with short waits so that the loop can run them out.
class BlankerProofTest : public ::testing::Test {
 public:
  BlankerProofTest() {
    launcher.helperEnds = false;
    launcher.reporting = true;
  }
  std::shared_ptr<ProcessState> blanker() const { return launcher.last("swdkl"); }
  int launches() const { return static_cast<int>(launcher.launches.size()); }
  void settle(std::chrono::milliseconds time = 20ms) {
    io.restart();
    io.run_for(time);
  }
  // A blanker that reached the display and proved that it covers.
  void covers() {
    blanker()->report("up");
    blanker()->report("covered");
    settle();
  }

  TempDir dir;
  FakeProcesses procs;
  FakeLauncher launcher;
  FakeSwitchLock lock;
  asio::io_context io;
  std::vector<std::string> journal;
  std::vector<std::optional<unsigned>> told;  // what the consoles were told of the fight
  BlankingSupervisor supervisor{{io, procs, launcher, lock, dir.path() / "swdkl", dir.path() / "swdkl.bin",
                                 [this](const std::string& line) { journal.push_back(line); }, 400ms, 150ms,
                                 [this](std::optional<unsigned> beaten) { told.push_back(beaten); }, 400ms, 300ms}};
};

// On "reset" the blanker is asked to end, so that it lets go of its grabs
// and the overlay itself; only one that has not ended when the grace is over
// is killed. Copies of the program go once ours has gone, unless a new "10"
// came meanwhile (its blanker is one of them). reset() never waits.
TEST_F(BlankerProofTest, OnResetTheBlankerIsAskedToEndAndKilledOnlyIfItDoesNotEndInTime) {
  struct Case {
    const char* name;
    bool ignoresRequest;
    bool blankAgain;
    bool killed;
    std::size_t copiesEnded;
  };
  const std::vector<Case> cases = {
      {"it ends when asked", false, false, false, 1},
      {"it does not end", true, false, true, 1},
      {"it does not end, and \"10\" comes meanwhile", true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor.blank();
    covers();
    const auto ours = blanker();
    ours->ignoresEndRequest = c.ignoresRequest;
    procs.terminatedPrograms.clear();
    supervisor.reset();
    EXPECT_TRUE(ours->endRequested);
    EXPECT_FALSE(ours->terminated) << "killed without being asked first";
    EXPECT_TRUE(procs.terminatedPrograms.empty()) << "the copies went before ours had ended";
    if (c.blankAgain) supervisor.blank();
    settle(100ms);
    EXPECT_EQ(ours->terminated, false) << "killed within the grace";
    settle(300ms);
    EXPECT_TRUE(ours->ended);
    EXPECT_EQ(ours->terminated, c.killed);
    EXPECT_EQ(procs.terminatedPrograms.size(), c.copiesEnded);
    if (c.blankAgain) {
      EXPECT_TRUE(supervisor.blankerRunning());
      supervisor.reset();
      settle(400ms);
    }
  }
}

TEST_F(BlankerProofTest, ACoveringBlankerThatIsBeatenIsReplacedAtOnceAndCountedAsAnAttack) {
  struct Case {
    const char* name;
    std::function<void(BlankerProofTest&)> attack;
    std::chrono::milliseconds wait;  // for the supervisor to notice
  };
  const std::vector<Case> cases = {
      {"killed (its X connection, or a signal)", [](BlankerProofTest& t) { t.blanker()->end(); }, 20ms},
      {"its check failed", [](BlankerProofTest& t) { t.blanker()->report("broken window gone"); }, 20ms},
      {"its proofs stopped (a server grab, a hang)", [](BlankerProofTest&) {}, 250ms},
      {"stopped", [](BlankerProofTest& t) {
         t.blanker()->stopped = true;
         t.supervisor.childChanged();
       }, 20ms},
  };
  supervisor.blank();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    covers();
    ASSERT_TRUE(supervisor.covered());
    const auto beaten = blanker();
    const int before = launches();
    const unsigned attacks = supervisor.attacks();
    c.attack(*this);
    settle(c.wait);
    EXPECT_TRUE(beaten->ended);
    EXPECT_EQ(launches(), before + 1);
    EXPECT_EQ(supervisor.attacks(), attacks + 1);
    EXPECT_FALSE(supervisor.covered()) << "the new blanker has not proved anything yet";
  }
  EXPECT_NE(std::find_if(journal.begin(), journal.end(),
                         [](const std::string& l) { return l.find("attack on the blank screen") == 0; }),
            journal.end());
}

TEST_F(BlankerProofTest, AKillLoopNeverEarnsABackOffButAHelperThatNeverReachedTheDisplayDoes) {
  supervisor.blank();
  // Killed the moment it reached the display, twenty times in a row.
  for (int i = 0; i < 20; ++i) {
    blanker()->report("up");
    settle();
    blanker()->end();
    settle();
  }
  EXPECT_EQ(launches(), 21) << "every killed blanker is replaced at once";
  EXPECT_EQ(supervisor.attacks(), 20u);
  EXPECT_LE(journal.size(), 6u) << "a kill loop must not fill the journal";

  // One that ends before it ever reaches the display (no display, broken
  // installation) is retried a few times only.
  for (int i = 0; i < 10; ++i) {
    blanker()->end();
    settle(500ms);
  }
  EXPECT_LE(launches(), 21 + 5);
}

TEST_F(BlankerProofTest, AFightTheCoverCannotHoldIsToldWhenItStartsAndWhenItEnds) {
  const auto killCovering = [this](int times) {
    for (int i = 0; i < times; ++i) {
      covers();
      blanker()->end();
      settle();
    }
  };
  supervisor.blank();
  // One or two kills are answered by the next cover: no news.
  killCovering(2);
  EXPECT_TRUE(told.empty());
  // A third within seconds is a fight; further kills add nothing.
  killCovering(6);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::optional<unsigned>(3u));
  // He stops: once the cover has proved itself for the window, it holds.
  covers();
  for (int i = 0; i < 8; ++i) {
    blanker()->report("covered");
    settle(100ms);
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], std::nullopt);

  // Lifted during a fight: it holds, as there is nothing left to hold.
  killCovering(3);
  ASSERT_EQ(told.size(), 3u);
  supervisor.reset();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[3], std::nullopt);

  // A cover that never proves itself for the window (every X client slot
  // taken, say) does not hold either, and holds once one proves itself.
  supervisor.blank();
  settle(700ms);
  ASSERT_EQ(told.size(), 5u);
  EXPECT_EQ(told[4], std::optional<unsigned>(0u));
  for (int i = 0; i < 8; ++i) {
    blanker()->report(i == 0 ? "up" : "covered");
    settle(100ms);
  }
  ASSERT_EQ(told.size(), 6u);
  EXPECT_EQ(told[5], std::nullopt);
  supervisor.reset();

  // Under the service's own terminal the X cover's fight reaches no screen.
  launcher.onTerminal = true;
  lock.terminals = true;
  supervisor.blank();
  ASSERT_TRUE(lock.ownTerminal());
  killCovering(5);
  EXPECT_EQ(told.size(), 6u);
  supervisor.reset();
}

TEST_F(BlankerProofTest, ProofsInTimeKeepTheBlankerAndWithoutAChannelOnlyItsEndCounts) {
  supervisor.blank();
  covers();
  for (int i = 0; i < 6; ++i) {
    blanker()->report("covered");
    settle(100ms);
  }
  EXPECT_EQ(launches(), 1);
  EXPECT_TRUE(supervisor.covered());

  // A platform without report channels (Windows): silence is no attack.
  supervisor.reset();
  launcher.reporting = false;
  supervisor.blank();
  settle(600ms);
  EXPECT_EQ(launches(), 2);
  EXPECT_EQ(supervisor.attacks(), 0u);
}

TEST_F(StudentServiceTest, ASessionOnALocalTerminalIsCoveredByTheServicesOwnTerminal) {
  struct Case {
    const char* name;
    bool onTerminal;
    bool terminals;
    platform::SessionKind kind;
    bool expectOwnTerminal;
    const char* expectJournal;  // nullptr: nothing expected
  };
  const std::vector<Case> cases = {
      {"X11 on a local terminal", true, true, platform::SessionKind::Coverable, true, nullptr},
      {"Wayland on a local terminal: blanked too", true, true, platform::SessionKind::Wayland, true, nullptr},
      {"no local terminal (thin client, Xvfb)", false, true, platform::SessionKind::Coverable, false, nullptr},
      {"terminals refused", true, false, platform::SessionKind::Coverable, false, "the X cover alone"},
      {"Wayland without a terminal", false, false, platform::SessionKind::Wayland, false, "cannot be blanked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLauncher launch;
    launch.helperEnds = false;
    launch.onTerminal = c.onTerminal;
    launch.kind = c.kind;
    FakeSwitchLock lock;
    lock.terminals = c.terminals;
    TempDir state;
    std::vector<std::string> lines;
    BlankingSupervisor supervisor({io, processes, launch, lock, helperDir.path() / "swdkl", state.path() / "swdkl.bin",
                                   [&](const std::string& line) { lines.push_back(line); }});
    supervisor.blank();
    EXPECT_EQ(lock.ownTerminal().has_value(), c.expectOwnTerminal);
    EXPECT_TRUE(lock.locked()) << "switching must be locked in every case";
    const std::string all = std::accumulate(lines.begin(), lines.end(), std::string());
    if (c.expectJournal) {
      EXPECT_NE(all.find(c.expectJournal), std::string::npos) << all;
    } else {
      EXPECT_TRUE(lines.empty()) << all;
    }
    supervisor.reset();
    EXPECT_FALSE(lock.ownTerminal());
    EXPECT_FALSE(lock.locked());
  }
}

TEST_F(StudentServiceTest, AMissingHelperIsRetriedByEveryCheck) {
  launcher.missing.insert(exe("swdkl"));
  send({CommandCode::Blank, ""});
  EXPECT_EQ(slurp(flagFile()), "1");
  service().onTimer();
  service().onTimer();
  EXPECT_EQ(launchesOf(exe("swdkl")), 3);
}

TEST_F(StudentServiceTest, MessageReachesTheHelperAsOneUnchangedArgument) {
  // "Grüße" and a typographic quote in Windows-1252, with a CR LF and plain quotes.
  const std::string wire = "Gr\xfc\xdf" "e \x84" "Test\x93 \"zitiert\"\r\nZeile 2";
  send({CommandCode::Message, wire});
  ASSERT_EQ(launcher.launches.size(), 1u);
  EXPECT_EQ(launcher.launches[0].program, exe("swmsg"));
  EXPECT_EQ(launcher.launches[0].args, std::vector<std::string>{"Grüße „Test“ \"zitiert\"\r\nZeile 2"});

  send({CommandCode::Message, std::string("a\0b", 3)});
  EXPECT_EQ(launcher.launches[1].args, std::vector<std::string>{"ab"});

  send({CommandCode::Message, std::string(protocol::kMaxMessageTextBytes + 10, '\x80')});  // euro signs
  const auto& bounded = launcher.launches[2].args.at(0);
  EXPECT_LE(bounded.size(), protocol::kMaxMessageTextBytes);
  EXPECT_EQ(bounded.size() % 3, 0u);  // no euro sign cut in half
}

TEST_F(StudentServiceTest, ShutdownNotifiesOnceAndPowersOffOnceAfterTheDelay) {
  send({CommandCode::Shutdown, ""});
  send({CommandCode::Shutdown, ""});
  EXPECT_EQ(launchesOf(exe("swsdmsg")), 1);  // one notice is open already
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, kShutdownDelay);
  EXPECT_EQ(power.powerOffs, 0);
  scheduled[0].second();
  EXPECT_EQ(power.powerOffs, 1);
  launcher.last(exe("swsdmsg"))->end();  // the student closed the notice
  send({CommandCode::Shutdown, ""});  // power-off failed, the service still runs
  EXPECT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(launchesOf(exe("swsdmsg")), 2);
}

TEST_F(StudentServiceTest, EachEndingCommandShowsItsNoticeAndActsOnceAfterTheDelay) {
  struct Case {
    CommandCode first;
    CommandCode second;  // arrives during the wait
    std::vector<std::string> noticeArgs;
    std::string act;
  };
  const std::vector<Case> cases = {
      {CommandCode::Restart, CommandCode::Restart, {"neustart"}, "restart"},
      {CommandCode::LogOff, CommandCode::LogOff, {"abmelden"}, "log-off"},
      {CommandCode::Shutdown, CommandCode::Restart, {}, "power-off"},
      {CommandCode::LogOff, CommandCode::Shutdown, {"abmelden"}, "log-off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    launcher.launches.clear();
    scheduled.clear();
    power.acts.clear();
    send({c.first, ""});
    send({c.second, ""});
    ASSERT_EQ(launchesOf(exe("swsdmsg")), 1);
    EXPECT_EQ(launcher.launches[0].args, c.noticeArgs);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, kShutdownDelay);
    EXPECT_TRUE(power.acts.empty());
    scheduled[0].second();
    EXPECT_EQ(power.acts, std::vector<std::string>{c.act});
    launcher.last(exe("swsdmsg"))->end();
  }
}

TEST_F(StudentServiceTest, AtMostEightMessageWindowsAtATime) {
  for (int i = 0; i < 12; ++i) send({CommandCode::Message, "Hallo " + std::to_string(i)});
  EXPECT_EQ(launchesOf(exe("swmsg")), 8);
  EXPECT_TRUE(journalHas("message refused"));
  // The student closes one: the next message gets its window.
  launcher.last(exe("swmsg"))->end();
  send({CommandCode::Message, "noch eine"});
  EXPECT_EQ(launchesOf(exe("swmsg")), 9);
}

TEST_F(StudentServiceTest, ScreenshotExchange) {
  const auto size = send({CommandCode::ScreenshotRequest, ""});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::to_string(kJpeg.size()));
  const auto picture = send({CommandCode::SendPicture, ""});
  ASSERT_TRUE(picture);
  EXPECT_EQ(*picture, kJpeg);
  EXPECT_EQ(send({CommandCode::EndScreenshot, ""}), nullptr);
  EXPECT_EQ(exchange->picture, nullptr);
  EXPECT_EQ(send({CommandCode::SendPicture, ""}), nullptr);  // nothing announced any more
}

TEST_F(StudentServiceTest, CancelledScreenshotIsReleasedWithoutSending) {
  send({CommandCode::ScreenshotRequest, ""});
  std::weak_ptr<const std::string> held = exchange->picture;
  EXPECT_EQ(send({CommandCode::EndScreenshot, ""}), nullptr);
  EXPECT_TRUE(held.expired());
}

TEST_F(StudentServiceTest, ScreenshotFallbacks) {
  const std::string fallbackJpeg = std::string("\xff\xd8\xff") + "fallback" + "\xff\xd9";
  struct Case {
    const char* name;
    std::optional<std::string> helperOutput;
    bool helperEnds;
    bool helperMissing;
    std::optional<std::string> fallbackFile;
    ScreenshotCapture::Source expected;
  };
  using S = ScreenshotCapture::Source;
  const std::vector<Case> cases = {
      {"screenshot", kJpeg, true, false, fallbackJpeg, S::Screenshot},
      {"helper wrote nothing", std::nullopt, true, false, fallbackJpeg, S::FallbackFile},
      {"helper wrote no JPEG", "root:x:0:0", true, false, fallbackJpeg, S::FallbackFile},
      {"helper hangs", kJpeg, false, false, fallbackJpeg, S::FallbackFile},
      {"helper missing", std::nullopt, true, true, fallbackJpeg, S::FallbackFile},
      {"no fallback file either", std::nullopt, true, false, std::nullopt, S::BuiltIn},
      {"fallback file broken", std::nullopt, true, false, "broken", S::BuiltIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeLauncher launch;
    FakeSpool fakeSpool;
    launch.helperEnds = c.helperEnds;
    if (c.helperMissing) launch.missing.insert("swscr");
    launch.onLaunch = [&](const fs::path&, const std::vector<std::string>&) { fakeSpool.written = c.helperOutput; };
    if (c.fallbackFile) std::ofstream(dir.path() / "swscrerror.jpg", std::ios::binary) << *c.fallbackFile;
    asio::io_context loop;
    ScreenshotCapture capture(loop, launch, fakeSpool, dir.path() / "swscr", dir.path() / "swscrerror.jpg", 50ms);
    launch.helperEnds = c.helperEnds;
    std::string picture;
    capture.capture([&](std::string bytes) { picture = std::move(bytes); });
    loop.run_for(2s);
    EXPECT_EQ(capture.lastSource(), c.expected);
    EXPECT_TRUE(looksLikeJpeg(picture));
    if (c.expected == S::Screenshot) {
      EXPECT_EQ(picture, kJpeg);
    }
    if (c.expected == S::FallbackFile) {
      EXPECT_EQ(picture, fallbackJpeg);
    }
  }
  EXPECT_GT(builtInFallbackPicture().size(), 100u);
}

}  // namespace
}  // namespace saalwacht::service
