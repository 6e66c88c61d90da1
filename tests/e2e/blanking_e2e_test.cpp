// End to end, played as a student would, against a real kursdienst and its
// real helpers on a private Xvfb: the blank screen must stay black whatever
// the student's own programs do to it.

#include <gtest/gtest.h>

#include "student_attacks.h"
#include "x11_test_util.h"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include <grp.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "platform/system.h"
#include "student_pc.h"
#include "temp_dir.h"
#include "temporary_user.h"
#include "xvfb.h"

namespace saalwacht::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helpers_test::captureRoot;
using helpers_test::createFilledWindow;
using helpers_test::viewableWindowsOfClass;
using helpers_test::XConnection;
using testing::ownerOf;
using testing::runAs;
using testing::TemporaryUser;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

bool blackWithin(Display* d, std::chrono::milliseconds limit) {
  return eventually([&] { return captureRoot(d).countNotBlack() == 0; }, limit);
}

class Blanking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.start(kWidth, kHeight)) << display_.message();
    x_ = std::make_unique<XConnection>(display_.name());
    ASSERT_TRUE(*x_);
    // The student's program, bright, over the whole screen.
    own_ = createFilledWindow(x_->get(), 0, 0, kWidth, kHeight, {255, 255, 0});
    pc_ = std::make_unique<StudentPc>(address(), display_.name());
    ASSERT_TRUE(pc_->start());
  }

  virtual std::string address() const = 0;

  pid_t blankNow() {
    const auto run = runCli({pc_->address(), "blank"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(eventually([&] { return pc_->helpers("swdkl").size() == 1; }, 5s));
    EXPECT_TRUE(blackWithin(x_->get(), 5s));
    const auto pids = pc_->helpers("swdkl");
    return pids.empty() ? -1 : pids.front();
  }

  XvfbDisplay display_;
  std::unique_ptr<XConnection> x_;
  Window own_ = 0;
  std::unique_ptr<StudentPc> pc_;
};

class BlankingKill : public Blanking {
  std::string address() const override { return "127.0.6.1"; }
};

TEST_F(BlankingKill, AKilledBlankerIsBackAtOnce) {
  for (int round = 0; round < 3; ++round) {
    const pid_t blanker = blankNow();
    ASSERT_GT(blanker, 0);
    ::kill(blanker, SIGKILL);
    // Well within the old 5 s check; the benchmark measures how fast.
    EXPECT_TRUE(eventually(
        [&] {
          const auto now = pc_->helpers("swdkl");
          return now.size() == 1 && now[0] != blanker;
        },
        3s))
        << "round " << round;
    EXPECT_TRUE(blackWithin(x_->get(), 3s)) << "round " << round;
    std::this_thread::sleep_for(600ms);  // a kill, not a crash loop
  }
}

class BlankingStop : public Blanking {
  std::string address() const override { return "127.0.6.2"; }
};

TEST_F(BlankingStop, AStoppedBlankerWhoseWindowWasUnmappedIsReplaced) {
  const pid_t blanker = blankNow();
  ASSERT_GT(blanker, 0);
  ::kill(blanker, SIGSTOP);
  for (Window w : viewableWindowsOfClass(x_->get(), "swdkl")) XUnmapWindow(x_->get(), w);
  XSync(x_->get(), False);
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = pc_->helpers("swdkl");
        return now.size() == 1 && now[0] != blanker;
      },
      3s));
  EXPECT_TRUE(blackWithin(x_->get(), 3s)) << "the screen stayed free";
  // The stopped one is gone, not left behind.
  EXPECT_TRUE(eventually([&] { return ::kill(blanker, 0) != 0; }, 3s));
}

class BlankingUnmap : public Blanking {
  std::string address() const override { return "127.0.6.3"; }
};

TEST_F(BlankingUnmap, AnUnmappedBlankWindowComesBackWithoutANewBlanker) {
  const pid_t blanker = blankNow();
  for (int round = 0; round < 5; ++round) {
    for (Window w : viewableWindowsOfClass(x_->get(), "swdkl")) XUnmapWindow(x_->get(), w);
    XSync(x_->get(), False);
    EXPECT_TRUE(blackWithin(x_->get(), 2s)) << "round " << round;
  }
  EXPECT_EQ(pc_->helpers("swdkl"), std::vector<pid_t>{blanker});
}

class BlankingAttacks : public Blanking {
  std::string address() const override { return "127.0.6.6"; }

 protected:
  // The blanker's windows as the student finds them: every window of its
  // class, mapped or not, wherever it is.
  std::vector<Window> blankWindows() { return helpers_test::windowsOfClass(x_->get(), "swdkl"); }

  // Black now and still black a second later: the cover is back for good.
  bool blackForGood() {
    if (!blackWithin(x_->get(), 3s)) return false;
    std::this_thread::sleep_for(1s);
    return captureRoot(x_->get()).countNotBlack() == 0;
  }
};

// What a student's own X client can do to the blank window, and to the
// overlay window that holds it. Each must leave the screen black again
// within moments, for good.
TEST_F(BlankingAttacks, TheStudentsXClientCannotLiftTheBlank) {
  Display* d = x_->get();
  const Atom opacity = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
  const auto emptyShape = [&](Window w) { XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted); };
  const auto intoHiddenWindow = [&](Window w) {
    XReparentWindow(d, w, XCreateSimpleWindow(d, x_->root(), 0, 0, 10, 10, 0, 0, 0), 0, 0);
  };
  struct Attack {
    const char* name;
    bool onOverlay;  // else on each blank window
    std::function<void(Window)> blow;
  };
  const std::vector<Attack> attacks = {
      {"XDestroyWindow", false, [&](Window w) { XDestroyWindow(d, w); }},
      {"an empty shape", false, emptyShape},
      {"reparented into a hidden window", false, intoHiddenWindow},
      {"XKillClient", false, [&](Window w) { XKillClient(d, w); }},
      {"the overlay destroyed", true, [&](Window w) { XDestroyWindow(d, w); }},
      {"the overlay unmapped", true, [&](Window w) { XUnmapWindow(d, w); }},
      {"the overlay lowered", true, [&](Window w) { XLowerWindow(d, w); }},
      {"the overlay moved away", true, [&](Window w) { XMoveWindow(d, w, kWidth - 10, kHeight - 10); }},
      {"the overlay with an empty shape", true, emptyShape},
      {"the overlay reparented into a hidden window", true, intoHiddenWindow},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // Each on a fresh blank, so that one attack's outcome does not decide the next.
    runCli({pc_->address(), "reset"});
    blankNow();
    const auto windows = attack.onOverlay ? std::vector<Window>{helpers_test::compositeOverlay(d)} : blankWindows();
    ASSERT_FALSE(windows.empty() || windows.front() == 0) << "this X server has no overlay window";
    for (Window w : windows) attack.blow(w);
    XSync(d, False);
    EXPECT_TRUE(blackForGood()) << "the screen stayed free\n" << pc_->journal();
    EXPECT_TRUE(eventually([&] { return helpers_test::keyboardHeldByOther(d); }, 3s));
  }

  // See-through: without a compositor the screen shows nothing of it, but
  // the blanker must take the property away again.
  const auto windows = blankWindows();
  ASSERT_FALSE(windows.empty());
  const unsigned long zero = 0;
  XChangeProperty(d, windows.front(), opacity, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&zero), 1);
  XSync(d, False);
  EXPECT_TRUE(eventually(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, windows.front(), opacity, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        if (data) XFree(data);
        return type == 0;
      },
      3s))
      << "the opacity property stayed";
}

// Killed through its X connection each time it shows a window: the service
// must not back off, however quick the kills.
TEST_F(BlankingAttacks, AKillLoopOnEveryNewBlankWindowNeverEndsTheBlanking) {
  Display* d = x_->get();
  blankNow();
  std::set<pid_t> seen;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Window target = 0;
    ASSERT_TRUE(eventually(
        [&] {
          for (Window w : viewableWindowsOfClass(d, "swdkl")) target = w;
          return target != 0;
        },
        5s))
        << "no new blank window\n" << pc_->journal();
    for (pid_t p : pc_->helpers("swdkl")) seen.insert(p);
    XKillClient(d, target);
    XSync(d, False);
    // The killed client's windows go with it.
    eventually([&] { return viewableWindowsOfClass(d, "swdkl").empty(); }, 1s);
  }
  EXPECT_GE(seen.size(), 8u);
  EXPECT_TRUE(blackForGood()) << pc_->journal();
  EXPECT_NE(pc_->journal().find("attack on the blank screen"), std::string::npos) << pc_->journal();
}

// A fight: the student's client acts again and again, as fast as it can.
// His window raised over the blank and the blank window unmapped uncover
// nothing while it sits in the black overlay window; aimed at the overlay
// itself, each blow is a race that the blanker's answer must win most of
// the time, also on a loaded machine: at most a quarter of the samples
// free (a top-level cover answered from the event loop lost most of them;
// the benchmark prints the shares). Killing the blanker through X each time
// it shows a window is the same race, won by the overlay that outlives the
// killed blanker. Once he stops, the screen must be black.
class BlankingFights : public Blanking {
  std::string address() const override { return "127.0.6.7"; }

 protected:
  // Plays `step` every `period` for 3 s on a fresh blank; the share of 20 ms
  // samples in which the screen was free.
  double freeWhile(std::chrono::milliseconds period, const std::function<void()>& step) {
    runCli({pc_->address(), "reset"});
    waitScreen(false);
    blankNow();
    helpers_test::FreeScreenWatch watch(display_.name());
    const auto end = std::chrono::steady_clock::now() + 3s;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      step();
      next += period;
      std::this_thread::sleep_until(std::max(next, std::chrono::steady_clock::now()));
    }
    XSync(x_->get(), False);
    watch.stop();
    EXPECT_GT(watch.samples(), 20u) << "the screen was hardly sampled";
    return watch.freeShare();
  }

  void waitScreen(bool black) {
    eventually([&] { return (captureRoot(x_->get()).countNotBlack() == 0) == black; }, 5s);
  }
};

TEST_F(BlankingFights, TheCoverComesBackDuringAFightAndStaysOnceItEnds) {
  Display* d = x_->get();
  std::vector<Window> cover;
  auto lastLookup = std::chrono::steady_clock::now() - 1s;
  Window overlay = 0;
  // Looking the windows up each time would slow the loop to a crawl.
  const auto lookUp = [&] {
    if (std::chrono::steady_clock::now() - lastLookup < 50ms) return;
    cover = helpers_test::windowsOfClass(d, "swdkl");
    overlay = helpers_test::compositeOverlay(d);
    lastLookup = std::chrono::steady_clock::now();
  };
  bool watchingMaps = false;
  const auto isBlankWindow = [&](Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    const bool blank = hint.res_class && std::string(hint.res_class).find("swdkl") != std::string::npos;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return blank;
  };
  struct Fight {
    const char* name;
    std::chrono::milliseconds period;
    std::function<void()> step;
  };
  const std::vector<Fight> fights = {
      {"his own window raised every 2 ms", 2ms,
       [&] {
         XRaiseWindow(d, own_);
         XFlush(d);
       }},
      {"the cover unmapped every 1 ms", 1ms,
       [&] {
         lookUp();
         for (Window w : cover) XUnmapWindow(d, w);
         XFlush(d);
       }},
      {"the overlay unmapped every 1 ms", 1ms,
       [&] {
         lookUp();
         if (overlay) XUnmapWindow(d, overlay);
         XFlush(d);
       }},
      {"his own window stacked over the overlay every 2 ms", 2ms,
       [&] {
         lookUp();
         XWindowChanges over{};
         over.sibling = overlay;
         over.stack_mode = Above;
         XConfigureWindow(d, own_, overlay ? CWSibling | CWStackMode : CWStackMode, &over);
         XFlush(d);
       }},
      // Each new blanker's X client killed the moment it shows a window:
      // killing a client ends the whole program, and the next one is killed
      // the same way.
      {"the blanker killed through X each time it maps a window", 1ms,
       [&] {
         if (!watchingMaps) {
           XSelectInput(d, x_->root(), SubstructureNotifyMask);
           for (Window w : helpers_test::windowsOfClass(d, "swdkl")) XKillClient(d, w);
           watchingMaps = true;
         }
         while (XPending(d)) {
           XEvent e;
           XNextEvent(d, &e);
           if (e.type == MapNotify && isBlankWindow(e.xmap.window)) XKillClient(d, e.xmap.window);
         }
         XFlush(d);
       }},
  };
  for (const Fight& fight : fights) {
    SCOPED_TRACE(fight.name);
    const double share = freeWhile(fight.period, fight.step);
    EXPECT_LE(share, 0.25) << "free in " << 100 * share << " % of the samples\n" << pc_->journal();
    EXPECT_TRUE(blackWithin(d, 3s)) << "not black once he stopped\n" << pc_->journal();
  }
}

class BlankingMonitor : public Blanking {
  std::string address() const override { return "127.0.6.8"; }
};

TEST_F(BlankingMonitor, ATinyRandrMonitorDoesNotShrinkTheCover) {
  // The student's desktop as one 10x10 monitor: the cover must still span the screen.
  const int set = helpers_test::runOnDisplay(display_.name(), {"xrandr", "--setmonitor", "tiny", "10/1x10/1+0+0", "none"});
  if (set != 0) GTEST_SKIP() << "this X server takes no RandR monitor (xrandr --setmonitor: exit " << set << ")";
  blankNow();
  helpers_test::FreeScreenWatch watch(display_.name());
  std::this_thread::sleep_for(2s);
  watch.stop();
  EXPECT_EQ(watch.freeSamples(), 0u) << "of " << watch.samples() << "\n" << pc_->journal();
  // Set while blanked, too.
  EXPECT_EQ(helpers_test::runOnDisplay(display_.name(), {"xrandr", "--setmonitor", "tiny2", "10/1x10/1+20+20", "none"}), 0);
  EXPECT_TRUE(blackWithin(x_->get(), 3s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(captureRoot(x_->get()).countNotBlack(), 0u) << pc_->journal();
}

class BlankingInput : public Blanking {
  std::string address() const override { return "127.0.6.9"; }
};

// His program holds keyboard and pointer when the teacher blanks: no client
// can break another's grab, but once blanked his keyboard must type into
// the blanker, not into his program. (Keys sent through the server's test
// extension come from his own programs and reach his grab whatever we do.)
TEST_F(BlankingInput, AGrabTakenBeforeTheBlankDoesNotKeepHisKeyboard) {
  helpers_test::StudentGrab grab(display_.name());
  ASSERT_TRUE(grab.held());
  ASSERT_FALSE(grab.keyboardsReachingIt().empty()) << "this X server has no keyboard but its test device";
  blankNow();
  std::vector<std::string> reaching;
  EXPECT_TRUE(eventually(
      [&] {
        reaching = grab.keyboardsReachingIt();
        return reaching.empty();
      },
      3s))
      << "still reaching his program: " << reaching.front() << "\n" << pc_->journal();
  EXPECT_TRUE(blackWithin(x_->get(), 3s)) << pc_->journal();
}

TEST_F(BlankingInput, HisKeyboardGoesBackToItsMasterWhenHisProgramLetsGo) {
  auto grab = std::make_unique<helpers_test::StudentGrab>(display_.name());
  ASSERT_TRUE(grab->held());
  const auto before = helpers_test::masterKeyboards(display_.name());
  blankNow();
  EXPECT_TRUE(eventually([&] { return grab->keyboardsReachingIt().empty(); }, 3s));
  grab.reset();
  EXPECT_TRUE(eventually([&] { return helpers_test::masterKeyboards(display_.name()) == before; }, 3s))
      << "the blanker's master device stayed";
  // Held by the blanker now through the core pair itself.
  EXPECT_TRUE(eventually([&] { return helpers_test::keyboardHeldByOther(x_->get()); }, 3s));
}

// "00" asks the blanker to end, so that it cleans up itself: the master
// device it made while his program held the keyboard goes, though his
// program still holds it (a killed blanker would leave it behind).
TEST_F(BlankingInput, OnResetTheBlankerRemovesItsOwnMasterDevice) {
  helpers_test::StudentGrab grab(display_.name());
  ASSERT_TRUE(grab.held());
  const auto before = helpers_test::masterKeyboards(display_.name());
  blankNow();
  ASSERT_TRUE(eventually([&] { return helpers_test::masterKeyboards(display_.name()) != before; }, 3s))
      << "the blanker made no master device of its own";
  const auto run = runCli({pc_->address(), "reset"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(eventually([&] { return pc_->helpers("swdkl").empty(); }, 5s));
  EXPECT_TRUE(eventually([&] { return helpers_test::masterKeyboards(display_.name()) == before; }, 3s))
      << "the blanker's master device stayed\n" << pc_->journal();
}

TEST_F(BlankingInput, ASecondMasterDeviceMadeAfterTheBlankIsHeldToo) {
  blankNow();
  helpers_test::SecondMaster master(display_.name(), "student");
  ASSERT_TRUE(master.keyboard()) << "no second master device could be made";
  EXPECT_TRUE(eventually([&] { return master.keyboardHeldByOther(); }, 3s))
      << "his second keyboard is free\n" << pc_->journal();
  EXPECT_TRUE(blackWithin(x_->get(), 3s));
}

class BlankingImpostor : public Blanking {
  std::string address() const override { return "127.0.6.4"; }
};

TEST_F(BlankingImpostor, AProgramOfTheSameNameDoesNotKeepThePcFromBeingBlanked) {
  // The student's "swdkl": any program, named so, with the marker he read
  // from a helper's environment.
  TempDir home;
  const fs::path impostor = home.path() / "swdkl";
  fs::copy_file("/bin/sleep", impostor);
  const std::string marker = "KURSDIENST_INSTANCE=" + fs::weakly_canonical(pc_->stateDir()).string();
  const pid_t fake = ::fork();
  if (fake == 0) {
    const std::string displayEntry = "DISPLAY=" + display_.name();
    char* env[] = {const_cast<char*>(marker.c_str()), const_cast<char*>(displayEntry.c_str()), nullptr};
    char* args[] = {const_cast<char*>("swdkl"), const_cast<char*>("600"), nullptr};
    ::execve(impostor.c_str(), args, env);
    _exit(127);
  }
  std::this_thread::sleep_for(200ms);
  blankNow();
  EXPECT_TRUE(blackWithin(x_->get(), 5s)) << "the impostor kept the PC from being blanked";
  // The reset ends the real blanker, not the student's program.
  const auto run = runCli({pc_->address(), "reset"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(eventually([&] { return pc_->helpers("swdkl").empty(); }, 3s));
  EXPECT_EQ(::kill(fake, 0), 0) << "a program of the student's was killed by name";
  ::kill(fake, SIGKILL);
  ::waitpid(fake, nullptr, 0);
}

// ---- the helpers run as an account of their own, not as the student ----

// A system account made for one test and removed after it, also when it fails.

std::string outcome(bool refused) { return refused ? "refused" : "ALLOWED"; }

TEST(BlankingHelperAccount, TheStudentCanNeitherSignalNorStopNorTraceTheHelpersNorTouchTheirFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make accounts and switch to them";
  TemporaryUser student("swtest-schueler");
  TemporaryUser helper("swtest-helfer");
  ASSERT_TRUE(student.made() && helper.made()) << "useradd failed";

  // The student's session: an X server that wants his cookie, in his file.
  TempDir session;
  ::chmod(session.path().c_str(), 0755);
  const fs::path cookie = session.path() / "Xauthority";
  {
    std::random_device random;
    char hex[33];
    std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", random(), random(), random(), random());
    const std::string command = "xauth -f " + cookie.string() + " add :0 . " + hex + " >/dev/null 2>&1 && "
                                "xauth -f " + cookie.string() + " list >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "xauth (package xauth) is needed";
  }
  XvfbDisplay display;
  ASSERT_TRUE(display.start(kWidth, kHeight, 24, {"-auth", cookie.string()})) << display.message();
  // The cookie names display :0; this server got another number.
  ASSERT_EQ(std::system(("xauth -f " + cookie.string() + " list | sed -n 's/.*  *//p' | head -1 > " +
                         (session.path() / "hex").string())
                            .c_str()),
            0);
  const std::string hex = platform::readFile(session.path() / "hex").value_or("");
  ASSERT_EQ(std::system(("xauth -f " + cookie.string() + " add " + display.name() + " . " + hex).c_str()), 0);
  ASSERT_EQ(::chown(cookie.c_str(), student.uid(), student.gid()), 0);
  ::chmod(cookie.c_str(), 0600);
  ::setenv("XAUTHORITY", cookie.c_str(), 1);
  XConnection x(display.name());
  ASSERT_TRUE(x) << "cannot reach the display with the student's cookie";
  createFilledWindow(x.get(), 0, 0, kWidth, kHeight, {255, 255, 0});

  // The service as in production: root, the helpers beside it, a state and a
  // runtime folder of its own; only the session comes from the variables.
  TempDir programs;
  ::chmod(programs.path().c_str(), 0755);
  for (const char* file : {"kursdienst", "swdkl", "swmsg", "swsdmsg", "swscr", "swscrerror.jpg"}) {
    fs::copy_file(binDir() / file, programs.path() / file);
  }
  TempDir runtime;
  StudentPc pc("127.0.6.5", display.name());
  ::chmod(pc.stateDir().c_str(), 0755);
  pc.setProgramFolder(programs.path());
  pc.setEnvironment("KURSDIENST_SESSION", "");
  pc.setEnvironment("KURSDIENST_SESSION_USER", student.name());
  pc.setEnvironment("KURSDIENST_HELPER_USER", helper.name());
  pc.setEnvironment("KURSDIENST_RUNTIME_DIR", (runtime.path() / "kursdienst").string());
  pc.setEnvironment("XAUTHORITY", cookie.string());
  ASSERT_TRUE(pc.start());

  // A screenshot first, so that the spool exists.
  auto run = runCli({pc.address(), "screenshot", (session.path() / "shot.jpg").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  run = runCli({pc.address(), "blank"});
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(eventually([&] { return pc.helpers("swdkl").size() == 1; }, 5s)) << pc.journal();
  const pid_t blanker = pc.helpers("swdkl").at(0);
  EXPECT_EQ(ownerOf(blanker), helper.uid()) << "the blanker runs as the helper account\n" << pc.journal();
  ASSERT_TRUE(blackWithin(x.get(), 5s)) << pc.journal();

  const fs::path spool = pc.stateDir() / "spool";
  const fs::path copy = runtime.path() / "kursdienst" / ("xauth-" + display.name().substr(1));
  ASSERT_TRUE(fs::exists(copy)) << "no private copy of the cookie";
  const std::string report = runAs(student, [&] {
    std::string r;
    r += "kill " + outcome(::kill(blanker, SIGKILL) != 0 && errno == EPERM) + "\n";
    r += "stop " + outcome(::kill(blanker, SIGSTOP) != 0 && errno == EPERM) + "\n";
    r += "trace " + outcome(::ptrace(PTRACE_ATTACH, blanker, nullptr, nullptr) != 0) + "\n";
    r += "environment " + outcome(!platform::readFile("/proc/" + std::to_string(blanker) + "/environ")) + "\n";
    const int spoolFile = ::open((spool / "screenshot.jpg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    r += "spool " + outcome(spoolFile < 0) + "\n";
    if (spoolFile >= 0) ::close(spoolFile);
    r += "cookie copy " + outcome(!platform::readFile(copy)) + "\n";
    return r;
  });
  EXPECT_EQ(report,
            "kill refused\nstop refused\ntrace refused\nenvironment refused\nspool refused\ncookie copy refused\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pc.helpers("swdkl"), std::vector<pid_t>{blanker});
  EXPECT_TRUE(blackWithin(x.get(), 1s));

  run = runCli({pc.address(), "reset"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(eventually([&] { return pc.helpers("swdkl").empty(); }, 3s));
  pc.stop();
  ::unsetenv("XAUTHORITY");
}

}  // namespace
}  // namespace saalwacht::testing
