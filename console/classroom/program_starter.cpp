#include "console/classroom/program_starter.h"

#include "console/message_display.h"
#include "platform/launcher.h"

namespace saalwacht::console {

bool ProgramStarter::start(const QString& program, const QString& parameters, QWidget* parent) {
  const int result = launcher_.open(program.toStdString(), parameters.toStdString());
  const std::string text = platform::launchFailureText(result);
  if (text.empty()) return true;
  messages_.show(parent ? parent : &window_, QStringLiteral("Fehler"), QString::fromStdString(text),
                 MessageDisplay::Kind::Warning);
  return false;
}

std::unique_ptr<platform::StartedProgram> ProgramStarter::follow(const QString& program, const QString& parameters,
                                                                 QString& error) {
  int result = 0;
  auto started = launcher_.start(program.toStdString(), parameters.toStdString(), result);
  if (started) return started;
  // A document or address has no process of its own to follow.
  error = QString::fromStdString(result == platform::kLaunchNoHandle || result == platform::kLaunchNotAttempted
                                     ? platform::launchFailureText(0)
                                     : platform::launchFailureText(result));
  return nullptr;
}

}  // namespace saalwacht::console
