#pragma once
// The teacher's screen on this PC: a view-only, full-screen VNC viewer that
// the service starts in the student's session as the helper account, and
// that connects to a unix socket of the service's own in the private VNC
// folder; the service relays it to the console's stream. No port listens for
// a viewer. One viewer at a time: a new one replaces the one shown. On
// Windows the PC's own listening viewer is reached on its loopback address
// instead. Service thread only.

#include <filesystem>
#include <memory>
#include <optional>

#include "service/vnc_server.h"

namespace saalwacht::service {

class TeacherScreen {
 public:
  virtual ~TeacherScreen() = default;
  // Ends the viewer shown now, starts a new one and calls `done` once it has
  // connected (nothing when it cannot be started or does not connect). The
  // viewer is shown as long as the returned holder lives and ends with it;
  // dropped before `done`, `done` is dropped too.
  [[nodiscard]] virtual std::shared_ptr<void> show(VncServer::Connected done) = 0;
  // Ends the viewer shown now, if any.
  virtual void end() = 0;
};

struct TeacherScreenParts {
  asio::io_context& io;
  platform::SessionLauncher& launcher;
  // Linux: the socket goes in its folder "vnc", beside x11vnc's.
  std::filesystem::path runtimeDir;
  // The viewer; its options are TigerVNC's.
  std::filesystem::path program;
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

std::shared_ptr<TeacherScreen> createTeacherScreen(TeacherScreenParts parts);

// The viewer to start: the configured one (a bare name looked up on PATH),
// else xtigervncviewer, else vncviewer found there; a name not found stays
// as it is, and its start fails and says so.
std::filesystem::path teacherScreenViewer(const std::optional<std::filesystem::path>& configured);

}  // namespace saalwacht::service
