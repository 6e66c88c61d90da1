// End to end, as a teacher uses it: the real console (offscreen) sends its
// screen with the real teacher server (x11vnc) and the shipped hand-over
// script to listening TigerVNC viewers on four student desktops, each of them
// a private Xvfb; what every student display shows is read back pixel by pixel.

#include <QAbstractButton>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>

#include "console/classroom/seats.h"
#include "console/console.h"
#include "console/core/picture_store.h"
#include "console/message_display.h"
#include "console_fakes.h"
#include "platform/launcher.h"
#include "platform/posix/spawn_posix.h"
#include "platform/processes.h"
#include "student_pc.h"
#include "temp_dir.h"
#include "listening_desktop.h"
#include "x11_test_util.h"
#include "xvfb.h"

namespace saalwacht::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helpers_test::Rgb;
using helpers_test::XConnection;
using testing::within;

// The teacher's Xvfb and every student desktop share this size, so a viewer showing the teacher's
// screen covers the whole student display that shows() samples.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr Rgb kTeacher{200, 60, 20};
constexpr Rgb kStudent{20, 60, 200};
constexpr int kStudents = 4;
// x11vnc is started on this port through the ini's Server_starten_parameter, listening on loopback
// only; the other test keeps 5972 for its unrelated x11vnc.
constexpr int kServerPort = 5971;

class TeacherScreen : public ::testing::Test {
 protected:
  // Order matters: the teacher display must already be painted before x11vnc serves it, and every
  // desktop, service and echo entry must exist before the console starts and reads saalwacht.ini.
  void SetUp() override {
    messages_.echoToStderr = true;
    ASSERT_TRUE(teacher_.start(kWidth, kHeight)) << teacher_.message();
    teacherX_ = std::make_unique<XConnection>(teacher_.name());
    ASSERT_TRUE(*teacherX_);
    helpers_test::createFilledWindow(teacherX_->get(), 0, 0, kWidth, kHeight, kTeacher);
    XSync(teacherX_->get(), False);
    for (int i = 0; i < kStudents; ++i) {
      // Each PC listens on port 5600 + its address's last number.
      auto desktop = std::make_unique<testing::ListeningDesktop>();
      ASSERT_TRUE(desktop->start(kWidth, kHeight, kStudent, 5611 + i, SAALWACHT_SOURCE_DIR)) << desktop->message();
      addresses_.push_back("127.0.3." + std::to_string(11 + i));
      // The StudentPc runs the PC's service for this address on the desktop's display; echo_ then
      // marks the address reachable, so the console sees the seat.
      pcs_.push_back(std::make_unique<testing::StudentPc>(addresses_.back(), desktop->display()));
      ASSERT_TRUE(pcs_.back()->start());
      echo_.set(addresses_.back(), true);
      desktops_.push_back(std::move(desktop));
    }
    // Every PC listens on a port of its own here: the hand-over names it.
    const fs::path connect = dir_.path() / "connect";
    std::ofstream(connect) << "#!/bin/sh\nexec " SAALWACHT_SOURCE_DIR "/packaging/linux/saalwacht-connect \"$1\" "
                              "\"$2:$((5600 + ${2##*.}))\"\n";
    // owner_all includes execute, which the console needs to run the script as a command.
    fs::permissions(connect, fs::perms::owner_all);
    fs::create_directories(home_);
    std::ofstream ini(home_ / "saalwacht.ini");
    ini << "[Raum]\n";
    for (int i = 0; i < kStudents; ++i) ini << "rechnername" << i + 1 << "=" << addresses_[i] << "\n";
    // A PC whose viewer does not listen (its service runs): its hand-over fails.
    ini << "rechnername5=127.0.3.19\n";
    // Seat 5 has a running service and answers the echo, but nothing listens on 5619, so only its
    // hand-over fails. It borrows desktop 0's display because it needs none of its own.
    silent_ = std::make_unique<testing::StudentPc>("127.0.3.19", desktops_[0]->display());
    ASSERT_TRUE(silent_->start());
    ini << "[Befehle]\nServer_starten_befehl=x11vnc\nServer_starten_parameter=-display " << teacher_.name()
        << " -forever -shared -rfbport " << kServerPort << " -listen 127.0.0.1 -noipv6 -nopw -quiet -noxdamage\n"
        << "Lehrermonitor_an_Schuelermonitor_schicken_befehl=" << connect.string() << "\n"
        << "Lehrermonitor_an_Schuelermonitor_schicken_parameter=" << teacher_.name() << "\n"
        << "[Einstellungen]\nMiniaturbilder=ausblenden\n";
    ini.close();
    echo_.set("127.0.3.19", true);
    TextMessage error;
    fs::copy_file(SAALWACHT_DEFAULT_PICTURE_STORE, home_ / "saalwacht.bmp");
    // The console reads the remote password from this copy of the default picture store in its
    // home folder.
    ASSERT_TRUE(writeRemotePassword(home_ / "saalwacht.bmp", "demo1234", error)) << error;
    console_ = std::make_unique<Console>(
        ConsolePaths{testing::binDir() / "saalwacht", testing::binDir(), home_},
        ConsoleServices{*launcher_, *processes_, echo_, messages_, CommandTimeouts{2000ms, 10000ms}, 10000ms,
                        own_.get()});
    const auto failed = console_->start();
    ASSERT_FALSE(failed) << failed->toStdString();
    // All five seats, the silent one included, must be reachable before a test clicks; otherwise a
    // seat could be skipped as unreachable rather than failing its hand-over.
    ASSERT_TRUE(within(10s, [&] {
      for (int seat = 1; seat <= kStudents + 1; ++seat) {
        if (!console_->seats().reachable(seat)) return false;
      }
      return true;
    }));
  }

  // The console goes first so it can end its own server. The loop then kills any x11vnc that is
  // left, up to five times, each time waiting at most 500 ms.
  void TearDown() override {
    console_.reset();
    // A server the console left running would be a fault; end it all the same.
    for (int i = 0; i < 5 && own_->count("x11vnc") > 0; ++i) {
      own_->endAll("x11vnc", true);
      within(500ms, [&] { return own_->count("x11vnc") == 0; });
    }
  }

  QAbstractButton* button(const char* name) {
    return console_->mainWindow().findChild<QAbstractButton*>(QString::fromLatin1(name));
  }
  SeatState stateOf(int seat) { return console_->seats().state(seat); }
  // Counts the student desktops whose screen is in the teacher's colour; showingOwn does the same
  // for the student colour. Each returns 0 to kStudents.
  int showingTeacher() {
    int n = 0;
    for (const auto& desktop : desktops_) n += desktop->shows(kTeacher) ? 1 : 0;
    return n;
  }
  int showingOwn() {
    int n = 0;
    for (const auto& desktop : desktops_) n += desktop->shows(kStudent) ? 1 : 0;
    return n;
  }

  testing::TempDir dir_{"teacher_screen_e2e"};
  fs::path home_ = dir_.path() / "home";
  testing::XvfbDisplay teacher_;
  std::unique_ptr<XConnection> teacherX_;
  std::vector<std::unique_ptr<testing::ListeningDesktop>> desktops_;
  std::vector<std::string> addresses_;
  std::vector<std::unique_ptr<testing::StudentPc>> pcs_;
  std::unique_ptr<testing::StudentPc> silent_;
  std::unique_ptr<platform::ProcessControl> own_ = platform::createOwnProcessControl();
  std::unique_ptr<platform::ProgramLauncher> launcher_ = platform::createProgramLauncher();
  std::unique_ptr<platform::ProcessControl> processes_ = platform::createProcessControl();
  testing::FakeEcho echo_;
  testing::RecordingMessages messages_;
  std::unique_ptr<Console> console_;
};

// Runs two rounds to show that a viewer which has already shown the teacher takes the next
// hand-over too.
TEST_F(TeacherScreen, ReachesEveryPcThatListensAndEndsOnAllWithTheReset) {
  ASSERT_EQ(showingOwn(), kStudents);
  // Twice: a viewer that showed the teacher once waits for the next time.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The message list is cleared each round, so the check for exactly one message applies to this
    // round only.
    messages_.shown.clear();
    button("lehrer_an_alle_button")->click();
    // The console's loop over the seats has ended once loopRunning is false; only then is every
    // hand-over, including the failing one, decided.
    ASSERT_TRUE(within(60s, [&] { return !console_->loopRunning(); }));
    EXPECT_TRUE(within(10s, [&] { return showingTeacher() == kStudents; })) << showingTeacher() << " of " << kStudents;
    for (int seat = 1; seat <= kStudents; ++seat) EXPECT_EQ(stateOf(seat), SeatState::Teacher) << seat;
    // The PC that does not listen is not drawn as receiving, and it is named.
    EXPECT_EQ(stateOf(5), SeatState::Normal);
    EXPECT_EQ(console_->mainWindow().seatButton(5)->mark(), SeatButton::Mark::Failed);
    ASSERT_TRUE(within(5s, [&] { return messages_.shown.size() == 1; }));
    EXPECT_TRUE(messages_.shown[0].text.contains("127.0.3.19")) << messages_.shown[0].text.toStdString();
    EXPECT_FALSE(messages_.shown[0].text.contains("127.0.3.11")) << messages_.shown[0].text.toStdString();

    button("alle_zuruecksetzen_button")->click();
    EXPECT_TRUE(within(10s, [&] { return showingOwn() == kStudents; })) << showingOwn() << " of " << kStudents;
    EXPECT_EQ(showingTeacher(), 0);
    for (int seat = 1; seat <= kStudents; ++seat) EXPECT_EQ(stateOf(seat), SeatState::Normal) << seat;
    // The reset also ends the teacher server the console started, leaving no x11vnc of its own.
    EXPECT_TRUE(within(5s, [&] { return own_->count("x11vnc") == 0; }));
  }
}

// The unrelated x11vnc runs on desktop 4's display and port 5972, with a minimal environment,
// outside the console.
TEST_F(TeacherScreen, OneSeatOnAndOffWhileAnotherProgramOfTheServersNameRuns) {
  // Somebody else's x11vnc on this machine: the console neither counts nor ends it.
  auto stranger = platform::posix::spawn(
      {"/usr/bin/x11vnc",
       {"-display", desktops_[3]->display(), "-rfbport", "5972", "-listen", "127.0.0.1", "-noipv6", "-nopw", "-quiet",
        "-forever"},
       std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string()},
       std::nullopt});
  ASSERT_TRUE(stranger);
  // With the action list at index 3, a click on seat 2 toggles the teacher's screen on that seat
  // alone, as the following checks show.
  console_->mainWindow().actionList()->setCurrentIndex(3);
  console_->mainWindow().seatButton(2)->click();
  ASSERT_TRUE(within(20s, [&] { return stateOf(2) == SeatState::Teacher; }));
  EXPECT_TRUE(within(10s, [&] { return desktops_[1]->shows(kTeacher); }));
  // Only seat 2 changes; desktop 1 (seat 1) keeps its own screen.
  EXPECT_TRUE(desktops_[0]->shows(kStudent));
  console_->mainWindow().seatButton(2)->click();
  EXPECT_TRUE(within(10s, [&] { return desktops_[1]->shows(kStudent); }));
  EXPECT_EQ(stateOf(2), SeatState::Normal);
  // The stranger survives both the console's start and the end of its own server, and no message
  // was shown.
  EXPECT_FALSE(stranger->hasExited());
  EXPECT_TRUE(messages_.shown.empty());
  ::kill(stranger->pid(), SIGKILL);
  stranger->waitForExit(2s);
}

}  // namespace
}  // namespace saalwacht::console
