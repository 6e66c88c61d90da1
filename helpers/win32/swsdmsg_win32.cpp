// swsdmsg: tells the student that the teacher is shutting the PC down, or,
// with "neustart" or "abmelden", restarting it or logging the student off.
// It is not ended on purpose; what it announces ends it.

#include <windows.h>

#include "command_line_win32.h"
#include "message_window_win32.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const auto args = saalwacht::helpers::programArguments();
  const std::wstring what = args.empty() ? std::wstring() : args[0];
  if (what == L"neustart") {
    return saalwacht::helpers::showMessageWindow(
        L"Computer wird neu gestartet",
        L"Der Computer wird jetzt vom Lehrer neu gestartet.\n"
        L"\n"
        L"In wenigen Sekunden startet der PC neu. Zum Speichern bleibt "
        L"keine Zeit mehr \u2013 alles, was noch nicht gespeichert ist, geht verloren.\n"
        L"\n"
        L"Bitte arbeite nicht mehr am Computer weiter. Vielen Dank!");
  }
  if (what == L"abmelden") {
    return saalwacht::helpers::showMessageWindow(
        L"Du wirst abgemeldet",
        L"Du wirst jetzt vom Lehrer abgemeldet.\n"
        L"\n"
        L"In wenigen Sekunden endet deine Sitzung. Zum Speichern bleibt "
        L"keine Zeit mehr \u2013 alles, was noch nicht gespeichert ist, geht verloren.\n"
        L"\n"
        L"Bitte arbeite nicht mehr am Computer weiter. Vielen Dank!");
  }
  return saalwacht::helpers::showMessageWindow(
      L"Computer wird heruntergefahren",
      L"Der Computer wird jetzt vom Lehrer heruntergefahren.\n"
      L"\n"
      L"In wenigen Sekunden schaltet sich der PC aus. Zum Speichern bleibt "
      L"keine Zeit mehr \u2013 alles, was noch nicht gespeichert ist, geht verloren.\n"
      L"\n"
      L"Bitte arbeite nicht mehr am Computer weiter. Vielen Dank!");
}
