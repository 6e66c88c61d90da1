#pragma once
// A student desktop that receives the teacher's screen, for tests and
// benchmarks: its own Xvfb in one colour and the shipped listening viewer
// (packaging/linux/saalwacht-listen) on a port of its own, since all such
// desktops share this machine. Everything it started is ended by process id.

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "platform/posix/spawn_posix.h"
#include "x11_test_util.h"
#include "xvfb.h"

namespace saalwacht::testing {

class ListeningDesktop {
 public:
  ListeningDesktop() = default;
  ~ListeningDesktop();
  ListeningDesktop(const ListeningDesktop&) = delete;
  ListeningDesktop& operator=(const ListeningDesktop&) = delete;

  // Starts the display filled with `colour` and the viewer listening on
  // `port`; `sourceDir` is the project's source folder. False with message().
  bool start(int width, int height, helpers_test::Rgb colour, int port, const std::string& sourceDir);

  const std::string& display() const { return display_.name(); }
  const std::string& message() const { return message_; }
  // The display shows `colour` at points spread over it.
  bool shows(helpers_test::Rgb colour) const;

 private:
  XvfbDisplay display_;
  std::unique_ptr<helpers_test::XConnection> x_;
  std::unique_ptr<platform::posix::ChildProcess> listener_;
  std::string message_;
  int width_ = 0, height_ = 0;
};

}  // namespace saalwacht::testing
