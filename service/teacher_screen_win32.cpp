#include "service/teacher_screen.h"

namespace saalwacht::service {

namespace {

// No viewer is started on Windows yet: the console's stream is refused, and
// the console says the hand-over failed.
class NoTeacherScreen final : public TeacherScreen {
 public:
  std::shared_ptr<void> show(VncServer::Connected done) override {
    done(std::nullopt);
    return nullptr;
  }
  void end() override {}
};

}  // namespace

std::shared_ptr<TeacherScreen> createTeacherScreen(TeacherScreenParts) { return std::make_shared<NoTeacherScreen>(); }

std::filesystem::path teacherScreenViewer(const std::optional<std::filesystem::path>& configured) {
  return configured.value_or(std::filesystem::path());
}

}  // namespace saalwacht::service
