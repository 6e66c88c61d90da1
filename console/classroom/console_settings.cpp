/*
 * Joins the settings dialog to the main window. apply() puts stored Settings into the dialog's
 * controls and the window's visible parts. The connections made in wire() react at once to some
 * choices. ok() reads every control back into a copy of the current settings, writes it to the
 * configuration, and only on success updates the window and hides the dialog. An event filter
 * refreshes the room name and the zoom flag each time the dialog is shown.
 */
#include "console/classroom/console_settings.h"

#include <QEvent>
#include <QFileInfo>

#include "console/classroom/action_lock.h"
#include "console/classroom/internet_access.h"
#include "console/classroom/thumbnails.h"
#include "console/message_display.h"
#include "console/wording.h"
#include "console/windows/dialogs.h"
#include "console/windows/jpeg_image.h"
#include "console/windows/main_window.h"

namespace saalwacht::console {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Radio names for picture presets 1 to 3, indexed by the preset minus one.
constexpr const char* kPresets[] = {"Bildgroesse_klein_Button", "Bildgroesse_mittel_Button",
                                    "Bildgroesse_gross_Button"};

}  // namespace

ConsoleSettings::ConsoleSettings(Parts parts, QObject* parent) : QObject(parent), p_(std::move(parts)) { wire(); }

void ConsoleSettings::setTexts(const Texts& texts) {
  texts_ = texts;
  // Made from the picture's design size at start-up.
  makeSuggestion(965, 590);
}

void ConsoleSettings::makeSuggestion(int width, int height) { p_.dialog.makeSizeSuggestion(texts_.suggestion, width, height); }

void ConsoleSettings::apply(const Settings& s) {
  current_ = s;
  auto& d = p_.dialog;
  auto& w = p_.window;
  // Only Normal and Fullscreen have a radio; with Neither, whichever radio was checked before
  // stays checked.
  if (s.windowSize == WindowSizeSetting::Normal) d.radio("Fenstergroesse_normal")->setChecked(true);
  if (s.windowSize == WindowSizeSetting::Fullscreen) d.radio("Fenstergroesse_Vollbild")->setChecked(true);
  // picturePreset must lie in 1 to 3 here, since it indexes kPresets directly.
  d.radio(kPresets[s.picturePreset - 1])->setChecked(true);
  d.zoomControl()->setValue(s.thumbnailZoom);
  w.roomPlan()->setTitle(q(s.roomName));

  // Field and background are cleared first, so a picture that fails the checks below leaves both
  // empty rather than keeping an earlier one.
  d.pictureField()->clear();
  w.background()->setPicture({});
  if (!s.backgroundPicture.empty()) {
    const QString path = q(s.backgroundPicture);
    TextMessage error;
    // A picture that is gone is dropped silently; one that cannot be decoded
    // is dropped too, so a damaged file never blocks the start.
    if (QFileInfo::exists(path)) {
      const QImage picture = loadJpegFile(path, error);
      if (!picture.isNull()) {
        d.pictureField()->setText(path);
        w.background()->setPicture(picture);
      }
    }
  }

  // The menu setting decides whether the Ansicht1 submenu shows at all. Within it only the action
  // that changes the current state is visible: "einblenden" while thumbnails are hidden,
  // "ausblenden" while they are shown.
  d.radio(s.thumbnails ? "Miniaturbilder_anzeigen" : "Miniaturbilder_ausblenden")->setChecked(true);
  d.radio(s.thumbnailMenu ? "Miniaturbilder_einausblenden_Button_anzeigen"
                          : "Miniaturbilder_einausblenden_Button_ausblenden")
      ->setChecked(true);
  w.submenu("Ansicht1")->menuAction()->setVisible(s.thumbnailMenu);
  w.action("Miniaturbildereinblenden1")->setVisible(!s.thumbnails);
  w.action("Miniaturbilderausblenden1")->setVisible(s.thumbnails);

  d.radio(s.internetButton ? "Internetfreigabebutton_anzeigen" : "Internetfreigabebutton_ausblenden")
      ->setChecked(true);
  // The internet part gets the choice itself; the power-on bar button is shown or hidden here
  // directly.
  p_.internet.showAtStart(s.internetButton);
  d.radio(s.powerOnButton ? "Einschaltenbutton_anzeigen" : "Einschaltenbutton_ausblenden")->setChecked(true);
  w.barButton("alle_einschalten_button")->setVisible(s.powerOnButton);
}

int ConsoleSettings::picturePreset() const {
  // The first checked preset radio wins; with none checked, 2 is returned.
  for (int preset = 1; preset <= 3; ++preset) {
    if (p_.dialog.radio(kPresets[preset - 1])->isChecked()) return preset;
  }
  return 2;
}

int ConsoleSettings::zoom() const { return p_.dialog.zoomControl()->value(); }

// A background counts as set when the dialog's path field holds text, whatever picture the window
// shows.
bool ConsoleSettings::backgroundSet() const { return !p_.dialog.pictureField()->text().isEmpty(); }

void ConsoleSettings::chooseWindowSize(bool fullscreen) {
  if (fullscreen) {
    p_.window.showMaximized();
  } else {
    p_.window.showNormal();
  }
  // From here on every layoutApplied from the window renews the suggestion; before any choice, the
  // start-up size stays.
  suggestionFollows_ = true;
  makeSuggestion(p_.window.background()->width(), p_.window.background()->height());
}

void ConsoleSettings::wire() {
  auto& d = p_.dialog;
  auto& w = p_.window;
  connect(d.radio("Fenstergroesse_Vollbild"), &QRadioButton::clicked, this, [this] { chooseWindowSize(true); });
  connect(d.radio("Fenstergroesse_normal"), &QRadioButton::clicked, this, [this] { chooseWindowSize(false); });
  connect(&w, &MainWindow::layoutApplied, this, [this] {
    if (suggestionFollows_) makeSuggestion(p_.window.background()->width(), p_.window.background()->height());
  });
  connect(d.findChild<QAbstractButton*>(QStringLiteral("Raumplanhintergrundbilddatei_Dialog_aufrufen_Button")),
          &QAbstractButton::clicked, this, [this] {
            const QString file =
                p_.messages.askOpenFileName(&p_.dialog, texts_.pictureFilter);
            // A file chosen while the close sequence runs is dropped unloaded.
            if (file.isEmpty() || p_.lock.closing()) return;
            TextMessage error;
            const QImage picture = loadJpegFile(file, error);
            if (picture.isNull()) {
              // The old picture stays; the teacher learns why.
              p_.messages.show(&p_.dialog, p_.dialog.windowTitle(), say(p_.wording, error),
                               MessageDisplay::Kind::Error);
              return;
            }
            p_.dialog.pictureField()->setText(file);
            p_.window.background()->setPicture(picture);
            // A set picture hides the grid; removing it shows the grid again only while the plan
            // is being edited.
            p_.window.grid()->hide();
          });
  connect(d.findChild<QAbstractButton*>(QStringLiteral("Hintergrundbild_loeschen_Button")), &QAbstractButton::clicked,
          this, [this] {
            p_.dialog.pictureField()->clear();
            p_.window.background()->setPicture({});
            if (p_.window.planEdited()) p_.window.grid()->show();
          });
  connect(d.radio("Miniaturbilder_einausblenden_Button_anzeigen"), &QRadioButton::clicked, this, [this] {
    // The shown button follows the dialog's thumbnail radio, which may not be saved yet, not the
    // window's current state.
    const bool shown = p_.dialog.radio("Miniaturbilder_anzeigen")->isChecked();
    p_.window.action("Miniaturbildereinblenden1")->setVisible(!shown);
    p_.window.action("Miniaturbilderausblenden1")->setVisible(shown);
  });
  connect(d.radio("Miniaturbilder_einausblenden_Button_ausblenden"), &QRadioButton::clicked, this, [this] {
    // Hiding the menu buttons hides both actions, whatever the thumbnail state.
    p_.window.action("Miniaturbildereinblenden1")->setVisible(false);
    p_.window.action("Miniaturbilderausblenden1")->setVisible(false);
  });
  // These take effect on the click, before OK: showing asks the internet part to check, and hiding
  // hides its buttons.
  connect(d.radio("Internetfreigabebutton_anzeigen"), &QRadioButton::clicked, this, [this] { p_.internet.check(); });
  connect(d.radio("Internetfreigabebutton_ausblenden"), &QRadioButton::clicked, this,
          [this] { p_.internet.hideButtons(); });
  // Any change marks the zoom touched, even one back to the old value, until the next show or OK.
  connect(d.zoomControl(), &QSpinBox::valueChanged, this, [this] { zoomTouched_ = true; });
  connect(d.findChild<QAbstractButton*>(QStringLiteral("Button1")), &QAbstractButton::clicked, this,
          &ConsoleSettings::ok);
  // The dialog's own events go through eventFilter() below.
  d.installEventFilter(this);
}

bool ConsoleSettings::eventFilter(QObject* watched, QEvent* event) {
  // Each showing takes the room name from the plan's title, so a name typed at an earlier opening
  // and not saved is overwritten, and zoom changes count from this showing only.
  if (watched == &p_.dialog && event->type() == QEvent::Show) {
    p_.dialog.roomNameField()->setText(p_.window.roomPlan()->title());
    zoomTouched_ = false;
  }
  // Returning false lets the dialog handle every event as usual.
  return false;
}

void ConsoleSettings::ok() {
  // During the close sequence OK does nothing and the dialog stays open.
  if (p_.lock.closing()) return;
  auto& d = p_.dialog;
  if (zoomTouched_) {
    // Cleared before the write, so a failed write followed by another OK gives no second note.
    zoomTouched_ = false;
    // Told without waiting: "OK" goes on with the world as it is now, and a
    // close that starts meanwhile does not find a step waiting in a box.
    if (d.radio("Miniaturbilder_anzeigen")->isChecked()) {
      p_.messages.notify(&d, d.windowTitle(), texts_.resolutionChanged, MessageDisplay::Kind::Plain);
    }
  }
  // Starting from current_ keeps any Settings field not set below.
  Settings next = current_;
  // The window size comes from the window's actual state, not from the dialog's radios; a
  // minimized window stores Neither.
  next.windowSize = p_.window.isMinimized()   ? WindowSizeSetting::Neither
                    : p_.window.isMaximized() ? WindowSizeSetting::Fullscreen
                                              : WindowSizeSetting::Normal;
  next.picturePreset = picturePreset();
  next.roomName = d.roomNameField()->text().toStdString();
  next.backgroundPicture = d.pictureField()->text().toStdString();
  next.thumbnailZoom = d.zoomControl()->value();
  next.thumbnails = d.radio("Miniaturbilder_anzeigen")->isChecked();
  next.thumbnailMenu = d.radio("Miniaturbilder_einausblenden_Button_anzeigen")->isChecked();
  next.internetButton = d.radio("Internetfreigabebutton_anzeigen")->isChecked();
  next.powerOnButton = d.radio("Einschaltenbutton_anzeigen")->isChecked();

  // storeSettings fills the profile inside updateConfiguration; a returned value names the failing
  // file and its reason.
  const auto failed =
      updateConfiguration(p_.configuration, [&](ProfileFile& profile) { storeSettings(profile, next); });
  if (failed) {
    // The dialog stays open with the teacher's choices for another try.
    p_.messages.show(&d, d.windowTitle(), QString(texts_.writeFailed).arg(q(failed->file.string()), say(p_.wording, failed->reason)),
                     MessageDisplay::Kind::Error);
    return;
  }
  // Only after a successful write are current_ and the window updated; the background picture and
  // internet choices were already applied when they were made.
  current_ = next;
  p_.window.roomPlan()->setTitle(q(next.roomName));
  p_.window.action("Miniaturbilderausblenden1")->setVisible(next.thumbnails);
  p_.window.action("Miniaturbildereinblenden1")->setVisible(!next.thumbnails);
  p_.thumbnails.setShown(next.thumbnails);
  p_.window.submenu("Ansicht1")->menuAction()->setVisible(next.thumbnailMenu);
  p_.window.barButton("alle_einschalten_button")->setVisible(next.powerOnButton);
  d.hide();
}

}  // namespace saalwacht::console
