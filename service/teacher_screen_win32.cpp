#include "service/teacher_screen.h"

namespace saalwacht::service {

namespace {

// On Windows the PC's own listening viewer shows the teacher's screen (no
// viewer is started for it here): the service connects to it on the
// loopback address, port 5500, and relays the console's stream. The
// firewall keeps that port closed to the network, so only the service, and
// programs on this PC, reach the viewer.
class LocalListeningViewer final : public TeacherScreen {
 public:
  explicit LocalListeningViewer(TeacherScreenParts parts) : parts_(std::move(parts)) {}

  // The receiver is the PC's own listening viewer, whatever is asked.
  std::shared_ptr<void> show(const TeacherScreenReceiver&, VncServer::Connected done) override {
    auto shown = std::make_shared<int>(0);
    auto socket = std::make_shared<asio::generic::stream_protocol::socket>(parts_.io);
    const asio::generic::stream_protocol::endpoint endpoint{
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kListeningViewerPort)};
    std::weak_ptr<int> alive = shown;
    socket->async_connect(endpoint, [alive, socket, done = std::move(done)](const asio::error_code& error) {
      if (error == asio::error::operation_aborted || alive.expired()) return;
      if (error) {
        done(std::nullopt);
        return;
      }
      done(VncLink{std::move(*socket), std::nullopt});
    });
    return shown;
  }
  // The connection's end ends the showing; the viewer itself is the PC's.
  void end() override {}

 private:
  static constexpr unsigned short kListeningViewerPort = 5500;
  TeacherScreenParts parts_;
};

}  // namespace

std::shared_ptr<TeacherScreen> createTeacherScreen(TeacherScreenParts parts) {
  return std::make_shared<LocalListeningViewer>(std::move(parts));
}

TeacherScreenReceiver teacherScreenViewer(const std::optional<std::filesystem::path>& configured) {
  return {"the VNC viewer", configured.value_or(std::filesystem::path()), {}};
}

// No receiver of the encoded stream here: such streams are refused.
std::optional<TeacherScreenReceiver> teacherStreamReceiver(const std::filesystem::path&) { return std::nullopt; }

}  // namespace saalwacht::service
