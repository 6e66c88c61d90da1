/*
 * Holds the console's interface texts: a fixed table pairs each ini key with the window, control
 * and property it labels and a German default text. load walks that table once, takes each text
 * from a lookup or from the default, and stores it three ways: by table position, by window,
 * control and property, and in the seat action list. text and controlText search those stores, and
 * say fills a keyed pattern's %1 to %9 from a message's arguments, saying each argument first.
 * loadInterfaceTexts takes the texts from an ini's language section, while defaultInterfaceTexts
 * builds one shared set with no lookup at all, which operator<< uses for every message it writes.
 */
#include "console/core/interface_texts.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace saalwacht::console {
namespace {

// Each row gives the ini key, the window class, the control (empty for the window itself), the
// property and the default text, in that order. Row order is part of the data: a key's position
// here is its text's position in texts_, a later row for the same control overrides an earlier
// one's text on that control, and the seat action keys are picked up in the order they appear.
// Texts may hold placeholders %1 to %9, which say fills from a message's arguments.
constexpr InterfaceTextKey kKeys[] = {
    {"Menue_1", "TForm1", "Datei1", TextProperty::Caption, "Datei"},
    {"Menue_1_1", "TForm1", "Beenden1", TextProperty::Caption, "Beenden"},
    {"Menue_2", "TForm1", "Bearbeiten1", TextProperty::Caption, "Bearbeiten"},
    {"Menue_2_1", "TForm1", "Einstellungen1", TextProperty::Caption, "Einstellungen"},
    {"Menue_2_2", "TForm1", "Raumplan_bearbeiten", TextProperty::Caption, "Raumplan"},
    {"Menue_2_3", "TForm1", "Sicherheit1", TextProperty::Caption, "Sicherheit"},
    {"Menue_2_4", "TForm1", "Konsolenschluessel1", TextProperty::Caption, "Konsolenschlüssel"},
    {"Menue_2_5", "TForm1", "BekanntePCsimportieren1", TextProperty::Caption, "Bekannte PCs importieren ..."},
    {"Menue_3", "TForm1", "Ansicht1", TextProperty::Caption, "Ansicht"},
    {"Menue_3_1", "TForm1", "Miniaturbildereinblenden1", TextProperty::Caption, "Miniaturbilder einblenden"},
    {"Menue_3_2", "TForm1", "Miniaturbilderausblenden1", TextProperty::Caption, "Miniaturbilder ausblenden"},
    {"Menue_4", "TForm1", "Hilfe1", TextProperty::Caption, "Hilfe"},
    {"Menue_4_1", "TForm1", "Hilfe2", TextProperty::Caption, "Hilfe"},
    {"Menue_4_2", "TForm1", "Raumsichern1", TextProperty::Caption, "Raum sichern ..."},
    {"Menue_4_3", "TForm1", "Info1", TextProperty::Caption, "Info ..."},
    {"Menue_5", "TForm1", "Klasse1", TextProperty::Caption, "Klasse"},
    {"Menue_5_1", "TForm1", "Alleneustarten1", TextProperty::Caption, "Alle neu starten"},
    {"Menue_5_2", "TForm1", "Alleabmelden1", TextProperty::Caption, "Alle abmelden"},
    {"First_ALLReset_Message", "TForm1", "Zuerst_alle_zuruecksetzen_Meldung", TextProperty::Caption, "Zur Nutzung dieser Aktion erst ALLE ZURÜCKSETZEN wählen!"},
    {"Button_AllReset", "TForm1", "alle_zuruecksetzen_button", TextProperty::Caption, "Alle zurücksetzen"},
    {"Button_AllBlack", "TForm1", "alle_dunkelschalten_button", TextProperty::Caption, "Alle dunkelschalten"},
    {"Button_TeacherToAll", "TForm1", "lehrer_an_alle_button", TextProperty::Caption, "Lehrermonitor an Alle"},
    {"Button_AllShutdown", "TForm1", "alle_herunterfahren_button", TextProperty::Caption, "Alle herunterfahren"},
    {"Button_MessageToAll", "TForm1", "nachricht_an_alle_button", TextProperty::Caption, "Nachricht an Alle"},
    {"Button_OpenInternet", "TForm1", "Internetfreigebenbutton", TextProperty::Caption, "Internet freigeben"},
    {"Button_CloseInternet", "TForm1", "Internetsperrenbutton", TextProperty::Caption, "Internet sperren"},
    {"Button_SaveClassroom", "TForm1", "Raumplanspeichern", TextProperty::Caption, "Speichern"},
    {"Button_NewMonitorsymbol", "TForm1", "Neuer_Rechner", TextProperty::Caption, "Neuer Rechner"},
    {"Button_CancelClassroomEditing", "TForm1", "Raumplanabbrechen_Button", TextProperty::Caption, "Abbrechen"},
    {"Infotext_EditClassroom", "TForm1", "Raumplanbearbeitungsinfotext", TextProperty::Caption, "Ziehen Sie die Monitore im Raumplan an die gewünschte Position. Über Rechtsklick auf einen Monitor können Sie diesen löschen oder den Rechnername ändern!"},
    {"Button_ShowMiniMonitorPictures", "TForm1", "Miniaturbildereinblenden1", TextProperty::Caption, "Miniaturbilder einblenden"},
    {"Button_HideMiniMonitorPictures", "TForm1", "Miniaturbilderausblenden1", TextProperty::Caption, "Miniaturbilder ausblenden"},
    {"PopupMenue_1_1", "TForm1", "Rechnerdeaktivieren1", TextProperty::Caption, "Rechner löschen"},
    {"PopupMenue_1_2", "TForm1", "Rechneraktivieren1", TextProperty::Caption, "Rechnername eintragen"},
    {"PopupMenue_1_3", "TForm1", "Rechnernamenaendern1", TextProperty::Caption, "Rechnername ändern"},
    {"Title_AktionBox", "TForm1", "Actionbox_Titel", TextProperty::Caption, "Einzelplatz-Aktionen"},
    {"Actionbox_Infotext", "TForm1", "Actionbox_Infotext", TextProperty::Caption, "Aktionen ausführen durch Klick auf einen Rechnernamen!"},
    {"PopupMenue_2_1", "TForm1", "Schuelermonitorholen", TextProperty::Caption, "Schülermonitor holen"},
    {"BPopupMenue_2_2", "TForm1", "Schuelermonitorfernsteuern", TextProperty::Caption, "Schülermonitor holen und fernsteuern"},
    {"PopupMenue_2_3", "TForm1", "Schuelermonitoranalleundfernsteuern", TextProperty::Caption, "Schülermonitor an Alle und fernsteuern"},
    {"PopupMenue_2_4", "TForm1", "Lehrermonitoruebertragen", TextProperty::Caption, "Lehrermonitor übertragen"},
    {"PopupMenue_2_5", "TForm1", "Monitordunkelschalten", TextProperty::Caption, "Monitor dunkelschalten"},
    {"PopupMenue_2_6", "TForm1", "Nachrichtsenden", TextProperty::Caption, "Nachricht senden"},
    {"PopupMenue_2_7", "TForm1", "Rechnerherunterfahren", TextProperty::Caption, "Rechner herunterfahren"},
    {"PopupMenue_2_8", "TForm1", "Screenshoterstellen", TextProperty::Caption, "Screenshot erstellen"},
    {"PopupMenue_2_9", "TForm1", "Rechnerneustarten", TextProperty::Caption, "Neu starten"},
    {"PopupMenue_2_10", "TForm1", "Rechnerabmelden", TextProperty::Caption, "Abmelden"},
    {"Options_Title", "TForm4", "", TextProperty::Caption, "Einstellungen"},
    {"Options_WindowSizeLabel", "TForm4", "Fenstergroessenlabel", TextProperty::Caption, "Anwendungsfenstergröße:"},
    {"Options_WindowSizeNormal", "TForm4", "Fenstergroesse_normal", TextProperty::Caption, "Normal (1024x768)"},
    {"Options_WindowSizeFullscreen", "TForm4", "Fenstergroesse_Vollbild", TextProperty::Caption, "Vollbild"},
    {"Options_ClassroomName", "TForm4", "Label4", TextProperty::Caption, "Raumbezeichnung (z.B. 'Raum 234'):"},
    {"Options_ChooseClassroomBackgroundpictureLabel1", "TForm4", "Raumplanhintergrundauswahl_Label1", TextProperty::Caption, "Raumplan-Hintergrundbild:"},
    {"Options_ChooseClassroomBackgroundpictureLabel2", "TForm4", "Raumplanhintergrundauswahl_Label2", TextProperty::Caption, "Bildgröße möglichst"},
    {"Options_SizeMiniMonitorImages_Text1", "TForm4", "Label5", TextProperty::Caption, "Größe der Miniaturbilder:"},
    {"Options_ResolutionChangedMessage", "TForm4", "ResolutionChangedMessage", TextProperty::Caption, "Bitte blenden Sie die Miniaturbilder aus und wieder erneut ein, damit die Änderung aktiviert wird!"},
    {"Options_MonitorImages", "TForm4", "Miniaturbilder", TextProperty::Caption, "Miniaturbilder im Raumplan:"},
    {"Options_ShowMonitorImages", "TForm4", "Miniaturbilder_anzeigen", TextProperty::Caption, "anzeigen"},
    {"Options_HideMonitorImages", "TForm4", "Miniaturbilder_ausblenden", TextProperty::Caption, "ausblenden"},
    {"Options_ShowHideMiniMonitorPicturesButton", "TForm4", "Miniaturbilder_einausblenden", TextProperty::Caption, "Menüpunkt 'Miniaturbilder ein-/ausblenden':"},
    {"Options_ShowButton_ShowHideMiniMonitorPictures", "TForm4", "Miniaturbilder_einausblenden_Button_anzeigen", TextProperty::Caption, "anzeigen"},
    {"Options_HideButton_ShowHideMiniMonitorPictures", "TForm4", "Miniaturbilder_einausblenden_Button_ausblenden", TextProperty::Caption, "ausblenden"},
    {"Options_ShowHideInternetButton", "TForm4", "Internetfreigabebuttonausblenden_Label", TextProperty::Caption, "Internetfreigabeschaltflaeche:"},
    {"Options_Show_InternetButton", "TForm4", "Internetfreigabebutton_anzeigen", TextProperty::Caption, "anzeigen"},
    {"Options_Hide_InternetButton", "TForm4", "Internetfreigabebutton_ausblenden", TextProperty::Caption, "ausblenden"},
    {"Options_ShowHidePowerOnButton", "TForm4", "Einschaltenbutton_Label", TextProperty::Caption, "Schaltfläche 'Alle einschalten':"},
    {"Options_Show_PowerOnButton", "TForm4", "Einschaltenbutton_anzeigen", TextProperty::Caption, "anzeigen"},
    {"Options_Hide_PowerOnButton", "TForm4", "Einschaltenbutton_ausblenden", TextProperty::Caption, "ausblenden"},
    {"Options_MonitorImagesDefaultSize", "TForm4", "Label1", TextProperty::Caption, "Bildgrößenvoreinstellung für die Einzelplatz-Aktion 'Schülermonitor holen':"},
    {"Security_Title", "TForm13", "", TextProperty::Caption, "Sicherheit"},
    {"Security_line1", "TForm13", "Label1", TextProperty::Caption, "Für die Verbindung zwischen Lehrer- und Schüler-PCs ist ein Remote-Passwort festzulegen."},
    {"Security_line2", "TForm13", "Label2", TextProperty::Caption, "Bitte geben Sie ein 4- bis 8-stelliges Remote-Passwort (OHNE SONDERZEICHEN) unten ein."},
    {"Security_line3", "TForm13", "Label3", TextProperty::Caption, "WICHTIG: Das gleiche Passwort muss bei der Saalwacht-Installation"},
    {"Security_line4", "TForm13", "Label4", TextProperty::Caption, "an den Schüler-PCs eingetragen werden !!!"},
    {"Security_line5", "TForm13", "Label8", TextProperty::Caption, "Bei Verlust des gespeicherten Passwortes ist zum Ändern eine Neuinstallation nötig !!!"},
    {"Security_line6", "TForm13", "Label5", TextProperty::Caption, "altes Remote-Passwort eingeben:"},
    {"Security_line7", "TForm13", "Label6", TextProperty::Caption, "neues Remote-Passwort eingeben:"},
    {"Security_line8", "TForm13", "Label7", TextProperty::Caption, "neues Remote-Passwort wiederholen:"},
    {"Security_Button_OK", "TForm13", "Button1", TextProperty::Caption, "OK"},
    {"Security_Button_Cancel", "TForm13", "Button2", TextProperty::Caption, "Abbrechen"},
    {"Security_ShowPassword", "TForm13", "Passwort_anzeigen", TextProperty::Caption, "Passwort anzeigen"},
    {"Formular_Security_WrongPasswordMessage", "TForm13", "Falsches_altes_Password_Meldung", TextProperty::Caption, "Falsches altes Passwort. Bitte noch einmal eingeben!"},
    {"Formular_Security_WrongPasswordlengthMessage", "TForm13", "Falsche_Passwordlaenge_Meldung", TextProperty::Caption, "Bitte wählen Sie ein Passwort mit mindestens 4 Zeichen!"},
    {"Formular_Security_PasswordSavedMessage", "TForm13", "Password_gespeichert_Meldung", TextProperty::Caption, "Remote-Passwort wurde gespeichert!"},
    {"Formular_Security_RepeatPasswordMessage", "TForm13", "Password_wiederholen_Meldung", TextProperty::Caption, "Bitte wiederholen Sie noch einmal korrekt das Remote-Passwort!"},
    {"Formular_Screenshot_Print_Button", "TForm_Screenshot", "Druck_Button", TextProperty::Caption, "Drucken + Schließen"},
    {"Formular_Screenshot_Save_Button", "TForm_Screenshot", "Save_Button", TextProperty::Caption, "Speichern + Schließen"},
    {"Formular_Screenshot_Cancel_Button", "TForm_Screenshot", "Cancel_Button", TextProperty::Caption, "Abbrechen"},
    {"Formular_Shutdown_Head", "TForm5", "", TextProperty::Caption, "Schülerrechner herunterfahren"},
    {"Formular_Shutdown_Text1", "TForm5", "Label1", TextProperty::Caption, "Schülerrechner"},
    {"Formular_Shutdown_Text2", "TForm5", "Label2", TextProperty::Caption, "herunterfahren ?"},
    {"Formular_Shutdown_Button1", "TForm5", "Button1", TextProperty::Caption, "JA"},
    {"Formular_Shutdown_Button2", "TForm5", "Button2", TextProperty::Caption, "NEIN"},
    {"Formular_Info_Head", "TForm6", "", TextProperty::Caption, "Info über Saalwacht"},
    {"Formular_ShutdownAll_Head", "TForm7", "", TextProperty::Caption, "Alle Schülerrechner herunterfahren"},
    {"Formular_ShutdownAll_Text1", "TForm7", "Label1", TextProperty::Caption, "ALLE Schülerrechner herunterfahren ?"},
    {"Formular_ShutdownAll_Button1", "TForm7", "Button1", TextProperty::Caption, "JA"},
    {"Formular_ShutdownAll_Button2", "TForm7", "Button2", TextProperty::Caption, "NEIN"},
    {"Formular_Restart_Head", "TForm5_Neustart", "", TextProperty::Caption, "Schülerrechner neu starten"},
    {"Formular_Restart_Text1", "TForm5_Neustart", "Label1", TextProperty::Caption, "Schülerrechner"},
    {"Formular_Restart_Text2", "TForm5_Neustart", "Label2", TextProperty::Caption, "neu starten ?"},
    {"Formular_Restart_Button1", "TForm5_Neustart", "Button1", TextProperty::Caption, "JA"},
    {"Formular_Restart_Button2", "TForm5_Neustart", "Button2", TextProperty::Caption, "NEIN"},
    {"Formular_LogOff_Head", "TForm5_Abmelden", "", TextProperty::Caption, "Schülerrechner abmelden"},
    {"Formular_LogOff_Text1", "TForm5_Abmelden", "Label1", TextProperty::Caption, "Schülerrechner"},
    {"Formular_LogOff_Text2", "TForm5_Abmelden", "Label2", TextProperty::Caption, "abmelden ?"},
    {"Formular_LogOff_Button1", "TForm5_Abmelden", "Button1", TextProperty::Caption, "JA"},
    {"Formular_LogOff_Button2", "TForm5_Abmelden", "Button2", TextProperty::Caption, "NEIN"},
    {"Formular_RestartAll_Head", "TForm7_Neustart", "", TextProperty::Caption, "Alle Schülerrechner neu starten"},
    {"Formular_RestartAll_Text1", "TForm7_Neustart", "Label1", TextProperty::Caption, "ALLE Schülerrechner neu starten ?"},
    {"Formular_RestartAll_Button1", "TForm7_Neustart", "Button1", TextProperty::Caption, "JA"},
    {"Formular_RestartAll_Button2", "TForm7_Neustart", "Button2", TextProperty::Caption, "NEIN"},
    {"Formular_LogOffAll_Head", "TForm7_Abmelden", "", TextProperty::Caption, "Alle Schülerrechner abmelden"},
    {"Formular_LogOffAll_Text1", "TForm7_Abmelden", "Label1", TextProperty::Caption, "ALLE Schülerrechner abmelden ?"},
    {"Formular_LogOffAll_Button1", "TForm7_Abmelden", "Button1", TextProperty::Caption, "JA"},
    {"Formular_LogOffAll_Button2", "TForm7_Abmelden", "Button2", TextProperty::Caption, "NEIN"},
    {"Formular_Wait_Text1", "TForm11", "Label1", TextProperty::Caption, "Bitte warten ..."},
    {"Formular_ActivateComputer_Head", "TForm12", "", TextProperty::Caption, "Rechnername eintragen/ändern"},
    {"Formular_ActivateComputer_Text1", "TForm12", "Label1", TextProperty::Caption, "Geben Sie den Namen (Computername im Netzwerk)"},
    {"Formular_ActivateComputer_Text2", "TForm12", "Label2", TextProperty::Caption, "oder die IP-Adresse des Rechners ein:"},
    {"Formular_ActivateComputer_Button2", "TForm12", "Button2", TextProperty::Caption, "Abbrechen"},
    {"Formular_SendMessage_Head", "TForm2", "", TextProperty::Caption, "Nachricht senden"},
    {"Formular_SendMessage_Text1", "TForm2", "Label1", TextProperty::Caption, "Nachricht an "},
    {"Formular_SendMessage_Text3", "TForm2", "Label3", TextProperty::Caption, "Sie müssen zuerst noch einen Nachrichtentext eingeben!"},
    {"Formular_SendMessage_Text4", "TForm2", "Label4", TextProperty::Caption, "ALLE"},
    {"Formular_SendMessage_ButtonDeleteText", "TForm2", "loeschen_button", TextProperty::Hint, "Text löschen"},
    {"Formular_SendMessage_Button1", "TForm2", "Button1", TextProperty::Caption, "Senden"},
    {"Formular_SendMessage_Button2", "TForm2", "Button2", TextProperty::Caption, "Abbrechen"},
    {"ConsoleKey_Title", "TForm14", "", TextProperty::Caption, "Schlüssel dieser Lehrerkonsole"},
    {"ConsoleKey_line1", "TForm14", "Label1", TextProperty::Caption, "Schüler-PCs, denen dieser öffentliche Schlüssel vertraut ist, nehmen nur noch Befehle dieser Konsole an. Exportieren Sie ihn und legen Sie die Datei auf jedem Schüler-PC zu den vertrauten Schlüsseln (Linux: /etc/kursdienst/trusted-keys, Windows: bei der Installation)."},
    {"ConsoleKey_Fingerprint", "TForm14", "Label2", TextProperty::Caption, "Fingerabdruck:"},
    {"ConsoleKey_Export", "TForm14", "Exportieren_Button", TextProperty::Caption, "Öffentlichen Schlüssel exportieren ..."},
    {"ConsoleKey_Close", "TForm14", "Schliessen_Button", TextProperty::Caption, "Schließen"},
    {"ConsoleKey_ExportedMessage", "TForm14", "Exportiert_Meldung", TextProperty::Caption, "Der öffentliche Schlüssel dieser Konsole steht in %1."},
    {"ConsoleKey_RefusedMessage", "TForm1", "Abgewiesen_Meldung", TextProperty::Caption, "Diese Schüler-PCs nehmen keine Befehle von dieser Lehrerkonsole an: %1.\n\nTragen Sie dort den öffentlichen Schlüssel dieser Konsole ein (Fingerabdruck %2; Menü Bearbeiten, Konsolenschlüssel). Setzt ein PC \"allow\" in kursdienst.conf, muss auch die Adresse dieses Lehrer-PCs darin stehen."},
    {"Screenshot_NoPictureMessage", "TForm_Screenshot", "KeinBild_Meldung", TextProperty::Caption, "Der Rechner %1 hat kein Bild geschickt. Ein Screenshot ist nicht möglich."},
    {"Outcome_Message", "TForm1", "Ergebnis_Meldung", TextProperty::Caption, "„%1“ wurde auf diesen Schüler-PCs nicht ausgeführt:"},
    {"Outcome_ConnectionRefused", "TForm1", "Keine_Verbindung_Text", TextProperty::Caption, "keine Verbindung (läuft dort kursdienst?)"},
    {"Outcome_UnknownHost", "TForm1", "Unbekannter_Name_Text", TextProperty::Caption, "der Rechnername ist im Netzwerk unbekannt"},
    {"Outcome_TimedOut", "TForm1", "Keine_Antwort_Text", TextProperty::Caption, "keine Antwort"},
    {"Outcome_Dropped", "TForm1", "Abgebrochen_Text", TextProperty::Caption, "die Verbindung ist abgebrochen"},
    {"Outcome_NotTrusted", "TForm1", "Nicht_vertraut_Text", TextProperty::Caption, "nimmt keine Befehle dieser Lehrerkonsole an"},
    {"Outcome_NoPicture", "TForm1", "Kein_Bild_Text", TextProperty::Caption, "hat kein Bild geschickt"},
    {"Outcome_HandOverFailed", "TForm1", "Uebergabe_fehlgeschlagen_Text", TextProperty::Caption, "die Übergabe des Lehrermonitors ist fehlgeschlagen (Rückgabewert %1)"},
    {"Outcome_HandOverHangs", "TForm1", "Uebergabe_haengt_Text", TextProperty::Caption, "die Übergabe des Lehrermonitors hat nicht geendet"},
    {"Outcome_Offline", "TForm1", "Offline_Text", TextProperty::Caption, "antwortet nicht und bleibt womöglich, wie er ist"},
    {"Outcome_Closing", "TForm1", "Beenden_Text", TextProperty::Caption, "Zurücksetzen beim Beenden"},
    {"Outcome_Wanted", "TForm1", "Erneut_Text", TextProperty::Caption, "Noch nicht bestätigt: wird ausgeführt, sobald der PC antwortet."},
    {"Outcome_KeyChanged", "TForm1", "Schluessel_geaendert_Text", TextProperty::Caption, "hat einen anderen Schlüssel als den bekannten und bekommt keine Befehle (bekannt %1, jetzt %2). Wurde der PC neu eingerichtet, seine Zeile aus saalwacht.pcs entfernen"},
    {"Outcome_NotSecured", "TForm1", "Ungesichert_Text", TextProperty::Caption, "antwortet ohne seinen bekannten Schlüssel und bekommt keine Befehle"},
    {"Outcome_NotSupported", "TForm1", "Nicht_unterstuetzt_Text", TextProperty::Caption, "sein kursdienst kennt diesen Befehl noch nicht (ältere Version)"},
    {"Outcome_NoReceiver", "TForm1", "Kein_Empfaenger_Text", TextProperty::Caption, "kann den Lehrermonitor als Stream nicht zeigen: Windows-PCs und ältere Versionen haben keinen Empfänger dafür (für sie x11vnc als Lehrerserver einstellen)"},
    {"Button_AllOn", "TForm1", "alle_einschalten_button", TextProperty::Caption, "Alle einschalten"},
    {"Menu_AllOn", "TForm1", "Alleeinschalten1", TextProperty::Caption, "Alle einschalten"},
    {"Seat_PowerOn", "TForm1", "Rechnereinschalten", TextProperty::Caption, "Einschalten"},
    {"Seat_Starting", "TForm1", "Startet_Text", TextProperty::Caption, "Wird eingeschaltet: wartet auf die erste Antwort des PCs."},
    {"Seat_BlankBeaten", "TForm1", "Dunkel_angegriffen_Text", TextProperty::Caption, "Die Dunkelschaltung hält nicht: der Bildschirm des Schülers ist nicht sicher dunkel (%1 Angriffe in den letzten Sekunden)."},
    {"Outcome_NoHardwareAddress", "TForm1", "Keine_Adresse_Text", TextProperty::Caption, "seine Hardware-Adresse ist nicht bekannt; sie wird gelernt, sobald der PC einmal eingeschaltet antwortet"},
    {"Outcome_NotStarted", "TForm1", "Nicht_gestartet_Text", TextProperty::Caption, "hat %1 Sekunden nach dem Einschalten nicht geantwortet"},
    {"Seat_PcKey", "TForm1", "PC_Schluessel_Text", TextProperty::Caption, "Schlüssel des PCs: %1"},
    {"Room_NotSecured", "TForm1", "Ungesichert_Titel", TextProperty::Caption, "Raum nicht gesichert"},
    {"Room_SecureHowMessage", "TForm1", "Sichern_Meldung", TextProperty::Caption, "So sichern Sie diesen Raum:\n\n1. Bearbeiten, Konsolenschlüssel, Exportieren: der öffentliche Schlüssel dieser Konsole (Fingerabdruck %1).\n2. Auf jedem Schüler-PC diese Datei in den Ordner /etc/kursdienst/trusted-keys/ kopieren, in /etc/kursdienst/kursdienst.conf die Zeile \"trusted-keys = /etc/kursdienst/trusted-keys\" setzen und kursdienst neu starten (Windows: kursdienst-setup.exe /TRUSTKEY=Datei).\n3. Die Konsole merkt sich den Schlüssel jedes PCs beim ersten Kontakt; oder Bearbeiten, Bekannte PCs importieren ...\n\nDanach nimmt jeder PC nur noch die Befehle dieser Konsole an, und Befehle, Nachrichten, Screenshots und Bildschirme gehen verschlüsselt. %2 von %3 PCs dieses Raums sind gesichert."},
    {"Screenshot_FailedMessage", "TForm_Screenshot", "Fehlgeschlagen_Meldung", TextProperty::Caption, "Vom Rechner %1 kommt kein Screenshot: %2."},
    {"VncServer_FailedMessage", "TForm1", "VNCServer_Meldung", TextProperty::Caption, "Der VNC-Server \"%1\" läuft nicht: %2. Die Übertragung des Lehrermonitors ist nicht möglich."},
    {"VncServer_EndedText", "TForm1", "VNCServer_beendet_Text", TextProperty::Caption, "er hat sich gleich nach dem Start beendet (Rückgabewert %1)"},
    {"VncServer_MissingText", "TForm1", "VNCServer_fehlt_Text", TextProperty::Caption, "er ist nach %1 Sekunden nicht gestartet"},
    {"VncViewer_FailedMessage", "TForm1", "VNCViewer_Meldung", TextProperty::Caption, "Der VNC-Viewer \"%1\" kann nicht gestartet werden: %2"},
    {"VncViewer_NoWayText", "TForm1", "VNCViewer_kein_Weg_Text", TextProperty::Caption, "%1 ist nicht zu erreichen"},
    {"Outcome_TransferLost", "TForm1", "Uebertragung_verloren_Text", TextProperty::Caption, "der PC zeigt den Lehrermonitor nicht mehr"},
    {"Launcher_Title", "TForm1", "Start_Fehler_Titel", TextProperty::Caption, "Fehler"},
    {"Launcher_FileNotFound", "TForm1", "Start_Datei_fehlt_Text", TextProperty::Caption, "Die angegebene Datei wurde nicht gefunden !"},
    {"Launcher_PathNotFound", "TForm1", "Start_Pfad_fehlt_Text", TextProperty::Caption, "Der Pfad zur Datei wurde nicht gefunden !"},
    {"Launcher_AccessDenied", "TForm1", "Start_verweigert_Text", TextProperty::Caption, "Dateizugriff wird vom Betriebssystem verweigert !"},
    {"Launcher_BadFormat", "TForm1", "Start_ungueltig_Text", TextProperty::Caption, "Die .EXE Datei ist ungültig oder beschädigt !"},
    {"Launcher_NoAssociation", "TForm1", "Start_nicht_zugeordnet_Text", TextProperty::Caption, "Der angegebene Dateityp ist auf Ihrem Computer keiner Anwendung zugeordnet !"},
    {"Launcher_Failed", "TForm1", "Start_fehlgeschlagen_Text", TextProperty::Caption, "Datei konnte nicht geöffnet werden !"},
    {"Launcher_Program", "TForm1", "Start_Programm_Text", TextProperty::Caption, "Programm: %1"},
    {"Launcher_ProgramSetting", "TForm1", "Start_Programm_Einstellung_Text", TextProperty::Caption, "Programm: %1, eingetragen in saalwacht.ini unter %2"},
    {"Classroom_LineBreakMessage", "TForm1", "Zeilenumbruch_Meldung", TextProperty::Caption, "Der Rechnername von Platz %1 enthält einen Zeilenumbruch und kann nicht gespeichert werden."},
    {"Progress_Text", "TForm1", "Fortschritt_Text", TextProperty::Caption, "%1 von %2: %3"},
    {"Config_WriteFailedMessage", "TForm1", "Schreibfehler_Meldung", TextProperty::Caption, "In %1 kann nicht geschrieben werden: %2. Die Änderungen bleiben stehen; speichern Sie noch einmal, sobald das behoben ist."},
    {"Classroom_EditWaitsMessage", "TForm1", "Bearbeiten_wartet_Meldung", TextProperty::Caption, "Der Raumplan wird bearbeitet, sobald die laufende Aktion für alle Rechner fertig ist oder mit \"Alle zurücksetzen\" abgebrochen wurde."},
    {"Options_Button_OK", "TForm4", "Button1", TextProperty::Caption, "OK"},
    {"Options_PictureFilter", "TForm4", "Bilddatei_Filter", TextProperty::Caption, "JPEG-Grafikdatei (*.jpg)"},
    {"Formular_Info_Text", "TForm6", "Beschreibung", TextProperty::Caption, "Die Klassenraumsteuerung für Lehrerinnen und Lehrer:\nBildschirme dunkelschalten, Nachrichten senden, Bildschirme zeigen\nund fernsteuern, Screenshots und Internetsperre."},
    {"Formular_Info_Version", "TForm6", "Version_Text", TextProperty::Caption, "Version: %1"},
    {"Formular_Info_Button1", "TForm6", "Button1", TextProperty::Caption, "OK"},
    {"Formular_Wait_Head", "TForm11", "", TextProperty::Caption, "Beenden"},
    {"Formular_Wait_Text2", "TForm11", "Label2", TextProperty::Caption, "Saalwacht wird beendet."},
    {"Formular_ActivateComputer_Button1", "TForm12", "Button1", TextProperty::Caption, "OK"},
    {"Screenshot_Title", "TForm_Screenshot", "Titel_Text", TextProperty::Caption, "Screenshot %1 - %2 - %3"},
    {"Screenshot_SaveFilter", "TForm_Screenshot", "Speichern_Filter", TextProperty::Caption, "JPEG-Grafikdatei (*.jpg)"},
    {"Screenshot_SaveFailedMessage", "TForm_Screenshot", "Speichern_Meldung", TextProperty::Caption, "%1 kann nicht gespeichert werden"},
    {"Screenshot_PrintFailedMessage", "TForm_Screenshot", "Drucken_Meldung", TextProperty::Caption, "Der Drucker kann nicht drucken."},
    {"ConsoleKey_UnusableMessage", "TForm14", "Unbrauchbar_Meldung", TextProperty::Caption, "Der Schlüssel dieser Lehrerkonsole in %1 ist nicht zu gebrauchen (%2). Beheben Sie das oder löschen Sie die Datei; dann wird ein neuer Schlüssel gemacht, dem die Schüler-PCs erst wieder vertrauen müssen."},
    {"ConsoleKey_CannotSaveMessage", "TForm14", "Nicht_gespeichert_Meldung", TextProperty::Caption, "Der Schlüssel dieser Lehrerkonsole kann nicht in %1 gespeichert werden."},
    {"ConsoleKey_ExportFilter", "TForm14", "Export_Filter", TextProperty::Caption, "Öffentlicher Schlüssel (*.pub)"},
    {"KnownPcs_ImportFilter", "TForm1", "PCs_Import_Filter", TextProperty::Caption, "Bekannte PCs (*.pcs);;Alle Dateien (*)"},
    {"KnownPcs_ImportedMessage", "TForm1", "PCs_Importiert_Meldung", TextProperty::Caption, "Aus %1 sind %2 PCs neu bekannt; bei %3 PCs gilt jetzt der Schlüssel der Liste."},
    {"KnownPcs_ImportFailedMessage", "TForm1", "PCs_Import_Meldung", TextProperty::Caption, "%1 wird nicht übernommen, kein PC ist geändert: %2"},
    {"ConsoleKey_ExportFailedMessage", "TForm14", "Export_Meldung", TextProperty::Caption, "%1 kann nicht gespeichert werden."},
    {"Start_FolderMessage", "TForm1", "Ordner_Meldung", TextProperty::Caption, "Der Ordner %1 kann nicht angelegt werden"},
    {"File_Unreadable", "TForm1", "Datei_unlesbar_Text", TextProperty::Caption, "%1 kann nicht gelesen werden"},
    {"File_NotAFile", "TForm1", "Keine_Datei_Text", TextProperty::Caption, "%1 ist keine Datei"},
    {"File_CannotOpen", "TForm1", "Datei_nicht_offen_Text", TextProperty::Caption, "%1 kann nicht geöffnet werden"},
    {"Config_NotANumberMessage", "TForm1", "Keine_Zahl_Meldung", TextProperty::Caption, "\"%1\" ist kein gültiger ganzzahliger Wert (%2 in [%3] der Datei saalwacht.ini)."},
    {"Config_NotAPortMessage", "TForm1", "Kein_Port_Meldung", TextProperty::Caption, "\"%1\" ist keine UDP-Portnummer von 1 bis 65535 (%2 in [%3] der Datei saalwacht.ini)."},
    {"Config_NotAnAddressListMessage", "TForm1", "Keine_Adressliste_Meldung", TextProperty::Caption, "\"%1\" ist keine Liste von IPv4-Adressen (%2 in [%3] der Datei saalwacht.ini)."},
    {"Echo_MissingPermission", "TForm1", "Ping_Meldung", TextProperty::Caption, "Saalwacht kann nicht prüfen, welche Schüler-PCs eingeschaltet sind: Dieses Benutzerkonto darf keine Ping-Anfragen (ICMP-Echo) senden, daher erscheinen alle PCs als ausgeschaltet.\n\nDie Administration kann es erlauben, zum Beispiel für alle Benutzer mit\n  %1\n(dauerhaft in /etc/sysctl.d/) oder nur für Saalwacht mit\n  %2"},
    {"PictureStore_NotFound", "TForm13", "Bilddatei_fehlt_Meldung", TextProperty::Caption, "Die Bilddatei %1 wurde nicht gefunden"},
    {"PictureStore_NotAFile", "TForm13", "Bilddatei_keine_Datei_Meldung", TextProperty::Caption, "Die Bilddatei %1 ist keine Datei"},
    {"PictureStore_CannotOpen", "TForm13", "Bilddatei_nicht_offen_Meldung", TextProperty::Caption, "Die Bilddatei %1 kann nicht geöffnet werden"},
    {"PictureStore_Unreadable", "TForm13", "Bilddatei_unlesbar_Meldung", TextProperty::Caption, "Die Bilddatei %1 kann nicht gelesen werden"},
    {"PictureStore_Unusable", "TForm13", "Bilddatei_unbrauchbar_Meldung", TextProperty::Caption, "Die Bilddatei %1 ist unbrauchbar: %2"},
    {"PictureStore_WriteFailed", "TForm13", "Bilddatei_Schreibfehler_Meldung", TextProperty::Caption, "In %1 kann nicht geschrieben werden"},
    {"PictureStore_NotBmp", "TForm13", "Keine_BMP_Text", TextProperty::Caption, "keine BMP-Datei"},
    {"PictureStore_HeaderIncomplete", "TForm13", "BMP_Kopf_Text", TextProperty::Caption, "der BMP-Kopf ist unvollständig"},
    {"PictureStore_Os2Bmp", "TForm13", "OS2_BMP_Text", TextProperty::Caption, "das alte OS/2-BMP-Format wird nicht unterstützt"},
    {"PictureStore_BadPlanes", "TForm13", "Ebenenzahl_Text", TextProperty::Caption, "ungültige Ebenenzahl im BMP-Kopf"},
    {"PictureStore_NotTrueColour", "TForm13", "Kein_Echtfarbenbild_Text", TextProperty::Caption, "kein Echtfarbenbild (%1 Bit pro Pixel)"},
    {"PictureStore_MasksNotBytes", "TForm13", "Farbmasken_Text", TextProperty::Caption, "die Farbmasken sind keine ganzen Bytes"},
    {"PictureStore_Compressed", "TForm13", "Komprimiert_Text", TextProperty::Caption, "das Bild ist komprimiert"},
    {"PictureStore_BadSize", "TForm13", "Bildgroesse_Text", TextProperty::Caption, "ungültige Bildgröße"},
    {"PictureStore_TooSmall", "TForm13", "Zu_klein_Text", TextProperty::Caption, "das Bild ist kleiner als 128 x 128 Pixel"},
    {"PictureStore_DataIncomplete", "TForm13", "Bilddaten_Text", TextProperty::Caption, "die Bilddaten sind unvollständig"},
    {"PictureStore_NotUtf8", "TForm13", "Kein_UTF8_Text", TextProperty::Caption, "ungültiger Text (kein UTF-8)"},
    {"PictureStore_BeyondLatin1", "TForm13", "Latin1_Text", TextProperty::Caption, "Zeichen außerhalb von Latin-1 (z. B. €) können nicht gespeichert werden"},
    {"PictureStore_HashSign", "TForm13", "Zeichen_Raute_Text", TextProperty::Caption, "Das Zeichen # kann nicht gespeichert werden"},
    {"PictureStore_U0080", "TForm13", "Zeichen_U0080_Text", TextProperty::Caption, "Das Zeichen U+0080 kann nicht gespeichert werden"},
    {"PictureStore_TooLong", "TForm13", "Zu_lang_Text", TextProperty::Caption, "Der Text passt nicht in die Bilddatei"},
    {"Jpeg_DecoderFailed", "TForm1", "JPEG_Decoder_Text", TextProperty::Caption, "Der JPEG-Decoder kann nicht gestartet werden"},
    {"Jpeg_NotJpeg", "TForm1", "Kein_JPEG_Text", TextProperty::Caption, "Keine gültige JPEG-Grafik"},
    {"Jpeg_TooLarge", "TForm1", "JPEG_zu_gross_Text", TextProperty::Caption, "Die JPEG-Grafik ist zu groß (%1 x %2)"},
    {"Jpeg_NoMemory", "TForm1", "JPEG_Speicher_Text", TextProperty::Caption, "Zu wenig Speicher für die JPEG-Grafik"},
    {"Jpeg_Damaged", "TForm1", "JPEG_beschaedigt_Text", TextProperty::Caption, "Die JPEG-Grafik ist beschädigt"},
    {"ConsoleKey_Unreadable", "TForm14", "Unlesbar_Text", TextProperty::Caption, "die Datei kann nicht gelesen werden"},
    {"ConsoleKey_OpenToOthers", "TForm14", "Offen_Text", TextProperty::Caption, "außer ihrem Besitzer dürfen andere sie lesen (chmod 600 %1)"},
    {"ConsoleKey_NoKey", "TForm14", "Kein_Schluessel_Text", TextProperty::Caption, "keine Zeile beginnt mit %1"},
    {"ConsoleKey_Damaged", "TForm14", "Beschaedigt_Text", TextProperty::Caption, "die Schlüsseldaten sind beschädigt"},
    {"ConsoleKey_Mismatched", "TForm14", "Unpassend_Text", TextProperty::Caption, "privater und öffentlicher Schlüssel gehören nicht zusammen"},
};

// The default selection is the control command (index 1), the action a
// teacher needs most; the list is zero-based like the seat actions.
constexpr std::size_t kDefaultSelectedAction = 1;

}  // namespace

// Returns the whole table in its fixed order; text() and load() both depend on that single order,
// since a row's position is also the position of its text in texts_.
std::span<const InterfaceTextKey> interfaceTextKeys() { return kKeys; }

// Finds the key by a linear, exact and case-sensitive search of the table and returns the text at
// the same position, which load filled in table order. The reference stays valid for as long as
// this InterfaceTexts object does. A key that is not in the table is an error, never an empty
// text.
const std::string& InterfaceTexts::text(std::string_view key) const {
  // The keys come from the table and not from texts_, so a search works the same for every loaded
  // set.
  const auto keys = interfaceTextKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // If two rows shared a key the first would win; at() checks the bound, so a texts_ that was
    // never filled throws instead of reading past its end.
    if (keys[i].key == key) return texts_.at(i);
  }
  // The key is put in the message so a misspelt key shows up by name, for example "unknown
  // interface text key: Menue_9".
  throw std::out_of_range("unknown interface text key: " + std::string(key));
}

// Returns the text applied to one property of one control, where an empty control name stands for
// the window itself, as in the Options_Title row for the TForm4 caption. load keeps one entry per
// window, control and property, so the first match is the only one, and it holds the text of the
// last table row naming that control.
const std::string& InterfaceTexts::controlText(std::string_view window,
                                               std::string_view control,
                                               TextProperty property) const {
  // A linear search; all three parts must match, so a control's caption and its hint are separate
  // entries.
  for (const Applied& applied : controls_) {
    if (applied.window == window && applied.control == control &&
        applied.property == property) {
      return applied.text;
    }
  }
  // Only window and control are named in the message, so a missing hint and a missing caption of
  // the same control read alike.
  throw std::out_of_range("no interface text for " + std::string(window) + "." +
                          std::string(control));
}

// Turns a message into display text. A message without a key is a literal and is returned as it
// is; otherwise its key's pattern is copied byte by byte, with each %1 to %9 replaced by the
// matching argument, which is itself said first. Example: Progress_Text "%1 von %2: %3" with the
// literal arguments "3", "7" and "PC12" gives "3 von 7: PC12".
std::string InterfaceTexts::say(const TextMessage& message) const {
  // An empty key marks a literal; its arguments are not looked at and any percent signs in its
  // value are kept.
  if (message.key.empty()) return message.value;
  // A keyed message whose key is not in the table throws out_of_range from text() rather than
  // being shown empty.
  const std::string& pattern = text(message.key);
  std::string said;
  // Reserving the pattern's length covers the text without substitutions; the arguments may still
  // make it grow.
  said.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A '%' at the very end of the pattern sees '\0' here and is copied as it is.
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    // For a character below '1' this subtraction wraps to a huge size_t, but index is only used
    // after the test below has seen a digit from 1 to 9, so %1 maps to argument 0 and %9 to
    // argument 8.
    const std::size_t index = static_cast<std::size_t>(next - '1');
    // Only one digit is read: "%10" is argument 0 followed by a literal '0'. A placeholder past
    // the last argument, such as %3 with two arguments, stays in the text as "%3". The UTF-8 bytes
    // of umlauts and of the quotes in Outcome_Message never equal '%' or an ASCII digit, so they
    // pass through untouched.
    if (pattern[i] == '%' && next >= '1' && next <= '9' && index < message.arguments.size()) {
      // The argument is said with its own pattern and arguments, so a reason text such as
      // VncServer_EndedText can fill the %2 of VncServer_FailedMessage. The result is appended and
      // not scanned again, so a "%1" inside an argument's text stays literal.
      said += say(message.arguments[index]);
      // Steps over the digit that was consumed together with the '%'.
      ++i;
    } else {
      // Every other byte, including a '%' not followed by a usable digit, is copied unchanged;
      // "%%" is no escape, so "%%1" gives a '%' followed by the first argument.
      said += pattern[i];
    }
  }
  return said;
}

// Builds a full set of texts in one ordered pass over the table, asking lookup for each key;
// lookup returns an empty optional when it has no value for the key. Each text goes into texts_ by
// row position, into controls_ by window, control and property, and, for the seat action keys,
// into actionList_. Because all three are filled from the same pass, they agree on every key's
// text.
template <typename Lookup>
InterfaceTexts InterfaceTexts::load(Lookup lookup) {
  // selectedAction_ is assigned below only once the whole action list has been found; until then
  // it keeps its initial value.
  InterfaceTexts result;
  const auto keys = interfaceTextKeys();
  // One text per table row, so text() can index texts_ by the row's position.
  result.texts_.reserve(keys.size());
  // Position in kSeatActionKeys of the next seat action key expected; it only moves forward.
  std::size_t nextAction = 0;
  for (const InterfaceTextKey& entry : keys) {
    // Only a missing key means the default; an empty one stays empty.
    std::string text = lookup(entry.key).value_or(std::string(entry.defaultText));

    // Matches all three of window, control and property, the same rule controlText uses to find
    // the entry later.
    auto target = std::find_if(
        result.controls_.begin(), result.controls_.end(),
        [&](const InterfaceTexts::Applied& applied) {
          return applied.window == entry.window && applied.control == entry.control &&
                 applied.property == entry.property;
        });
    // A later key for the same control replaces the earlier one's text.
    if (target == result.controls_.end()) {
      // First row naming this control: a new entry gets a copy of the text, because text is still
      // needed for the action list and texts_.
      result.controls_.push_back({entry.window, entry.control, entry.property, text});
    } else {
      // Example: Menue_3_1 and Button_ShowMiniMonitorPictures both name the caption of
      // TForm1.Miniaturbildereinblenden1; the entry ends with the second row's text, while
      // text("Menue_3_1") still returns the first row's.
      target->text = text;
    }

    // The list is filled from the menu captions as they are set, so both
    // always show the same texts in the same order.
    if (nextAction < kSeatActionCount && entry.key == kSeatActionKeys[nextAction]) {
      // Only the expected next seat action key is compared, so the table rows of the seat actions
      // must appear in the same order as kSeatActionKeys; a key met out of that order leaves
      // nextAction where it is and the list unfinished.
      result.actionList_[nextAction++] = text;
      // The last seat action text has just been stored, so every slot of the list is filled.
      if (nextAction == kSeatActionCount) {
        // The selection is set only at this point, so it never names a slot that has no text yet.
        result.selectedAction_ = kDefaultSelectedAction;
      }
    }
    // The move comes last because text was copied into controls_ and possibly actionList_ above;
    // moving it earlier would leave those copies empty.
    result.texts_.push_back(std::move(text));
  }
  return result;
}

// Texts come from the language section of profile, with the table's defaults for keys that section
// does not hold.
InterfaceTexts loadInterfaceTexts(const ProfileFile& profile) {
  // profile is captured by reference and used only while load runs, within this call.
  return InterfaceTexts::load(
      [&profile](std::string_view key) { return profile.value(kLanguageSection, key); });
}

// Writes the message with the built-in default texts, not with any set loaded from an ini, so
// streamed output reads the same whatever language the console shows. A keyed message with a key
// not in the table throws here as well.
std::ostream& operator<<(std::ostream& out, const TextMessage& message) {
  return out << defaultInterfaceTexts().say(message);
}

// One shared set of the built-in texts, made on first use. C++ initialises the local static once,
// even when the first calls come from several threads at once, and it lives until the program
// ends, so the returned reference stays valid.
const InterfaceTexts& defaultInterfaceTexts() {
  // The lookup never finds a key, so every text is its table default and the action list and
  // selection are filled as for any other load.
  static const InterfaceTexts texts =
      InterfaceTexts::load([](std::string_view) { return std::optional<std::string>(); });
  return texts;
}

}  // namespace saalwacht::console
