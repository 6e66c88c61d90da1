/*
 * Builds the teacher's classroom console: it owns the main window and every dialog, creates the
 * classroom capabilities that act on seats, and connects menu items, buttons and command-client
 * signals to them. The constructor runs createCapabilities and then wire. start() must run next:
 * it loads the configuration file, applies the interface texts, reads the remote password and the
 * console key, passes them to the command client, and starts the seat walk. Only then should
 * showMainWindow show the window. Screen connections go through ScreenForwarder objects owned by
 * the console, built from the console's private key, the known-PC list and a route from the
 * command client. Closing goes through WholeClass::close, whose completion quits the application.
 */
#include "console/console.h"

#include <QApplication>
#include <QMenu>
#include <QTimer>

#include "console/classroom/action_lock.h"
#include "console/classroom/command_link.h"
#include "console/classroom/console_key.h"
#include "console/classroom/console_settings.h"
#include "console/screen_forwarder.h"
#include "crypto/known_pcs.h"
#include "console/classroom/internet_access.h"
#include "console/classroom/messaging.h"
#include "console/classroom/program_starter.h"
#include "console/classroom/outcomes.h"
#include "console/classroom/power_on.h"
#include "console/classroom/remote_password.h"
#include "console/classroom/room_plan_editing.h"
#include "console/classroom/room_view.h"
#include "console/classroom/screen_sharing.h"
#include "console/classroom/screenshots.h"
#include "console/classroom/seat_actions.h"
#include "console/classroom/seat_walk.h"
#include "console/classroom/seats.h"
#include "console/classroom/thumbnails.h"
#include "console/classroom/whole_class.h"
#include "console/core/picture_store.h"
#include "console/message_display.h"
#include "console/thumbnail_viewer.h"
#include "console/wording.h"
#include "platform/echo.h"
#include "platform/system.h"
#include "platform/version.h"

namespace saalwacht::console {
namespace {

// Converts using the view's pointer and length, so the text needs no terminating zero and may be
// cut out of a longer string.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
// Exact-match overload for std::string arguments; it keeps those calls from going through the
// string_view conversion.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Controls that only hold a text for a message shown later; the
// capabilities get those texts from InterfaceTexts.
bool isMessageHolder(std::string_view window, std::string_view control) {
  // A pair matches only when both the window and the control name are equal. A control name listed
  // under one window is still applied normally under any other window.
  static constexpr std::pair<std::string_view, std::string_view> kHolders[] = {
      {"TForm1", "Zuerst_alle_zuruecksetzen_Meldung"},
      {"TForm4", "ResolutionChangedMessage"},
      {"TForm4", "Raumplanhintergrundauswahl_Label2"},
      {"TForm13", "Falsches_altes_Password_Meldung"},
      {"TForm13", "Falsche_Passwordlaenge_Meldung"},
      {"TForm13", "Password_gespeichert_Meldung"},
      {"TForm13", "Password_wiederholen_Meldung"},
      {"TForm2", "Label3"},
      {"TForm2", "Label4"},
      {"TForm14", "Exportiert_Meldung"},
      {"TForm1", "Abgewiesen_Meldung"},
      {"TForm_Screenshot", "KeinBild_Meldung"},
      {"TForm1", "Ergebnis_Meldung"},
      {"TForm1", "Keine_Verbindung_Text"},
      {"TForm1", "Unbekannter_Name_Text"},
      {"TForm1", "Keine_Antwort_Text"},
      {"TForm1", "Abgebrochen_Text"},
      {"TForm1", "Nicht_vertraut_Text"},
      {"TForm1", "Kein_Bild_Text"},
      {"TForm1", "Schluessel_geaendert_Text"},
      {"TForm1", "Ungesichert_Text"},
      {"TForm1", "Nicht_unterstuetzt_Text"},
      {"TForm1", "PC_Schluessel_Text"},
      {"TForm1", "Ungesichert_Titel"},
      {"TForm1", "Uebergabe_fehlgeschlagen_Text"},
      {"TForm1", "Uebergabe_haengt_Text"},
      {"TForm1", "Offline_Text"},
      {"TForm1", "Startet_Text"},
      {"TForm1", "Keine_Adresse_Text"},
      {"TForm1", "Nicht_gestartet_Text"},
      {"TForm1", "Beenden_Text"},
      {"TForm1", "Erneut_Text"},
      {"TForm_Screenshot", "Fehlgeschlagen_Meldung"},
      {"TForm1", "VNCServer_Meldung"},
      {"TForm1", "VNCServer_beendet_Text"},
      {"TForm1", "VNCServer_fehlt_Text"},
      {"TForm1", "VNCViewer_Meldung"},
      {"TForm1", "Start_Fehler_Titel"},
      {"TForm1", "Start_Datei_fehlt_Text"},
      {"TForm1", "Start_Pfad_fehlt_Text"},
      {"TForm1", "Start_verweigert_Text"},
      {"TForm1", "Start_ungueltig_Text"},
      {"TForm1", "Start_nicht_zugeordnet_Text"},
      {"TForm1", "Start_fehlgeschlagen_Text"},
      {"TForm1", "Start_Programm_Text"},
      {"TForm1", "Start_Programm_Einstellung_Text"},
      {"TForm1", "Zeilenumbruch_Meldung"},
      {"TForm1", "Fortschritt_Text"},
      {"TForm1", "Bearbeiten_wartet_Meldung"},
      {"TForm4", "Bilddatei_Filter"},
      {"TForm6", "Version_Text"},
      {"TForm_Screenshot", "Titel_Text"},
      {"TForm_Screenshot", "Speichern_Filter"},
      {"TForm_Screenshot", "Speichern_Meldung"},
      {"TForm_Screenshot", "Drucken_Meldung"},
      {"TForm14", "Unbrauchbar_Meldung"},
      {"TForm14", "Nicht_gespeichert_Meldung"},
      {"TForm14", "Export_Filter"},
      {"TForm14", "Export_Meldung"},
      {"TForm1", "Ordner_Meldung"},
      {"TForm1", "Datei_unlesbar_Text"},
      {"TForm1", "Keine_Datei_Text"},
      {"TForm1", "Datei_nicht_offen_Text"},
      {"TForm1", "Keine_Zahl_Meldung"},
      {"TForm1", "Ping_Meldung"},
      {"TForm13", "Bilddatei_fehlt_Meldung"},
      {"TForm13", "Bilddatei_keine_Datei_Meldung"},
      {"TForm13", "Bilddatei_nicht_offen_Meldung"},
      {"TForm13", "Bilddatei_unlesbar_Meldung"},
      {"TForm13", "Bilddatei_unbrauchbar_Meldung"},
      {"TForm13", "Bilddatei_Schreibfehler_Meldung"},
      {"TForm13", "Keine_BMP_Text"},
      {"TForm13", "BMP_Kopf_Text"},
      {"TForm13", "OS2_BMP_Text"},
      {"TForm13", "Ebenenzahl_Text"},
      {"TForm13", "Kein_Echtfarbenbild_Text"},
      {"TForm13", "Farbmasken_Text"},
      {"TForm13", "Komprimiert_Text"},
      {"TForm13", "Bildgroesse_Text"},
      {"TForm13", "Zu_klein_Text"},
      {"TForm13", "Bilddaten_Text"},
      {"TForm13", "Kein_UTF8_Text"},
      {"TForm13", "Latin1_Text"},
      {"TForm13", "Zeichen_Raute_Text"},
      {"TForm13", "Zeichen_U0080_Text"},
      {"TForm13", "Zu_lang_Text"},
      {"TForm1", "JPEG_Decoder_Text"},
      {"TForm1", "Kein_JPEG_Text"},
      {"TForm1", "JPEG_zu_gross_Text"},
      {"TForm1", "JPEG_Speicher_Text"},
      {"TForm1", "JPEG_beschaedigt_Text"},
      {"TForm14", "Unlesbar_Text"},
      {"TForm14", "Offen_Text"},
      {"TForm14", "Kein_Schluessel_Text"},
      {"TForm14", "Beschaedigt_Text"},
      {"TForm14", "Unpassend_Text"},
  };
  // Linear scan over the whole table for each key; the first hit returns, so a duplicated entry
  // changes nothing.
  for (const auto& [w, c] : kHolders) {
    if (w == window && c == control) return true;
  }
  return false;
}

// An item's position in this array is the action number that wire() passes to
// SeatActions::menuAction. Reordering entries changes which action each seat-menu item triggers.
constexpr const char* kSeatActionItems[kSeatActionCount] = {
    "Schuelermonitorholen", "Schuelermonitorfernsteuern", "Schuelermonitoranalleundfernsteuern",
    "Lehrermonitoruebertragen", "Monitordunkelschalten", "Nachrichtsenden", "Rechnerherunterfahren",
    "Screenshoterstellen", "Rechnerneustarten", "Rechnerabmelden"};

}  // namespace

// The restart and log-off dialogs reuse the shutdown dialog classes with their own name and
// captions. echoPermitted_ is sampled once here and later decides whether showMainWindow warns.
// The dialogs exist before createCapabilities runs, because the capabilities take references to
// them.
Console::Console(ConsolePaths paths, ConsoleServices services)
    : paths_(std::move(paths)),
      messages_(services.messages),
      echoPermitted_(services.echo.permitted()),
      client_(4000, services.commandTimeouts),
      main_(std::make_unique<MainWindow>()),
      about_(std::make_unique<AboutBox>()),
      exitWait_(std::make_unique<ExitWaitWindow>()),
      seatName_(std::make_unique<SeatNameDialog>()),
      settings_(std::make_unique<SettingsDialog>()),
      shutdownSeat_(std::make_unique<ShutdownSeatDialog>()),
      shutdownAll_(std::make_unique<ShutdownAllDialog>()),
      restartSeat_(std::make_unique<ShutdownSeatDialog>(QStringLiteral("TForm5_Neustart"),
                                                        QStringLiteral("Schülerrechner neu starten"),
                                                        QStringLiteral("neu starten ?"))),
      logOffSeat_(std::make_unique<ShutdownSeatDialog>(QStringLiteral("TForm5_Abmelden"),
                                                       QStringLiteral("Schülerrechner abmelden"),
                                                       QStringLiteral("abmelden ?"))),
      restartAll_(std::make_unique<ShutdownAllDialog>(QStringLiteral("TForm7_Neustart"),
                                                      QStringLiteral("Alle Schülerrechner neu starten"),
                                                      QStringLiteral("ALLE Schülerrechner neu starten ?"))),
      logOffAll_(std::make_unique<ShutdownAllDialog>(QStringLiteral("TForm7_Abmelden"),
                                                     QStringLiteral("Alle Schülerrechner abmelden"),
                                                     QStringLiteral("ALLE Schülerrechner abmelden ?"))),
      message_(std::make_unique<MessageDialog>()),
      security_(std::make_unique<SecurityDialog>(services.messages)),
      screenshot_(std::make_unique<ScreenshotWindow>()),
      consoleKey_(std::make_unique<ConsoleKeyDialog>()) {
  // Capabilities must exist before wire() runs, since wire connects to their raw pointers; wiring
  // first would connect to null receivers.
  createCapabilities(services);
  wire();
}

Console::~Console() {
  // The capabilities go first: their pending steps end with them. The
  // viewers go with the main window. Nothing waits here for a worker thread
  // (a thumbnail's connect, a seat check under way): each owns what it uses
  // and ends by itself, so the console closes in the close sequence's time.
  powerOn_.reset();
  // Room plan editing goes right after power-on because it holds references to most of the
  // capabilities below it.
  editing_.reset();
  wholeClass_.reset();
  actions_.reset();
  messaging_.reset();
  screenshots_.reset();
  walk_.reset();
  sharing_.reset();
  settingsLogic_.reset();
  internet_.reset();
  password_.reset();
  key_.reset();
  thumbnails_.reset();
  outcomes_.reset();
  // link_, view_ and lock_ are reset only after every capability that was handed a reference to
  // them.
  link_.reset();
  view_.reset();
  lock_.reset();
  // Members not reset here (the dialogs, seats, program starter, known PCs, command client) are
  // destroyed afterwards by the language, in reverse declaration order.
  main_.reset();
}

// Each capability takes references to ones made before it, so this order is required. Lambdas
// capturing this may name members made later (key_, settings_, settingsLogic_), as long as they
// are not called before those exist.
void Console::createCapabilities(const ConsoleServices& services) {
  auto& w = *main_;
  seats_ = std::make_unique<Seats>();
  starter_ = std::make_unique<ProgramStarter>(services.launcher, messages_, w);
  lock_ = std::make_unique<ActionLock>();
  view_ = std::make_unique<RoomView>(w, *seats_, *lock_);
  link_ = std::make_unique<CommandLink>(client_);
  // key_ is still null at this point; the fingerprint lambda only dereferences it when Outcomes
  // calls it.
  outcomes_ = std::make_unique<Outcomes>(*seats_, messages_, w, [this] { return key_->fingerprint(); });
  outcomes_->setKeyChanges([this](const QString& pc) { return client_.keyChange(pc); });
  // The known-PC list lives in the console's home folder and is shared with the room view, the
  // forwarders, the command client and the room-secured check.
  knownPcs_ = std::make_unique<crypto::KnownPcs>(paths_.home / crypto::kKnownPcsFileName);
  // The room view gets a fingerprint for a PC whose key is pinned, and an empty string for any
  // other PC.
  view_->setPcKeys([this](const QString& pc) {
    const auto key = knownPcs_->find(pc.toStdString());
    return key ? q(crypto::fingerprint(*key)) : QString();
  });
  thumbnails_ = std::make_unique<Thumbnails>(
      w, Thumbnails::Sources{[this] { return settings_->zoomControl()->value(); },
                             [this]() -> std::optional<int> {
                               // Reads config_ at call time, so it only gives a port after start()
                               // has loaded it. For example "5900" gives 5900, while "abc", "0" or
                               // "70000" give no port.
                               bool numeric = false;
                               const int port = q(config_.commands.viewerPort).toInt(&numeric);
                               if (!numeric || port <= 0 || port > 65535) return std::nullopt;
                               return port;
                             },
                             [this] { return security_->remotePassword(); },
                             [this](const QString& host, int vncPort) { return attachScreen(host, vncPort); }});
  // The remote password is kept in the picture store file in the home folder.
  password_ = std::make_unique<RemotePassword>(*security_, paths_.home / kPictureStoreFileName, texts_);
  key_ = std::make_unique<ConsoleKey>(*consoleKey_, messages_, &w, paths_.home);
  internet_ = std::make_unique<InternetAccess>(
      InternetAccess::Buttons{w.barButton("Internetfreigebenbutton"), w.barButton("Internetsperrenbutton"),
                              [this] { return settings_->radio("Internetfreigabebutton_anzeigen")->isChecked(); }},
      *starter_, services.processes, *lock_);
  settingsLogic_ = std::make_unique<ConsoleSettings>(ConsoleSettings::Parts{
      *settings_, w, messages_, *thumbnails_, *internet_, *lock_, paths_.home / kConfigurationFileName, texts_});
  // Screen sharing runs its own programs through ownProcesses when one is given, and through the
  // general process control otherwise.
  platform::ProcessControl& own = services.ownProcesses ? *services.ownProcesses : services.processes;
  sharing_ = std::make_unique<ScreenSharing>(
      ScreenSharing::Parts{*starter_, own, messages_, w, *seats_, *thumbnails_, *lock_, *outcomes_},
      services.vncWaitBound);
  // Hand-over through the channel is chosen per PC. A null return tells ScreenSharing that no
  // channel hand-over was started.
  sharing_->setChannelHandOver([this](const QString& name, const ScreenSharing::ServerAccess& server,
                                      std::function<void(std::optional<CommandFailure>)> done) -> QObject* {
    return handOverThroughChannel(name, server, std::move(done));
  });
  // The room counts as secured only when at least one seat has a name and every named seat's PC
  // has a pinned key. With seats 1 and 2 named and only seat 1 known, the answer is false; with no
  // named seats it is also false.
  sharing_->setRoomSecured([this] {
    bool any = false;
    for (int seat = 1; seat <= kSeatCount; ++seat) {
      const QString& name = seats_->name(seat);
      if (name.isEmpty()) continue;
      if (!knownPcs_->find(name.toStdString())) return false;
      any = true;
    }
    return any;
  });
  // A controlling viewer and a thumbnail connection ask the far side for different stream
  // purposes, so one flag picks between them.
  sharing_->setForwarding([this](const QString& host, int vncPort, bool control) {
    return forwardScreen(host, vncPort,
                         control ? protocol::StreamPurpose::VncViewer : protocol::StreamPurpose::VncThumbnail);
  });
  walk_ = std::make_unique<SeatWalk>(services.echo, *seats_, *thumbnails_, *link_, *sharing_, *outcomes_,
                                     services.neighbours);
  screenshots_ = std::make_unique<Screenshots>(*link_, *seats_, *screenshot_, messages_, *outcomes_, texts_);
  messaging_ = std::make_unique<Messaging>(*message_, messages_, *seats_, *link_, *lock_, *outcomes_);
  actions_ = std::make_unique<SeatActions>(
      SeatActions::Parts{w, *shutdownSeat_, *restartSeat_, *logOffSeat_, messages_, *seats_, *lock_, *link_, *thumbnails_, *sharing_, *messaging_,
                         *screenshots_, *outcomes_, *view_},
      [this] { return settingsLogic_->picturePreset(); }, QString());
  // WholeClass gets nearly every capability plus a list of the console's dialogs; the console key
  // dialog and the exit-wait window are not in that list.
  wholeClass_ = std::make_unique<WholeClass>(WholeClass::Parts{
      *seats_, *lock_, *link_, *thumbnails_, *sharing_, *walk_, *internet_, *screenshots_, *messaging_, *shutdownAll_,
      *restartAll_, *logOffAll_, *exitWait_, *outcomes_, w,
      {about_.get(), seatName_.get(), settings_.get(), shutdownSeat_.get(), shutdownAll_.get(), restartSeat_.get(),
       logOffSeat_.get(), restartAll_.get(), logOffAll_.get(), message_.get(), security_.get(), screenshot_.get()}});
  editing_ = std::make_unique<RoomPlanEditing>(RoomPlanEditing::Parts{
      w, *seatName_, messages_, *seats_, *lock_, *thumbnails_, *walk_, *password_, *view_, *link_, *sharing_,
      *outcomes_, paths_.home / kConfigurationFileName, [this] { return settingsLogic_->backgroundSet(); }, texts_});
  powerOn_ = std::make_unique<PowerOn>(*seats_, *outcomes_, services.wakeSender, paths_.home / kConfigurationFileName);
  // A power-on write failure shows the write-failure text with the file path as the first argument
  // and the spoken reason as the second.
  powerOn_->setWriteFailed([this](const WriteFailure& failed) {
    messages_.notify(main_.get(), QStringLiteral("Saalwacht"),
                     QString(q(texts_.text("Config_WriteFailedMessage")))
                         .arg(q(failed.file.string()), say(texts_, failed.reason)),
                     MessageDisplay::Kind::Warning);
  });
}

// The way to `host`'s channel: by the test's name service where one is set
// (nothing: no such PC), else by the system's when the forwarder connects.
std::optional<ScreenRoute> Console::screenRoute(const QString& host, quint16 vncPort, protocol::StreamPurpose purpose) {
  // The address starts empty, so the forwarder resolves the host by itself when it connects. The
  // channel port is the command client's port.
  ScreenRoute route{host, std::nullopt, client_.port(), vncPort, purpose};
  // A set name service takes over resolution. An empty answer means the PC does not exist, and no
  // route is returned.
  if (const auto& names = client_.nameService()) {
    route.address = names(host);
    if (!route.address) return std::nullopt;
  }
  return route;
}

// The forwarder to `host`'s screen: through its channel, or straight for an
// open PC (console/screen_forwarder.h); null when there is no way to it.
ScreenForwarder* Console::screenForwarder(const QString& host, int vncPort, protocol::StreamPurpose purpose) {
  // Without a loaded or generated console key there is no forwarder, so every screen connection
  // fails until start() has run loadOrMake.
  const crypto::PrivateKey* own = key_->privateKey();
  if (!own) return nullptr;
  const auto route = screenRoute(host, static_cast<quint16>(vncPort), purpose);
  if (!route) return nullptr;
  // The console is the forwarder's Qt parent, so a forwarder that is never deleted explicitly goes
  // when the console goes.
  auto* forwarder = new ScreenForwarder(*route, *own, knownPcs_.get(), this);
  // A key pinned during a screen connection updates the seat view and the title, just like a key
  // pinned by the command client.
  connect(forwarder, &ScreenForwarder::pcKeyPinned, this, [this] {
    view_->refresh();
    updateTitle();
  });
  return forwarder;
}

// A door on this PC's loopback to `host`'s screen, for a viewer program.
std::optional<int> Console::forwardScreen(const QString& host, int vncPort, protocol::StreamPurpose purpose) {
  auto* forwarder = screenForwarder(host, vncPort, purpose);
  if (!forwarder) return std::nullopt;
  // On success the forwarder stays alive for the viewer's connection. If it cannot listen, it is
  // deleted at once and no port is returned.
  const auto port = forwarder->listen();
  if (!port) delete forwarder;
  return port;
}

// A connection of this process to `host`'s screen, for its thumbnail.
std::optional<AttachedSocket> Console::attachScreen(const QString& host, int vncPort) {
  auto* forwarder = screenForwarder(host, vncPort, protocol::StreamPurpose::VncThumbnail);
  if (!forwarder) return std::nullopt;
  // Same ownership rule as forwardScreen: the forwarder survives only if attach gave a socket.
  const auto socket = forwarder->attach();
  if (!socket) delete forwarder;
  return socket;
}

namespace {
// Translates how a forwarder ended into the command failures that Outcomes already knows how to
// show. Served, and any value not listed, maps to Dropped.
CommandFailure failureOf(ScreenForwarder::End end) {
  switch (end) {
    case ScreenForwarder::End::Refused: return CommandFailure::NotTrusted;
    case ScreenForwarder::End::KeyChanged: return CommandFailure::KeyChanged;
    case ScreenForwarder::End::NotSecured: return CommandFailure::NotSecured;
    case ScreenForwarder::End::Unreachable: return CommandFailure::ConnectionRefused;
    case ScreenForwarder::End::NoClient: return CommandFailure::TimedOut;
    case ScreenForwarder::End::Declined: return CommandFailure::NoReceiver;
    case ScreenForwarder::End::Served: break;
  }
  return CommandFailure::Dropped;
}
}  // namespace

// The teacher's screen to a PC whose key is pinned: its service starts the
// viewer, which reaches the teacher's server through the channel; no PC
// listens for it. Others get the hand-over program.
QObject* Console::handOverThroughChannel(const QString& name, const ScreenSharing::ServerAccess& server,
                                         std::function<void(std::optional<CommandFailure>)> done) {
  // Returns null when there is no console key or the PC has no pinned key, so the caller falls
  // back to its own way.
  const crypto::PrivateKey* own = key_->privateKey();
  if (!own || !knownPcs_->find(name.toStdString())) return nullptr;
  // Port 0 because no VNC port on the PC is involved. An encoded teacher server asks for a stream,
  // otherwise for the screen.
  const auto route =
      screenRoute(name, 0, server.encoded ? protocol::StreamPurpose::TeacherStream : protocol::StreamPurpose::TeacherScreen);
  if (!route) return nullptr;
  auto* forwarder = new ScreenForwarder(*route, *own, knownPcs_.get(), this);
  // done is copied into both connections. Reaching the server reports no failure; an end reports
  // the mapped failure.
  connect(forwarder, &ScreenForwarder::through, this, [done] { done(std::nullopt); });
  connect(forwarder, &ScreenForwarder::ended, this, [done](ScreenForwarder::End end) { done(failureOf(end)); });
  // The forwarder is given the teacher server's port and password to pass on to the PC.
  forwarder->dial(server.port, server.password);
  // The forwarder is returned so ScreenSharing can follow or drop this hand-over. Its parent is
  // still the console.
  return forwarder;
}

// An admin's list of the PCs' keys (as kursdienst /CHECK shows them) instead
// of learning each at first contact.
void Console::importKnownPcs() {
  // A cancelled file dialog gives an empty path and changes nothing.
  const QString file = messages_.askOpenFileName(main_.get(), q(texts_.text("KnownPcs_ImportFilter")));
  if (file.isEmpty()) return;
  // Both an unreadable file and a rejected list end in the same warning. Only the reason differs:
  // the import's own error text, or the unreadable-file text with the path.
  const auto list = platform::readFile(file.toStdString());
  std::string error;
  const auto counts = list ? knownPcs_->import(*list, error) : std::nullopt;
  if (!counts) {
    const QString why = list ? QString::fromStdString(error) : QString(q(texts_.text("File_Unreadable"))).arg(file);
    messages_.show(main_.get(), QStringLiteral("Saalwacht"), QString(q(texts_.text("KnownPcs_ImportFailedMessage"))).arg(file, why),
                   MessageDisplay::Kind::Warning);
    return;
  }
  // The message takes the path, then the counts of added and replaced PCs. For example 3 new and 1
  // replaced gives arguments file, 3, 1.
  messages_.show(main_.get(), QStringLiteral("Saalwacht"),
                 QString(q(texts_.text("KnownPcs_ImportedMessage"))).arg(file).arg(counts->added).arg(counts->replaced),
                 MessageDisplay::Kind::Plain);
  // Newly known keys change the seat badges and may remove the not-secured mark from the title.
  view_->refresh();
  updateTitle();
}

// The title says when no PC of the room has proven a key: nothing then
// stops a student from playing the teacher's console or a classmate's PC.
void Console::updateTitle() {
  QString title = q(config_.windowTitle);
  // The mark depends only on whether the known-PC list is empty: one pinned or imported PC
  // anywhere removes it.
  if (knownPcs_->empty()) title += QStringLiteral(" – ") + q(texts_.text("Room_NotSecured"));
  main_->setWindowTitle(title);
}

// Runs once, from the constructor, after every capability exists.
void Console::wire() {
  auto& w = *main_;
  connect(&client_, &CommandClient::pcKeyPinned, this, [this] {
    view_->refresh();
    updateTitle();
  });
  // Key-pinning problems reported by the client are shown as a warning message.
  connect(&client_, &CommandClient::pinProblem, this, [this](const QString& text) {
    messages_.notify(main_.get(), QStringLiteral("Saalwacht"), text, MessageDisplay::Kind::Warning);
  });
  // Helpers: clicked connects a button, triggered connects a main-window action looked up by its
  // name, and dialogButton finds a dialog's button by object name.
  auto clicked = [](QAbstractButton* button, auto* receiver, auto slot) {
    connect(button, &QAbstractButton::clicked, receiver, slot);
  };
  auto triggered = [&w](const char* item, auto* receiver, auto slot) {
    connect(w.action(item), &QAction::triggered, receiver, slot);
  };
  auto dialogButton = [](QWidget& dialog, const char* name) {
    return dialog.findChild<QAbstractButton*>(QString::fromLatin1(name));
  };

  // Main menu and closing.
  connect(&w, &MainWindow::closeRequested, this, [this] { requestClose(); });
  triggered("Beenden1", this, [this] { requestClose(); });
  triggered("Hilfe2", this, &Console::openHelp);
  triggered("Info1", this, &Console::showAbout);
  triggered("Alleneustarten1", wholeClass_.get(), &WholeClass::askRestartAll);
  triggered("Alleabmelden1", wholeClass_.get(), &WholeClass::askLogOffAll);
  triggered("Einstellungen1", this, [this] {
    settings_->show();
    settings_->raise();
  });
  triggered("Sicherheit1", password_.get(), &RemotePassword::openDialog);
  triggered("Konsolenschluessel1", key_.get(), &ConsoleKey::openDialog);
  triggered("BekanntePCsimportieren1", this, &Console::importKnownPcs);
  // Counts named seats and those whose PC has a pinned key, and shows them with the console's
  // fingerprint. For example 12 named and 9 known gives arguments fingerprint, 9, 12.
  triggered("Raumsichern1", this, [this] {
    int seats = 0, secured = 0;
    for (int seat = 1; seat <= kSeatCount; ++seat) {
      const QString name = seats_->name(seat);
      if (name.isEmpty()) continue;
      ++seats;
      if (knownPcs_->find(name.toStdString())) ++secured;
    }
    messages_.show(main_.get(), QStringLiteral("Saalwacht"),
                   QString(q(texts_.text("Room_SecureHowMessage"))).arg(key_->fingerprint()).arg(secured).arg(seats),
                   MessageDisplay::Kind::Plain);
  });
  triggered("Miniaturbildereinblenden1", thumbnails_.get(), &Thumbnails::showAll);
  triggered("Miniaturbilderausblenden1", thumbnails_.get(), &Thumbnails::hideAll);
  // A link in the about box is opened by the program starter, with the about box as the parent of
  // any error message.
  connect(about_.get(), &AboutBox::webLinkClicked, this,
          [this](const QString& address) { starter_->start(address, QStringLiteral("0"), about_.get()); });
  connect(about_.get(), &QDialog::finished, main_.get(), [this] { main_->repaint(); });
  // A newly saved remote password reaches screen sharing at once.
  connect(password_.get(), &RemotePassword::changed, sharing_.get(), &ScreenSharing::setPassword);
  connect(sharing_.get(), &ScreenSharing::loopProgress, view_.get(), &RoomView::showProgress);
  connect(sharing_.get(), &ScreenSharing::loopEnded, view_.get(), &RoomView::progressEnded);

  // Seats: a click acts or drags; the context menu is the seat menu or, while
  // the plan is edited, the edit menu.
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    // seat is captured by value, so each button reports its own number.
    connect(w.seatButton(seat), &QAbstractButton::clicked, this, [this, seat] { actions_->clicked(seat); });
    connect(w.seatButton(seat), &QWidget::customContextMenuRequested, this, [this, seat](const QPoint& at) {
      // The click position is relative to the button; the popup needs screen coordinates.
      const QPoint where = main_->seatButton(seat)->mapToGlobal(at);
      if (editing_->editing()) {
        editing_->menuOpening(seat);
        main_->editMenu()->popup(where);
      } else if (actions_->menuOpening(seat)) {
        popupSeat_ = seat;
        main_->seatMenu()->popup(where);
      }
    });
  }
  // A seat whose PC does not answer takes no clicks; its panel offers to switch the PC on.
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    connect(w.seatPanel(seat), &QWidget::customContextMenuRequested, this, [this, seat](const QPoint& at) {
      // The offline menu is offered only outside editing and closing, and only for a named seat
      // whose PC is not reachable.
      if (editing_->editing() || closing() || seats_->reachable(seat) || seats_->name(seat).isEmpty()) return;
      offlineSeat_ = seat;
      main_->offlineSeatMenu()->popup(main_->seatPanel(seat)->mapToGlobal(at));
    });
  }
  triggered("Rechnereinschalten", this, [this] {
    // Zero means no seat was chosen yet; seats are numbered from 1.
    if (offlineSeat_) powerOn_->seatOn(offlineSeat_);
  });
  // Each seat-menu item carries its index, which is its position in kSeatActionItems.
  for (int action = 0; action < static_cast<int>(kSeatActionCount); ++action) {
    triggered(kSeatActionItems[action], this, [this, action] {
      if (popupSeat_) actions_->menuAction(popupSeat_, action);
    });
  }

  // Whole class.
  clicked(w.barButton("alle_zuruecksetzen_button"), wholeClass_.get(), &WholeClass::resetAll);
  clicked(w.barButton("alle_dunkelschalten_button"), wholeClass_.get(), &WholeClass::blankAll);
  clicked(w.barButton("lehrer_an_alle_button"), wholeClass_.get(), &WholeClass::teacherToAll);
  clicked(w.barButton("nachricht_an_alle_button"), wholeClass_.get(), &WholeClass::messageToAll);
  clicked(w.barButton("alle_herunterfahren_button"), wholeClass_.get(), &WholeClass::askShutdownAll);
  // The bar button and the menu item both switch on all PCs.
  clicked(w.barButton("alle_einschalten_button"), powerOn_.get(), &PowerOn::allOn);
  triggered("Alleeinschalten1", powerOn_.get(), &PowerOn::allOn);
  // Power-on learns from the walk's answers and from the hardware addresses that PCs report over
  // the command client.
  connect(walk_.get(), &SeatWalk::answered, powerOn_.get(), &PowerOn::answered);
  connect(&client_, &CommandClient::hardwareAddressReported, powerOn_.get(), &PowerOn::reported);
  // A PC whose blank the student keeps lifting is marked; the mark goes
  // once the blank holds again (or the seat is no longer dark).
  connect(&client_, &CommandClient::blankStateReported, this, [this](const QString& pc, std::optional<unsigned> beaten) {
    // Every seat whose name matches is updated. A Beaten mark is only set while the seat is dark,
    // and only a Beaten outcome is cleared, so other outcomes survive. For example beaten = 3
    // fills the text's argument with 3.
    for (int seat = 1; seat <= kSeatCount; ++seat) {
      Seat& s = seats_->at(seat);
      if (s.name() != pc) continue;
      if (beaten && s.state() == SeatState::Dark) {
        s.setOutcome(Outcome::Beaten, blankBeatenText_.arg(*beaten));
      } else if (!beaten && s.outcome() == Outcome::Beaten) {
        s.setOutcome(Outcome::None);
      }
    }
  });
  clicked(w.barButton("Internetfreigebenbutton"), internet_.get(), &InternetAccess::release);
  clicked(w.barButton("Internetsperrenbutton"), internet_.get(), &InternetAccess::lock);

  // Dialogs.
  clicked(dialogButton(*message_, "Button1"), messaging_.get(), &Messaging::send);
  clicked(dialogButton(*shutdownSeat_, "Button1"), actions_.get(), &SeatActions::confirmShutdown);
  clicked(dialogButton(*shutdownAll_, "Button1"), wholeClass_.get(), &WholeClass::confirmShutdownAll);
  clicked(dialogButton(*restartSeat_, "Button1"), actions_.get(), &SeatActions::confirmRestart);
  clicked(dialogButton(*logOffSeat_, "Button1"), actions_.get(), &SeatActions::confirmLogOff);
  clicked(dialogButton(*restartAll_, "Button1"), wholeClass_.get(), &WholeClass::confirmRestartAll);
  clicked(dialogButton(*logOffAll_, "Button1"), wholeClass_.get(), &WholeClass::confirmLogOffAll);
  clicked(dialogButton(*screenshot_, "Cancel_Button"), screenshots_.get(), &Screenshots::cancel);
  clicked(dialogButton(*screenshot_, "Save_Button"), screenshots_.get(), &Screenshots::save);
  clicked(dialogButton(*screenshot_, "Druck_Button"), screenshots_.get(), &Screenshots::print);
  // Closing the screenshot window without a button also lets Screenshots end its pending work.
  connect(screenshot_.get(), &QDialog::rejected, screenshots_.get(), &Screenshots::windowClosed);

  // Room plan editing.
  triggered("Raumplan_bearbeiten", editing_.get(), &RoomPlanEditing::begin);
  clicked(w.barButton("Neuer_Rechner"), editing_.get(), &RoomPlanEditing::addSeat);
  clicked(w.barButton("Raumplanspeichern"), editing_.get(), &RoomPlanEditing::save);
  clicked(w.barButton("Raumplanabbrechen_Button"), editing_.get(), &RoomPlanEditing::cancel);
  // The seat is read when the item fires: the one editing stored when its menu opened.
  triggered("Rechnerdeaktivieren1", this, [this] { editing_->deleteSeat(editing_->menuSeat()); });
  triggered("Rechneraktivieren1", editing_.get(), &RoomPlanEditing::enterName);
  triggered("Rechnernamenaendern1", editing_.get(), &RoomPlanEditing::changeName);
  // The entered name is used only when the name dialog is accepted.
  connect(seatName_.get(), &QDialog::accepted, editing_.get(), &RoomPlanEditing::nameChosen);
}

// Searches the console's 15 windows by object name; the first match wins, and an unknown name
// gives null.
QWidget* Console::windowNamed(std::string_view name) const {
  for (QWidget* window : std::initializer_list<QWidget*>{main_.get(), about_.get(), exitWait_.get(), seatName_.get(),
                                                         settings_.get(), shutdownSeat_.get(), shutdownAll_.get(),
                                                         restartSeat_.get(), logOffSeat_.get(), restartAll_.get(),
                                                         logOffAll_.get(), message_.get(), security_.get(), screenshot_.get(),
                                                         consoleKey_.get()}) {
    if (window->objectName() == q(name)) return window;
  }
  return nullptr;
}

// For each interface text key, skips message holders and unknown windows. A key with no control
// names the window's title. Otherwise the text goes to the child found by that name, set by type:
// menu title, action text, label text, or button text or tooltip. A missing child or another
// widget type is ignored.
void Console::applyTexts() {
  for (const auto& key : interfaceTextKeys()) {
    if (isMessageHolder(key.window, key.control)) continue;
    QWidget* window = windowNamed(key.window);
    if (!window) continue;
    const QString text = q(texts_.text(key.key));
    if (key.control.empty()) {
      window->setWindowTitle(text);
      continue;
    }
    QObject* target = window->findChild<QObject*>(q(key.control));
    // QMenu is tested first so a menu gets its title rather than falling through to other cases.
    if (auto* menu = qobject_cast<QMenu*>(target)) {
      menu->setTitle(text);
    } else if (auto* action = qobject_cast<QAction*>(target)) {
      action->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(target)) {
      label->setText(text);
      // Widgets marked with an autoSize property shrink or grow to fit the new text.
      if (label->property("autoSize").toBool()) label->adjustSize();
    } else if (auto* button = qobject_cast<QAbstractButton*>(target)) {
      // The hint property is only honoured for buttons; a label always gets the text itself.
      if (key.property == TextProperty::Hint) {
        button->setToolTip(text);
      } else {
        button->setText(text);
        if (button->property("autoSize").toBool()) button->adjustSize();
      }
    }
  }
  // The action list and its preset selection come from the texts, so the choice shows in the
  // current language.
  QStringList actions;
  for (const auto& entry : texts_.actionList()) actions.push_back(q(entry));
  main_->setActions(actions, static_cast<int>(texts_.selectedAction()));

  // The fifth text stays empty.
  security_->setTexts({q(texts_.text("Formular_Security_WrongPasswordMessage")),
                       q(texts_.text("Formular_Security_WrongPasswordlengthMessage")),
                       q(texts_.text("Formular_Security_PasswordSavedMessage")),
                       q(texts_.text("Formular_Security_RepeatPasswordMessage")), QString()});
  settingsLogic_->setTexts({q(texts_.text("Options_ChooseClassroomBackgroundpictureLabel2")),
                            q(texts_.text("Options_ResolutionChangedMessage")),
                            q(texts_.text("Options_PictureFilter")), q(texts_.text("Config_WriteFailedMessage"))});
  messaging_->setTexts({q(texts_.text("Formular_SendMessage_Text4")), q(texts_.text("Formular_SendMessage_Text3"))});
  actions_->setRefusal(q(texts_.text("First_ALLReset_Message")));
  key_->setTexts({q(texts_.text("ConsoleKey_ExportedMessage")), q(texts_.text("ConsoleKey_UnusableMessage")),
                  q(texts_.text("ConsoleKey_CannotSaveMessage")), q(texts_.text("ConsoleKey_ExportFilter")),
                  q(texts_.text("ConsoleKey_ExportFailedMessage")), q(texts_.text("ConsoleKey_Unreadable")),
                  q(texts_.text("ConsoleKey_OpenToOthers")), q(texts_.text("ConsoleKey_NoKey")),
                  q(texts_.text("ConsoleKey_Damaged")), q(texts_.text("ConsoleKey_Mismatched"))});
  // Two setTexts overloads: one for the missing-picture and failure messages, one for the window
  // title, save filter and save or print failures.
  screenshots_->setTexts(q(texts_.text("Screenshot_NoPictureMessage")), q(texts_.text("Screenshot_FailedMessage")));
  screenshots_->setTexts(Screenshots::Texts{q(texts_.text("Screenshot_Title")), q(texts_.text("Screenshot_SaveFilter")),
                                            q(texts_.text("Screenshot_SaveFailedMessage")),
                                            q(texts_.text("Screenshot_PrintFailedMessage"))});
  starter_->setTexts({q(texts_.text("Launcher_Title")), q(texts_.text("Launcher_FileNotFound")),
                      q(texts_.text("Launcher_PathNotFound")), q(texts_.text("Launcher_AccessDenied")),
                      q(texts_.text("Launcher_BadFormat")), q(texts_.text("Launcher_NoAssociation")),
                      q(texts_.text("Launcher_Failed")), q(texts_.text("Launcher_Program")),
                      q(texts_.text("Launcher_ProgramSetting"))});
  editing_->setLineBreakText(q(texts_.text("Classroom_LineBreakMessage")));
  editing_->setWriteFailedText(q(texts_.text("Config_WriteFailedMessage")));
  about_->setVersionFormat(q(texts_.text("Formular_Info_Version")));
  outcomes_->setTexts({q(texts_.text("Outcome_Message")), q(texts_.text("Outcome_ConnectionRefused")),
                       q(texts_.text("Outcome_UnknownHost")), q(texts_.text("Outcome_TimedOut")),
                       q(texts_.text("Outcome_Dropped")), q(texts_.text("Outcome_NotTrusted")),
                       q(texts_.text("Outcome_NoPicture")), q(texts_.text("Outcome_HandOverFailed")),
                       q(texts_.text("Outcome_HandOverHangs")), q(texts_.text("ConsoleKey_RefusedMessage")),
                       q(texts_.text("Outcome_Offline")), q(texts_.text("Outcome_Closing")),
                       q(texts_.text("Outcome_Wanted")), q(texts_.text("Outcome_KeyChanged")),
                       q(texts_.text("Outcome_NotSecured")), q(texts_.text("Outcome_NotSupported")),
                       q(texts_.text("Outcome_NoReceiver"))});
  view_->setTexts({q(texts_.text("Outcome_Wanted")), q(texts_.text("Seat_PcKey")), q(texts_.text("Progress_Text")),
                   q(texts_.text("Seat_Starting"))});
  // Kept for the blank-state handler in wire(); until this runs it is empty.
  blankBeatenText_ = q(texts_.text("Seat_BlankBeaten"));
  powerOn_->setTexts({q(texts_.text("Menu_AllOn")), q(texts_.text("Seat_PowerOn")),
                      q(texts_.text("Outcome_NoHardwareAddress")), q(texts_.text("Outcome_NotStarted"))});
  editing_->setWaitText(q(texts_.text("Classroom_EditWaitsMessage")));
  sharing_->setTexts({q(texts_.text("VncServer_FailedMessage")), q(texts_.text("VncServer_EndedText")),
                      q(texts_.text("VncServer_MissingText")), q(texts_.text("VncViewer_FailedMessage")),
                      q(texts_.text("VncViewer_NoWayText")), q(texts_.text("Outcome_TransferLost"))});
  // The message dialog's target lies right after the (translated) "Nachricht an ".
  message_->setTarget(message_->target());
}

// Returns the text of whatever stopped the start, or nothing when all steps succeeded. A failing
// step ends the start, and the later steps are not run.
std::optional<QString> Console::start() {
  const auto configPath = paths_.home / kConfigurationFileName;
  // The configuration file serves both as the source of the texts and as the source of the
  // settings.
  auto loaded = ProfileFile::load(configPath);
  // A file that cannot be read has no texts: the German defaults say so.
  if (auto* error = std::get_if<ProfileLoadError>(&loaded)) return say(texts_, error->message);
  const ProfileFile& profile = std::get<ProfileFile>(loaded);
  // The texts first, so whatever stops the start is said in them.
  texts_ = loadInterfaceTexts(profile);

  auto result = loadConfiguration(profile);
  // A conversion error is already said in the just-loaded language.
  if (auto* error = std::get_if<ConversionError>(&result)) return say(texts_, error->message());
  config_ = std::get<Configuration>(std::move(result));
  // Texts are applied before the room is laid out and the settings applied, so those steps work
  // with translated widgets.
  applyTexts();
  editing_->layOut(config_.room);
  internet_->configure(config_.internet);
  settingsLogic_->apply(config_.settings);
  // The wait is in whole seconds from the settings.
  powerOn_->setWait(std::chrono::seconds(config_.settings.powerOnWaitSeconds));
  powerOn_->setRoute(config_.settings.powerOnTargets, config_.settings.powerOnPort);
  // Password and key must load before the client and screen sharing are configured, because both
  // are passed on just below.
  if (auto error = password_->read()) return error;
  if (auto error = key_->loadOrMake()) return error;
  // From here on commands are signed, and the channel can check PCs against the known list.
  client_.setSigner(key_->signer());
  client_.setChannel(key_->privateKey(), knownPcs_.get());
  sharing_->configure(config_.commands, password_->password());

  // Thumbnails are created before their visibility is set from the settings.
  thumbnails_->create();
  updateTitle();
  thumbnails_->setShown(config_.settings.thumbnails);
  // Internet access state is only queried when its buttons are shown.
  if (config_.settings.internetButton) internet_->check();
  // The seat walk starts only after everything it touches is configured.
  walk_->start();

  password_->askAtStart();
  return std::nullopt;
}

void Console::showMainWindow() {
  // The full-screen setting maps to a maximized window; any other setting shows it normally.
  if (config_.settings.windowSize == WindowSizeSetting::Fullscreen) {
    main_->showMaximized();
  } else {
    main_->showNormal();
  }
  // Said once, so the teacher knows why every PC looks switched off.
  if (!echoPermitted_) {
    // A zero-delay timer shows the warning once the event loop runs, after the window is up. The
    // two commands are passed as the message's arguments.
    QTimer::singleShot(0, this, [this] {
      const QString text =
          say(texts_, TextMessage::of("Echo_MissingPermission",
                                      {std::string("sysctl -w net.ipv4.ping_group_range=\"0 2147483647\""),
                                       "setcap cap_net_raw+ep " + paths_.executable.string()}));
      messages_.notify(main_.get(), QStringLiteral("Saalwacht"), text, MessageDisplay::Kind::Warning);
    });
  }
}

// bySystem is handed on to WholeClass. The completion marks the console closed, closes the main
// window for good and leaves the event loop.
void Console::requestClose(bool bySystem) {
  wholeClass_->close(
      [this] {
        closed_ = true;
        main_->closeForGood();
        QCoreApplication::quit();
      },
      bySystem);
}

// Closing state is kept by the action lock, which the capabilities also consult.
bool Console::closing() const { return lock_->closing(); }

// These members only forward to the capability that does the work, so callers need not reach into
// the capabilities.
void Console::seatClicked(int seat) { actions_->clicked(seat); }
void Console::seatMenuAction(int seat, int action) { actions_->menuAction(seat, action); }
void Console::resetAll() { wholeClass_->resetAll(); }
void Console::blankAll() { wholeClass_->blankAll(); }
void Console::teacherToAll() { wholeClass_->teacherToAll(); }
void Console::messageToAll() { wholeClass_->messageToAll(); }
void Console::shutdownAllAsked() { wholeClass_->askShutdownAll(); }
void Console::powerOnAll() { powerOn_->allOn(); }
void Console::powerOnSeat(int seat) { powerOn_->seatOn(seat); }
void Console::beginEditing() { editing_->begin(); }
void Console::addSeat() { editing_->addSeat(); }
void Console::savePlan() { editing_->save(); }
void Console::cancelEditing() { editing_->cancel(); }
void Console::deleteSeat(int seat) { editing_->deleteSeat(seat); }
bool Console::editing() const { return editing_->editing(); }
bool Console::loopRunning() const { return sharing_->loopRunning(); }
void Console::checkInternetButtons() { internet_->check(); }

void Console::openHelp() {
  // The folder is the menu item's caption, so a translation names its own.
  const QString caption = main_->action("Hilfe2")->text();
  // For example a caption "Help" opens programFolder/Help/index.htm through the program starter.
  starter_->start(q((paths_.programFolder / caption.toStdString() / "index.htm").string()), QStringLiteral("0"));
}

void Console::showAbout() {
  // The version is read from the executable each time the box opens.
  about_->setVersionText(q(platform::fileVersionText(paths_.executable)));
  about_->show();
  about_->raise();
  about_->activateWindow();
}

// Read-only views into the capabilities' state; each one forwards to the capability that keeps it.
bool Console::thumbnailsShown() const { return thumbnails_->shown(); }
bool Console::actionLocked() const { return lock_->engaged(); }
bool Console::serverMarked() const { return sharing_->serverMarked(); }
const QByteArray& Console::screenshotBytes() const { return screenshots_->bytes(); }
const QString& Console::viewParameters() const { return sharing_->viewParameters(); }
const QString& Console::controlParameters() const { return sharing_->controlParameters(); }
const QString& Console::remotePassword() const { return password_->password(); }
int Console::seatCursor() const { return walk_->cursor(); }
bool Console::monitoring() const { return walk_->monitoring(); }
const QString& Console::currentComputerName() const { return walk_->currentName(); }
SeatNames Console::seatNames() const { return seats_->names(); }
ThumbnailViewer* Console::viewer(int seat) const { return thumbnails_->viewer(seat); }
ReachabilityMonitor& Console::monitor() { return walk_->monitor(); }

}  // namespace saalwacht::console
