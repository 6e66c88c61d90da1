#pragma once
// The teacher's screen on this PC: a receiver program that the service starts
// in the student's session as the helper account, and that connects to a
// unix socket of the service's own in the private VNC folder; the service
// relays it to the console's stream. No port listens for a receiver. Two
// receivers: a view-only, full-screen VNC viewer, or swempf for the encoded
// stream. One teacher's screen at a time: a new one, of either kind,
// replaces the one shown. On Windows the PC's own listening viewer is
// reached on its loopback address instead, and there is no stream receiver.
// Service thread only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/vnc_server.h"

namespace saalwacht::service {

// A program that shows the teacher's screen: started with its arguments and
// then the socket's path.
struct TeacherScreenReceiver {
  std::string what;  // for the journal, as "the VNC viewer"
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

class TeacherScreen {
 public:
  virtual ~TeacherScreen() = default;
  // Ends the receiver shown now, starts `receiver` and calls `done` once it
  // has connected (nothing when it cannot be started or does not connect).
  // It is shown as long as the returned holder lives and ends with it;
  // dropped before `done`, `done` is dropped too.
  [[nodiscard]] virtual std::shared_ptr<void> show(const TeacherScreenReceiver& receiver,
                                                   VncServer::Connected done) = 0;
  // Ends the receiver shown now, if any.
  virtual void end() = 0;
};

struct TeacherScreenParts {
  asio::io_context& io;
  platform::SessionLauncher& launcher;
  // Linux: the socket goes in its folder "vnc", beside x11vnc's.
  std::filesystem::path runtimeDir;
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

std::shared_ptr<TeacherScreen> createTeacherScreen(TeacherScreenParts parts);

// The VNC viewer: the configured one (a bare name looked up on PATH), else
// xtigervncviewer, else vncviewer found there; a name not found stays as it
// is, and its start fails and says so.
TeacherScreenReceiver teacherScreenViewer(const std::optional<std::filesystem::path>& configured);

// The receiver of the encoded stream, `program` (swempf); nothing where the
// stream is not shown (Windows).
std::optional<TeacherScreenReceiver> teacherStreamReceiver(const std::filesystem::path& program);

}  // namespace saalwacht::service
