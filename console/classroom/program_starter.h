#pragma once
// Starts an outside program (VNC programs, internet release and lock, help
// page, web link) through the platform's launcher. A program that cannot be
// started is reported to the teacher in a message "Fehler" that names it; the
// caller goes on as if it had started. Programs the console must follow (the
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
  // The [Language] texts; the defaults are the German ones.
  struct Texts {
    QString title;  // "Fehler"
    QString fileNotFound, pathNotFound, accessDenied, badFormat, noAssociation, failed;
    QString program;         // %1: the program
    QString programSetting;  // %1: the program, %2: the setting it came from
  };

  // Failures are shown over `window` unless a caller names another parent.
  ProgramStarter(platform::ProgramLauncher& launcher, MessageDisplay& messages, QWidget& window);

  void setTexts(const Texts& texts) { texts_ = texts; }

  // True when the program was started. A failure names the program and,
  // when given, the setting of saalwacht.ini it came from ("[Befehle]
  // Schuelermonitor_holen_befehl"), so the teacher knows what to mend.
  // The message is shown without waiting for it.
  bool start(const QString& program, const QString& parameters, QWidget* parent = nullptr,
             const QString& setting = {});

  // Starts an executable and keeps its handle; nothing when it did not start,
  // and `error` then says why (nothing is shown).
  std::unique_ptr<platform::StartedProgram> follow(const QString& program, const QString& parameters,
                                                   QString& error);

  // The launcher's text for a result of the platform's launcher (empty: started).
  QString failureText(int result) const;

 private:
  Texts texts_;
  platform::ProgramLauncher& launcher_;
  MessageDisplay& messages_;
  QWidget& window_;
};

}  // namespace saalwacht::console
