// swdkl: blanks every screen of the student's session and holds keyboard and
// mouse until it is terminated (SIGTERM ends it cleanly). Started with a
// report channel, it tells the service that it reached the display ("up"),
// and every 150 ms, after checking with the display server, that it covers
// the screen ("covered"), or what is broken when its repairs do not help.

#include "blankwindow.h"
#include "overlay_guard.h"
#include "quitsignals.h"

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int kProofPeriodMs = 150;
// Failed checks in a row before the service hears of it: a raise war may
// catch one check between a raise and our answer.
constexpr int kFailuresBeforeReport = 4;
// How long the overlay stays black after the blanker was killed: the
// service starts the next one at once, which holds it before this runs out.
constexpr std::chrono::milliseconds kGuardOutlives{2000};

// The service's end of the report channel, or -1.
int reportChannel() {
  const char* value = std::getenv("SAALWACHT_REPORT_FD");
  if (!value) return -1;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  if (*value == '\0' || *end != '\0' || fd < 3 || fd > 1023 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return -1;
  // Never block on a service that does not read.
  ::fcntl(static_cast<int>(fd), F_SETFL, ::fcntl(static_cast<int>(fd), F_GETFL) | O_NONBLOCK);
  return static_cast<int>(fd);
}

void report(int fd, const std::string& line) {
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

int main(int argc, char** argv) {
  // Grabs and bypassing the window manager only work on X11; on a desktop
  // that also offers Wayland, Qt must not pick Wayland.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  // A service that went away must not end the blanker through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const int channel = reportChannel();
  // Before Qt starts its threads: the guard is a fork of this process.
  std::unique_ptr<saalwacht::helpers::OverlayGuard> guard = saalwacht::helpers::OverlayGuard::start(kGuardOutlives);

  // Arguments are not used; keep them away from Qt's own option parsing.
  int qtArgc = argc > 0 ? 1 : 0;
  QApplication app(qtArgc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  report(channel, "up");

  saalwacht::helpers::ScreenBlanker blanker;
  saalwacht::helpers::quitOnTermination([&blanker, &guard] {
    // The guard first: once the blanker lets go too, the overlay goes.
    if (guard) guard->end();
    blanker.release();
    QCoreApplication::exit(0);
  });
  blanker.start();

  QTimer proof;
  int failures = 0;
  if (channel >= 0) {
    QObject::connect(&proof, &QTimer::timeout, [&] {
      const QString broken = blanker.checkCover();
      if (broken.isEmpty()) {
        failures = 0;
        report(channel, "covered");
        return;
      }
      blanker.repair();
      if (++failures == kFailuresBeforeReport) report(channel, "broken " + broken.toStdString());
    });
    proof.start(kProofPeriodMs);
  }
  return QApplication::exec();
}
