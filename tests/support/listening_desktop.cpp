/*
 * Brings up a test desktop in order: an Xvfb display, an X connection that covers the screen with
 * one window of the chosen colour, then the listening viewer started with a minimal environment
 * naming that display. shows() samples the root picture, and the destructor signals the viewer's
 * whole process group.
 */
#include "listening_desktop.h"

#include <csignal>

namespace saalwacht::testing {

using namespace std::chrono_literals;

ListeningDesktop::~ListeningDesktop() {
  // The listener leads its own process group: its viewer goes with it.
  if (!listener_) return;
  ::kill(-listener_->pid(), SIGTERM);
  // A negative pid addresses the process group, so the viewer the listener started gets the signal
  // too; SIGKILL follows only if the listener has not exited within two seconds.
  if (!listener_->waitForExit(2s)) ::kill(-listener_->pid(), SIGKILL);
}

bool ListeningDesktop::start(int width, int height, helpers_test::Rgb colour, int port, const std::string& sourceDir) {
  width_ = width;
  height_ = height;
  if (!display_.start(width, height)) {
    message_ = display_.message();
    return false;
  }
  x_ = std::make_unique<helpers_test::XConnection>(display_.name());
  if (!*x_) {
    message_ = "cannot open " + display_.name();
    return false;
  }
  helpers_test::createFilledWindow(x_->get(), 0, 0, width, height, colour);
  // XSync waits until the server has processed the fill, so the colour is on screen before the
  // viewer starts.
  XSync(x_->get(), False);
  listener_ = platform::posix::spawn({sourceDir + "/packaging/linux/saalwacht-listen",
                                      {std::to_string(port)},
                                      std::vector<std::string>{"DISPLAY=" + display_.name(), "PATH=/usr/bin:/bin",
                                                               "HOME=/tmp"},
                                      std::nullopt});
  if (!listener_) message_ = "saalwacht-listen does not start";
  return listener_ != nullptr;
}

bool ListeningDesktop::shows(helpers_test::Rgb colour) const {
  const auto picture = helpers_test::captureRoot(x_->get());
  for (const auto [x, y] : {std::pair{20, 20}, {width_ / 2, height_ / 2}, {width_ - 20, height_ - 20}}) {
    if (!helpers_test::closeTo(picture.at(x, y), colour, 12)) return false;
  }
  return true;
}

}  // namespace saalwacht::testing
