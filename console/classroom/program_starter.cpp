/*
 * Turns results of the platform launcher into the teacher's warning texts. start() opens a
 * program, passes the launcher's number through failureText() and, when a text comes back, shows a
 * warning that names the program and, if given, its saalwacht.ini setting. follow() keeps the
 * started program's handle and hands any failure back as text without showing it. An empty text
 * means success in both paths, and setTexts() can replace the German defaults.
 */
#include "console/classroom/program_starter.h"

#include "console/message_display.h"
#include "platform/launcher.h"

namespace saalwacht::console {

ProgramStarter::ProgramStarter(platform::ProgramLauncher& launcher, MessageDisplay& messages, QWidget& window)
    : launcher_(launcher), messages_(messages), window_(window) {
  // The braces fill Texts in declaration order: title, the six failure texts, then program and
  // programSetting, so reordering either side swaps messages.
  texts_ = {QStringLiteral("Fehler"),
            QStringLiteral("Die angegebene Datei wurde nicht gefunden !"),
            QStringLiteral("Der Pfad zur Datei wurde nicht gefunden !"),
            QStringLiteral("Dateizugriff wird vom Betriebssystem verweigert !"),
            QStringLiteral("Die .EXE Datei ist ungültig oder beschädigt !"),
            QStringLiteral("Der angegebene Dateityp ist auf Ihrem Computer keiner Anwendung zugeordnet !"),
            QStringLiteral("Datei konnte nicht geöffnet werden !"),
            QStringLiteral("Programm: %1"),
            QStringLiteral("Programm: %1, eingetragen in saalwacht.ini unter %2")};
}

QString ProgramStarter::failureText(int result) const {
  // Results above 32, and kLaunchNotAttempted, give the empty text that start() and follow() read
  // as "no failure".
  if (result > 32 || result == platform::kLaunchNotAttempted) return {};
  // The same grouping of results as the platform's own texts.
  switch (result) {
    case platform::kLaunchFileNotFound: return texts_.fileNotFound;
    case platform::kLaunchPathNotFound: return texts_.pathNotFound;
    case platform::kLaunchAccessDenied:
    // Result 26 shares the access text and 27 the association text; any other unlisted result gets
    // the general "failed" text.
    case 26: return texts_.accessDenied;
    case platform::kLaunchBadFormat: return texts_.badFormat;
    case 27:
    case platform::kLaunchNoAssociation: return texts_.noAssociation;
    default: return texts_.failed;
  }
}

bool ProgramStarter::start(const QString& program, const QString& parameters, QWidget* parent,
                           const QString& setting) {
  const int result = launcher_.open(program.toStdString(), parameters.toStdString());
  const QString text = failureText(result);
  if (text.isEmpty()) return true;
  // With setting "[Befehle] X" and program "a.exe" this gives "Programm: a.exe, eingetragen in
  // saalwacht.ini unter [Befehle] X".
  const QString which =
      setting.isEmpty() ? QString(texts_.program).arg(program) : QString(texts_.programSetting).arg(program, setting);
  // Without a caller's parent, the warning is shown over the main window.
  messages_.notify(parent ? parent : &window_, texts_.title, text + QStringLiteral("\n\n") + which,
                   MessageDisplay::Kind::Warning);
  return false;
}

std::unique_ptr<platform::StartedProgram> ProgramStarter::follow(const QString& program, const QString& parameters,
                                                                 QString& error) {
  int result = 0;
  auto started = launcher_.start(program.toStdString(), parameters.toStdString(), result);
  if (started) return started;
  // A document or address has no process of its own to follow.
  error = failureText(result == platform::kLaunchNoHandle || result == platform::kLaunchNotAttempted ? 0 : result);
  return nullptr;
}

}  // namespace saalwacht::console
