#pragma once
// Starts an outside program (VNC programs, internet release and lock, help
// page, web link) through the platform's launcher. A program that cannot be
// started is reported to the teacher in a message box "Fehler"; the caller
// goes on as if it had started. Programs the console must follow (the
// teacher's VNC server, the hand-overs) are started with their handle, and a
// failure is handed back as text for the caller to report. Window thread only.

#include <QString>
#include <memory>

class QWidget;

namespace saalwacht::platform {
class ProgramLauncher;
class StartedProgram;
}

namespace saalwacht::console {

class MessageDisplay;

class ProgramStarter {
 public:
  // Failures are shown over `window` unless a caller names another parent.
  ProgramStarter(platform::ProgramLauncher& launcher, MessageDisplay& messages, QWidget& window)
      : launcher_(launcher), messages_(messages), window_(window) {}

  // True when the program was started. The message box is modal: when it
  // returns, the world may have changed.
  bool start(const QString& program, const QString& parameters, QWidget* parent = nullptr);

  // Starts an executable and keeps its handle; nothing when it did not start,
  // and `error` then says why (nothing is shown).
  std::unique_ptr<platform::StartedProgram> follow(const QString& program, const QString& parameters,
                                                   QString& error);

 private:
  platform::ProgramLauncher& launcher_;
  MessageDisplay& messages_;
  QWidget& window_;
};

}  // namespace saalwacht::console
