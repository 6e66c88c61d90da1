// swsdmsg: tells the student that the teacher is shutting the PC down, or,
// with "neustart" or "abmelden", restarting it or logging the student off.
// It is not ended on purpose; what it announces ends it.

#include "messagewindow.h"
#include "topmost.h"

#include <QApplication>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  int qtArgc = argc > 0 ? 1 : 0;
  QApplication app(qtArgc, argv);

  const QString closing = QStringLiteral(
      "Zum Speichern bleibt keine Zeit mehr – alles, was noch nicht gespeichert ist, geht verloren.\n"
      "\n"
      "Bitte arbeite nicht mehr am Computer weiter. Vielen Dank!");
  QString title = QStringLiteral("Computer wird heruntergefahren");
  QString text = QStringLiteral("Der Computer wird jetzt vom Lehrer heruntergefahren.\n\n"
                                "In wenigen Sekunden schaltet sich der PC aus. ");
  if (what == "neustart") {
    title = QStringLiteral("Computer wird neu gestartet");
    text = QStringLiteral("Der Computer wird jetzt vom Lehrer neu gestartet.\n\n"
                          "In wenigen Sekunden startet der PC neu. ");
  } else if (what == "abmelden") {
    title = QStringLiteral("Du wirst abgemeldet");
    text = QStringLiteral("Du wirst jetzt vom Lehrer abgemeldet.\n\n"
                          "In wenigen Sekunden endet deine Sitzung. ");
  }
  saalwacht::helpers::MessageWindow window(title, text + closing);
  saalwacht::helpers::showInFront(&window);
  window.exec();
  return 0;
}
