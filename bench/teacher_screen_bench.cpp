// "Lehrermonitor an Alle" as the teacher clicks it, on this machine: the real
// console (offscreen), x11vnc as the teacher's server, the shipped hand-over
// script, and a listening TigerVNC viewer on each of 8 student desktops
// (private Xvfbs):
//  - time from the click until the last PC shows the teacher's screen (its
//    pixels read back), median of 5 runs, each ended by "Alle zurücksetzen";
// baseline: the same with 1 PC, in the same run; the ratio says what each
// further PC costs.
// Run: build/bin/teacher_screen_bench   (needs Xvfb, x11vnc, tigervnc-viewer)

#include <QAbstractButton>
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "console/classroom/seats.h"
#include "console/console.h"
#include "console/core/picture_store.h"
#include "console_fakes.h"
#include "listening_desktop.h"
#include "median.h"
#include "platform/launcher.h"
#include "platform/processes.h"
#include "student_pc.h"
#include "temp_dir.h"

using namespace saalwacht;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Measures how long the console takes, after a click on the teacher-to-all button, until every
// student desktop reads back the teacher's colour. measure() writes a private ini and a connect
// wrapper into a temporary directory, starts a real Console, waits for every seat to become
// reachable, then times kRuns clicks. Each run is ended with the reset button and a wait, so every
// run starts from the same state. main prepares one teacher Xvfb, measures 1 and then 8 PCs, and
// prints the cost of each further PC.
constexpr int kWidth = 1024;
constexpr int kHeight = 768;
// Teacher and student colours differ, so shows() can tell which screen a desktop currently has.
constexpr helpers_test::Rgb kTeacher{200, 60, 20};
constexpr helpers_test::Rgb kStudent{20, 60, 200};
constexpr int kRuns = 5;

// The median time in ms until `pcs` desktops show the teacher's screen.
std::optional<double> measure(int pcs, const std::string& teacherDisplay, platform::ProcessControl& own) {
  testing::TempDir dir("teacher_screen_bench");
  std::vector<std::unique_ptr<testing::ListeningDesktop>> desktops;
  testing::FakeEcho echo;
  for (int i = 0; i < pcs; ++i) {
    desktops.push_back(std::make_unique<testing::ListeningDesktop>());
    if (!desktops.back()->start(kWidth, kHeight, kStudent, 5711 + i, SAALWACHT_SOURCE_DIR)) {
      std::fprintf(stderr, "teacher_screen_bench: %s\n", desktops.back()->message().c_str());
      return std::nullopt;
    }
    // The echo fake reports each student address as reachable, matching the rechnername entries
    // written below.
    echo.set("127.0.4." + std::to_string(111 + i), true);
  }
  const fs::path connect = dir.path() / "connect";
  // The wrapper passes "$1" through and turns "$2" into "address:port"; ${2##*.} strips everything
  // up to the last dot.
  std::ofstream(connect) << "#!/bin/sh\nexec " SAALWACHT_SOURCE_DIR "/packaging/linux/saalwacht-connect \"$1\" "
                            "\"$2:$((5600 + ${2##*.}))\"\n";
  // Without the execute bit the console could not run the wrapper.
  fs::permissions(connect, fs::perms::owner_all);
  {
    std::ofstream ini(dir.path() / "saalwacht.ini");
    ini << "[Raum]\n";
    for (int i = 0; i < pcs; ++i) ini << "rechnername" << i + 1 << "=127.0.4." << 111 + i << "\n";
    ini << "[Befehle]\nServer_starten_befehl=x11vnc\nServer_starten_parameter=-display " << teacherDisplay
        << " -forever -shared -rfbport 5981 -listen 127.0.0.1 -noipv6 -nopw -quiet -noxdamage\n"
        << "Lehrermonitor_an_Schuelermonitor_schicken_befehl=" << connect.string() << "\n"
        << "Lehrermonitor_an_Schuelermonitor_schicken_parameter=" << teacherDisplay << "\n"
        << "[Einstellungen]\nMiniaturbilder=ausblenden\n";
  }
  console::TextMessage error;
  fs::copy_file(testing::binDir() / "saalwacht.bmp", dir.path() / "saalwacht.bmp");
  console::writeRemotePassword(dir.path() / "saalwacht.bmp", "bench123", error);
  auto launcher = platform::createProgramLauncher();
  auto processes = platform::createProcessControl();
  testing::RecordingMessages messages;
  console::Console teacher({testing::binDir() / "saalwacht", testing::binDir(), dir.path()},
                           {*launcher, *processes, echo, messages, {}, milliseconds(10000), &own});
  if (auto failed = teacher.start()) {
    std::fprintf(stderr, "teacher_screen_bench: %s\n", failed->toStdString().c_str());
    return std::nullopt;
  }
  // Waits up to 30 s; the loop returns false at the first seat that is not yet reachable.
  testing::within(seconds(30), [&] {
    for (int seat = 1; seat <= pcs; ++seat) {
      if (!teacher.seats().reachable(seat)) return false;
    }
    return true;
  });
  auto* toAll = teacher.mainWindow().findChild<QAbstractButton*>("lehrer_an_alle_button");
  auto* reset = teacher.mainWindow().findChild<QAbstractButton*>("alle_zuruecksetzen_button");
  // Counts desktops whose pixels currently match `colour`; shows() does the pixel read-back.
  auto showing = [&](helpers_test::Rgb colour) {
    int n = 0;
    for (const auto& desktop : desktops) n += desktop->shows(colour) ? 1 : 0;
    return n;
  };
  std::vector<double> runs;
  for (int run = 0; run < kRuns; ++run) {
    const auto begin = steady_clock::now();
    toAll->click();
    // The measured time includes the polling granularity of within().
    if (!testing::within(seconds(120), [&] { return showing(kTeacher) == pcs; })) {
      std::fprintf(stderr, "teacher_screen_bench: only %d of %d PCs show the teacher's screen\n", showing(kTeacher),
                   pcs);
      return std::nullopt;
    }
    runs.push_back(duration<double, std::milli>(steady_clock::now() - begin).count());
    // The reset button only takes effect once it is enabled, so the click waits for that.
    testing::within(seconds(60), [&] { return reset->isEnabled(); });
    reset->click();
    // The next run starts only when every desktop shows its own colour again and `own` sees no
    // x11vnc running.
    testing::within(seconds(20), [&] { return showing(kStudent) == pcs && own.count("x11vnc") == 0; });
  }
  return bench::median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  // Must be set before QApplication is constructed for the offscreen platform to take effect.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  auto own = platform::createOwnProcessControl();
  QApplication app(argc, argv);
  testing::XvfbDisplay teacher;
  if (!teacher.start(kWidth, kHeight)) {
    std::fprintf(stderr, "teacher_screen_bench: %s\n", teacher.message().c_str());
    return 1;
  }
  helpers_test::XConnection x(teacher.name());
  // A full-screen window in kTeacher is what every viewer must end up showing; XSync makes sure it
  // is drawn before measuring.
  helpers_test::createFilledWindow(x.get(), 0, 0, kWidth, kHeight, kTeacher);
  XSync(x.get(), False);
  const auto one = measure(1, teacher.name(), *own);
  const auto eight = measure(8, teacher.name(), *own);
  if (!one || !eight) return 1;
  std::printf("Lehrermonitor an Alle, click to the last PC showing the teacher screen (median of %d, %dx%d):\n",
              kRuns, kWidth, kHeight);
  std::printf("  8 PCs: %.0f ms\n  1 PC (baseline): %.0f ms\n  ratio 8 : 1 = %.2f (%.0f ms per further PC)\n",
              *eight, *one, *eight / *one, (*eight - *one) / 7);
  return 0;
}
