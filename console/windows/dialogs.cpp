/*
 * Builds the console's secondary windows as fixed-layout Qt dialogs, with every control placed at
 * absolute pixel coordinates by small local helpers that also set palette, font and object name.
 * Several methods later find controls again with findChild and the object name given here, so a
 * renamed object name breaks those lookups. Results leave a dialog through accept, reject or hide
 * connections, through the signals webLinkClicked and exportRequested, or through accessors the
 * caller reads. SecurityDialog checks its own input and hands a new password to an injected store
 * callback before it takes it. ScreenshotWindow lays out again on each resize, and SettingsDialog
 * on each show.
 */
#include "console/windows/dialogs.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <algorithm>
#include <QPainter>
#include <QToolButton>

#include "console/message_display.h"
#include "console/windows/pictures.h"
#include "console/windows/widgets.h"

namespace saalwacht::console {
namespace {

// Autofill makes the widget paint its Window role, so the white set here actually shows. The
// palette is edited on a copy and then set back on the widget.
void whiteBackground(QWidget* w) {
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, Qt::white);
  w->setPalette(pal);
}

// QLabel draws its text in the WindowText role, so this sets the text colour of the labels it is
// used on.
void colour(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  w->setPalette(pal);
}

// A pixelSize of 0 or less keeps the current size. For example, bold(name, 18) gives bold text at
// 18 pixels.
void bold(QWidget* w, int pixelSize = 0) {
  QFont f = w->font();
  f.setBold(true);
  if (pixelSize > 0) f.setPixelSize(pixelSize);
  w->setFont(f);
}

// The parent owns the new button and deletes it with the dialog. The object name is the key that
// later findChild calls use, for example "Druck_Button".
QPushButton* pushButton(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  return button;
}

// The button moves to (x, y) and adjustSize fits it to its text. Adding it to the group makes the
// group's buttons exclusive, so checking one unchecks the others.
QRadioButton* radioButton(QWidget* parent, QButtonGroup* group, const char* name, const QString& text, int x,
                          int y) {
  auto* radio = new QRadioButton(text, parent);
  radio->setObjectName(QString::fromLatin1(name));
  radio->move(x, y);
  radio->setProperty("autoSize", true);
  radio->adjustSize();
  group->addButton(radio);
  return radio;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, const QRect& geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(geometry);
  return edit;
}

// This is the base for most dialogs here: a title bar and a close button, with further hints added
// per dialog. ExitWaitWindow and SeatNameDialog build their own flags without the close-button
// hint.
constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

}  // namespace

// ---------------------------------------------------------------- TForm6

AboutBox::AboutBox() {
  setObjectName(QStringLiteral("TForm6"));
  setWindowTitle(QStringLiteral("Info über Saalwacht"));
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint);
  setFixedSize(486, 337);
  whiteBackground(this);

  auto* lettering = new QLabel(this);
  lettering->setObjectName(QStringLiteral("SaalwachtSchriftzug"));
  lettering->setGeometry(8, 25, 418, 65);
  lettering->setAlignment(Qt::AlignCenter);
  // The pixmap is requested at exactly the label's 418x65 pixels, so it needs no further scaling.
  lettering->setPixmap(productLettering(418, 65));

  // The placeholder text stays until setVersionText replaces it.
  versionLine_ = boxLabel(this, QStringLiteral("Label2"), QStringLiteral("Version X.X.X.X"), QRect(232, 96, 228, 20),
                          Qt::AlignRight | Qt::AlignVCenter);
  QFont f = versionLine_->font();
  f.setPixelSize(16);
  versionLine_->setFont(f);

  auto* blurb = boxLabel(this, QStringLiteral("Beschreibung"),
                         QStringLiteral("Die Klassenraumsteuerung für Lehrerinnen und Lehrer:\n"
                                        "Bildschirme dunkelschalten, Nachrichten senden, Bildschirme zeigen\n"
                                        "und fernsteuern, Screenshots und Internetsperre."),
                         QRect(24, 136, 438, 70), Qt::AlignCenter);
  // A translation is one line; it wraps.
  blurb->setWordWrap(true);
  colour(blurb, QColor(0x44, 0x4c, 0x58));

  // The %1 fills both the href and the visible text with webAddress(). External links are not
  // opened (see below), so a click emits linkActivated with the href, and this is forwarded as
  // webLinkClicked; the receiver decides what happens next.
  webLink_ = boxLabel(this, QStringLiteral("Label1"),
                      QStringLiteral("<a href=\"%1\" style=\"color:#0000ff\">%1</a>").arg(webAddress()),
                      QRect(88, 224, 273, 24), Qt::AlignCenter);
  QFont link = webLink_->font();
  link.setPixelSize(19);
  webLink_->setFont(link);
  webLink_->setCursor(Qt::PointingHandCursor);
  webLink_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  webLink_->setOpenExternalLinks(false);
  connect(webLink_, &QLabel::linkActivated, this, &AboutBox::webLinkClicked);

  // As the default button, OK also answers Enter.
  auto* ok = pushButton(this, "Button1", QStringLiteral("OK"), QRect(104, 272, 161, 41));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

QString AboutBox::webAddress() { return QStringLiteral("https://saalwacht.example.org"); }

void AboutBox::setVersionText(const QString& version) { versionLine_->setText(QString(versionFormat_).arg(version)); }

// ---------------------------------------------------------------- TForm11

ExitWaitWindow::ExitWaitWindow() {
  setObjectName(QStringLiteral("TForm11"));
  setWindowTitle(QStringLiteral("Beenden"));
  // CustomizeWindowHint with only the title hint leaves out the close button, so the window cannot
  // be dismissed while the console is closing.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
  setFixedSize(221, 124);
  whiteBackground(this);
  auto* wait = boxLabel(this, QStringLiteral("Label1"), QStringLiteral("Bitte warten ..."), QRect(8, 10, 205, 44),
                        Qt::AlignCenter);
  QFont big = wait->font();
  big.setPixelSize(26);
  wait->setFont(big);
  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("Image1"));
  picture->setGeometry(16, 66, 32, 32);
  picture->setPixmap(glyph(Glyph::Waiting, 32));
  auto* closing =
      boxLabel(this, QStringLiteral("Label2"), QStringLiteral("Saalwacht wird beendet."), QRect(54, 66, 160, 32));
  bold(closing);
}

// The "Bericht" label is created on the first call and found again on later calls, so repeated
// reports replace the text instead of stacking labels. The fixed width of 404 pixels lets word
// wrap work out the height, and adjustSize then applies that height. The window becomes 420 wide
// and 118 + height tall: the label sits at y 110 with an 8-pixel margin below. For example, a
// 60-pixel report gives a 420x178 window.
void ExitWaitWindow::showReport(const QString& text) {
  auto* report = findChild<QLabel*>(QStringLiteral("Bericht"));
  if (!report) {
    report = new QLabel(this);
    report->setObjectName(QStringLiteral("Bericht"));
    report->setWordWrap(true);
    report->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  report->setText(text);
  constexpr int width = 420;
  report->setFixedWidth(width - 16);
  report->adjustSize();
  report->move(8, 110);
  report->show();
  setFixedSize(std::max(221, width), 118 + report->height());
}

// ---------------------------------------------------------------- TForm12

SeatNameDialog::SeatNameDialog() {
  setObjectName(QStringLiteral("TForm12"));
  setWindowTitle(QStringLiteral("Rechnername eintragen/ändern"));
  // There is no close button. OK and Abbrechen are the ways out, plus Escape, which QDialog treats
  // as reject.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(396, 234);
  auto* line1 = boxLabel(this, QStringLiteral("Label1"), QStringLiteral("Geben Sie den Namen (Computername im Netzwerk)"),
                         QRect(8, 10, 380, 44), Qt::AlignCenter);
  // Room for a second line each: at 16 pixels the first text just fails to fit in one.
  auto* line2 = boxLabel(this, QStringLiteral("Label2"), QStringLiteral("oder die IP-Adresse des Rechners ein:"),
                         QRect(8, 56, 380, 44), Qt::AlignCenter);
  for (auto* l : {line1, line2}) {
    QFont f = l->font();
    f.setPixelSize(16);
    l->setFont(f);
  }
  field_ = lineEdit(this, "Edit1", QRect(120, 112, 153, 24));
  // The filter lets eventFilter see the field's key presses before the field itself handles them.
  field_->installEventFilter(this);
  ok_ = pushButton(this, "Button1", QStringLiteral("OK"), QRect(64, 176, 121, 33));
  auto* cancel = pushButton(this, "Button2", QStringLiteral("Abbrechen"), QRect(224, 176, 121, 33));
  // Enter in the field only moves on to "OK" (the field's filter below); a
  // second Enter presses it, as the dialog's default button.
  ok_->setDefault(true);
  // With autoDefault off, focus on Abbrechen never takes the default role away from OK.
  cancel->setAutoDefault(false);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Focus is set after the base show handling, so every opening puts the cursor in the name field,
// wherever focus was the last time.
void SeatNameDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  field_->setFocus();
}

// Returning true consumes Return and Enter, so neither the field nor the dialog sees them. All
// other keys, and events for other objects, go on to QDialog.
bool SeatNameDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      ok_->setFocus();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------- TForm4

SettingsDialog::SettingsDialog() {
  // The controls carry no connections here. Callers set and read them through the accessors, and
  // reach the radio buttons with radio() by object name.
  setObjectName(QStringLiteral("TForm4"));
  setWindowTitle(QStringLiteral("Einstellungen"));
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint);
  setFixedSize(484, 439);

  placeLabel(this, QStringLiteral("Fenstergroessenlabel"), QStringLiteral("Anwendungsfenstergröße:"), 16, 16);
  // Each setting gets its own button group, so each row is exclusive on its own. The button that
  // setChecked marks here is the row's starting choice.
  auto* sizeGroup = new QButtonGroup(this);
  radioButton(this, sizeGroup, "Fenstergroesse_normal", QStringLiteral("Normal (1024x768)"), 208, 14)->setChecked(true);
  radioButton(this, sizeGroup, "Fenstergroesse_Vollbild", QStringLiteral("Vollbild"), 368, 14);

  placeLabel(this, QStringLiteral("Label4"), QStringLiteral("Raumbezeichnung (z.B. 'Raum 234'):"), 16, 51);
  roomName_ = lineEdit(this, "Raumbezeichnung", QRect(288, 48, 169, 22));

  placeLabel(this, QStringLiteral("Raumplanhintergrundauswahl_Label1"), QStringLiteral("Raumplan-Hintergrundbild:"), 16, 91);
  picturePath_ = lineEdit(this, "Raumplanhintergrund_dateiname", QRect(152, 88, 241, 22));
  picturePath_->setReadOnly(true);
  // This makes the tool buttons on the picture row (y 88, 25x21 pixels, 16-pixel icons); they
  // differ only in x. The delete button at x 400 marks the point where the path field has to end.
  auto smallButton = [this](const char* name, Glyph g, int x) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, 88, 25, 21);
    b->setIcon(glyph(g, 16));
    return b;
  };
  smallButton("Hintergrundbild_loeschen_Button", Glyph::Delete, 400);
  smallButton("Raumplanhintergrundbilddatei_Dialog_aufrufen_Button", Glyph::Folder, 432);
  // The label starts empty. makeSizeSuggestion fills it and resizes it to fit.
  suggestion_ = placeLabel(this, QStringLiteral("Bildgroessenvorschlag_Label"), QString(), 16, 112);

  placeLabel(this, QStringLiteral("Label5"), QStringLiteral("Größe der Miniaturbilder:"), 17, 152);
  zoom_ = new QSpinBox(this);
  zoom_->setObjectName(QStringLiteral("UpDown_Zoomfaktor"));
  zoom_->setGeometry(288, 147, 60, 22);
  // The range is 7 to 35 in steps of 1, starting at the minimum of 7.
  zoom_->setRange(7, 35);
  zoom_->setSingleStep(1);
  zoom_->setValue(7);

  placeLabel(this, QStringLiteral("Miniaturbilder"), QStringLiteral("Miniaturbilder im Raumplan:"), 18, 184);
  auto* thumbs = new QButtonGroup(this);
  radioButton(this, thumbs, "Miniaturbilder_anzeigen", QStringLiteral("anzeigen"), 290, 182)->setChecked(true);
  radioButton(this, thumbs, "Miniaturbilder_ausblenden", QStringLiteral("ausblenden"), 380, 182);

  placeLabel(this, QStringLiteral("Miniaturbilder_einausblenden"),
             QStringLiteral("Menüpunkt 'Miniaturbilder ein-/ausblenden':"), 19, 212);
  auto* menu = new QButtonGroup(this);
  radioButton(this, menu, "Miniaturbilder_einausblenden_Button_anzeigen", QStringLiteral("anzeigen"), 290, 210)
      ->setChecked(true);
  radioButton(this, menu, "Miniaturbilder_einausblenden_Button_ausblenden", QStringLiteral("ausblenden"), 380, 210);

  placeLabel(this, QStringLiteral("Internetfreigabebuttonausblenden_Label"), QStringLiteral("Internetfreigabeschaltflaeche:"),
             19, 243);
  auto* internet = new QButtonGroup(this);
  radioButton(this, internet, "Internetfreigabebutton_anzeigen", QStringLiteral("anzeigen"), 290, 241)->setChecked(true);
  radioButton(this, internet, "Internetfreigabebutton_ausblenden", QStringLiteral("ausblenden"), 380, 241);

  placeLabel(this, QStringLiteral("Einschaltenbutton_Label"), QStringLiteral("Schaltfläche 'Alle einschalten':"), 19,
             271);
  auto* powerOn = new QButtonGroup(this);
  radioButton(this, powerOn, "Einschaltenbutton_anzeigen", QStringLiteral("anzeigen"), 290, 269)->setChecked(true);
  radioButton(this, powerOn, "Einschaltenbutton_ausblenden", QStringLiteral("ausblenden"), 380, 269);

  auto* presetLabel = boxLabel(this, QStringLiteral("Label1"),
                               QStringLiteral("Bildgrößenvoreinstellung für die Einzelplatz-Aktion 'Schülermonitor holen':"),
                               QRect(19, 305, 350, 34), Qt::AlignLeft | Qt::AlignTop);
  (void)presetLabel;
  auto* presets = new QButtonGroup(this);
  // Each preset row has a text-less radio button at x 386 and a square preview of "picture"
  // pixels, centred on y + 10. For example, the large row (y 352, 30 pixels) puts the preview's
  // top at 352 + 10 - 15 = 347. The 20-pixel middle preset starts out checked.
  const struct {
    const char* name;
    int y;
    int picture;
  } sizes[] = {{"Bildgroesse_klein_Button", 304, 15}, {"Bildgroesse_mittel_Button", 326, 20}, {"Bildgroesse_gross_Button", 352, 30}};
  for (const auto& s : sizes) {
    auto* radio = radioButton(this, presets, s.name, QString(), 386, s.y);
    auto* picture = new QLabel(this);
    picture->setGeometry(410, s.y + 10 - s.picture / 2, s.picture, s.picture);
    // The preview takes the first 48x48 cell of the Normal seat picture strip and scales it down
    // to the preset size, keeping the aspect ratio.
    picture->setPixmap(QPixmap::fromImage(seatPictureStrip(SeatState::Normal).copy(0, 0, 48, 48))
                           .scaled(s.picture, s.picture, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    if (s.picture == 20) radio->setChecked(true);
  }

  auto* ok = pushButton(this, "Button1", QStringLiteral("OK"), QRect(184, 393, 129, 33));
  ok->setDefault(true);
}

// The names are those given to radioButton in the constructor, such as "Fenstergroesse_Vollbild".
// An unknown name gives nullptr, as findChild does.
QRadioButton* SettingsDialog::radio(const char* objectName) const {
  return findChild<QRadioButton*>(QString::fromLatin1(objectName));
}

void SettingsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The path field starts after its label, whose text (and font size) may
  // make it longer than the design's 136 pixels; its right end stays.
  const QWidget* label = findChild<QLabel*>(QStringLiteral("Raumplanhintergrundauswahl_Label1"));
  // For example, a label at x 16 whose hint is 150 wide gives left = 174, so the field spans 174
  // to 393 and is 219 wide. A short label keeps the 152 minimum. The end at 393 stays just left of
  // the delete button at 400.
  const int left = std::max(152, label->x() + label->sizeHint().width() + 8);
  picturePath_->setGeometry(left, picturePath_->y(), 393 - left, picturePath_->height());
}

// For example, ("best", 800, 600) shows "(best 800x600)". adjustSize is needed because the label
// was created with no text and would otherwise clip the new one.
void SettingsDialog::makeSizeSuggestion(const QString& firstPart, int width, int height) {
  suggestion_->setText(QStringLiteral("(%1 %2x%3)").arg(firstPart).arg(width).arg(height));
  suggestion_->adjustSize();
}

// ---------------------------------------------------------------- TForm5, TForm7

ShutdownSeatDialog::ShutdownSeatDialog(const QString& objectName, const QString& title, const QString& question) {
  // The parameters let this single layout serve several yes/no questions about one PC, each dialog
  // with its own object name. NEIN is the default button and the focus proxy, so Enter and the
  // first focus both land on the answer that does nothing. NEIN hides the dialog rather than
  // rejecting it.
  setObjectName(objectName);
  setWindowTitle(title);
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint);
  setFixedSize(330, 190);
  boxLabel(this, QStringLiteral("Label1"), QStringLiteral("Schülerrechner"), QRect(10, 20, 310, 22), Qt::AlignCenter);
  auto* name = boxLabel(this, QStringLiteral("Label3"), QStringLiteral("RECHNERNAME"), QRect(10, 48, 310, 26),
                        Qt::AlignCenter);
  // Shows "RECHNERNAME" in bold at 18 pixels until setComputerName replaces it.
  bold(name, 18);
  boxLabel(this, QStringLiteral("Label2"), question, QRect(10, 80, 310, 22), Qt::AlignCenter);
  pushButton(this, "Button1", QStringLiteral("JA"), QRect(40, 128, 110, 36));
  auto* no = pushButton(this, "Button2", QStringLiteral("NEIN"), QRect(180, 128, 110, 36));
  no->setDefault(true);
  setFocusProxy(no);
  connect(no, &QPushButton::clicked, this, &QDialog::hide);
}

// The name label has no member pointer and is found by its object name "Label3" on every call.
void ShutdownSeatDialog::setComputerName(const QString& name) {
  findChild<QLabel*>(QStringLiteral("Label3"))->setText(name);
}

// This follows the same pattern as ShutdownSeatDialog, without the computer-name line. The
// question gets a 40-pixel-high bold box at 15 pixels.
ShutdownAllDialog::ShutdownAllDialog(const QString& objectName, const QString& title, const QString& question) {
  setObjectName(objectName);
  setWindowTitle(title);
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint);
  setFixedSize(330, 150);
  auto* text = boxLabel(this, QStringLiteral("Label1"), question, QRect(10, 24, 310, 40), Qt::AlignCenter);
  bold(text, 15);
  pushButton(this, "Button1", QStringLiteral("JA"), QRect(40, 90, 110, 36));
  auto* no = pushButton(this, "Button2", QStringLiteral("NEIN"), QRect(180, 90, 110, 36));
  no->setDefault(true);
  setFocusProxy(no);
  connect(no, &QPushButton::clicked, this, &QDialog::hide);
}

// ---------------------------------------------------------------- TForm2

MessageDialog::MessageDialog() {
  setObjectName(QStringLiteral("TForm2"));
  setWindowTitle(QStringLiteral("Nachricht senden"));
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint);
  setFixedSize(460, 330);
  auto* to = placeLabel(this, QStringLiteral("Label1"), QStringLiteral("Nachricht an "), 16, 16);
  bold(to);
  // The target label starts right after the "Nachricht an " label, using the width that placeLabel
  // gave that label.
  target_ = placeLabel(this, QStringLiteral("Label2"), QStringLiteral("rechnername"), 16 + to->width(), 16);
  bold(target_);
  colour(target_, QColor(0x17, 0x3f, 0x6e));
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("Nachrichtentext"));
  text_->setGeometry(16, 44, 392, 220);
  // With the text field as focus proxy, focusing the dialog puts the cursor straight into the
  // message text.
  setFocusProxy(text_);
  auto* clear = new QToolButton(this);
  clear->setObjectName(QStringLiteral("loeschen_button"));
  clear->setGeometry(416, 44, 28, 28);
  clear->setIcon(glyph(Glyph::Delete, 18));
  clear->setToolTip(QStringLiteral("Text löschen"));
  // The tool button empties the message field directly, through the field's own clear slot.
  connect(clear, &QToolButton::clicked, text_, &QPlainTextEdit::clear);
  pushButton(this, "Button1", QStringLiteral("Senden"), QRect(96, 280, 121, 33));
  auto* cancel = pushButton(this, "Button2", QStringLiteral("Abbrechen"), QRect(244, 280, 121, 33));
  connect(cancel, &QPushButton::clicked, this, &QDialog::hide);
}

// Each call places the target again just right of "Label1" and then fits the label to the new
// text, so a long name is not clipped. For example, Label1 at x 16 and 100 wide puts the target at
// x 116.
void MessageDialog::setTarget(const QString& target) {
  auto* to = findChild<QLabel*>(QStringLiteral("Label1"));
  target_->setText(target);
  target_->move(to->x() + to->width(), to->y());
  target_->adjustSize();
}

// Returns the shown text, which is the placeholder "rechnername" until setTarget is first called.
QString MessageDialog::target() const { return target_->text(); }

// ---------------------------------------------------------------- TForm_Screenshot

ScreenshotWindow::ScreenshotWindow() {
  setObjectName(QStringLiteral("TForm_Screenshot"));
  // Unlike the other dialogs, this window can be resized and maximised. Its buttons are created at
  // (0, 0), and resizeEvent places them.
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint | Qt::WindowMaximizeButtonHint);
  resize(820, 560);
  picture_ = new QLabel(this);
  picture_->setObjectName(QStringLiteral("Screenshot"));
  picture_->setAlignment(Qt::AlignCenter);
  picture_->setStyleSheet(QStringLiteral("background: #20262e;"));
  // As a child of picture_, the hourglass lies over the picture area and is placed relative to it.
  hourglass_ = new QLabel(picture_);
  hourglass_->setObjectName(QStringLiteral("Image1"));
  hourglass_->setPixmap(glyph(Glyph::Waiting, 32));
  hourglass_->resize(32, 32);
  pushButton(this, "Druck_Button", QStringLiteral("Drucken + Schließen"), QRect(0, 0, 170, 33))->setEnabled(false);
  pushButton(this, "Save_Button", QStringLiteral("Speichern + Schließen"), QRect(0, 0, 170, 33))->setEnabled(false);
  pushButton(this, "Cancel_Button", QStringLiteral("Abbrechen"), QRect(0, 0, 130, 33));
}

// Clearing image_ stops a later resize from redrawing the previous screenshot while the next one
// is awaited.
void ScreenshotWindow::showWaiting(const QString& caption) {
  setWindowTitle(caption);
  image_ = QImage();
  picture_->clear();
  hourglass_->show();
  findChild<QPushButton*>(QStringLiteral("Druck_Button"))->setEnabled(false);
  findChild<QPushButton*>(QStringLiteral("Save_Button"))->setEnabled(false);
}

// image_ keeps the full-size picture, and the label gets only a copy scaled to its current size.
// resizeEvent scales again from image_, so enlarging the window does not magnify an already
// reduced pixmap.
void ScreenshotWindow::showPicture(const QImage& picture) {
  image_ = picture;
  hourglass_->hide();
  picture_->setPixmap(QPixmap::fromImage(image_.scaled(picture_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  findChild<QPushButton*>(QStringLiteral("Druck_Button"))->setEnabled(true);
  findChild<QPushButton*>(QStringLiteral("Save_Button"))->setEnabled(true);
}

void ScreenshotWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The picture area is inset by 8 pixels on three sides and leaves 60 pixels at the bottom for
  // the button row.
  picture_->setGeometry(8, 8, width() - 16, height() - 60);
  hourglass_->move((picture_->width() - 32) / 2, (picture_->height() - 32) / 2);
  const int y = height() - 44;
  // The three buttons are placed around the centre cx = width / 2: print from cx-245 to cx-75,
  // save from cx-65 to cx+105, cancel from cx+115 to cx+245. That is a 490-pixel row with 10-pixel
  // gaps. At width 820, print starts at x 165.
  findChild<QPushButton*>(QStringLiteral("Druck_Button"))->move(width() / 2 - 245, y);
  findChild<QPushButton*>(QStringLiteral("Save_Button"))->move(width() / 2 - 65, y);
  findChild<QPushButton*>(QStringLiteral("Cancel_Button"))->move(width() / 2 + 115, y);
  // While waiting there is no image, so the label stays empty and only the hourglass is
  // re-centred.
  if (!image_.isNull()) {
    picture_->setPixmap(
        QPixmap::fromImage(image_.scaled(picture_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  }
}

// ---------------------------------------------------------------- TForm13

SecurityDialog::SecurityDialog(MessageDisplay& messages) : messages_(messages) {
  setObjectName(QStringLiteral("TForm13"));
  setWindowTitle(QStringLiteral("Sicherheit"));
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint);
  setFixedSize(560, 372);
  const struct {
    const char* name;
    const char* text;
    int y;
    int height;  // two lines where a text wraps
    QColor colour;
    bool bold;
  } lines[] = {
      {"Label1", "Für die Verbindung zwischen Lehrer- und Schüler-PCs ist ein Remote-Passwort festzulegen.", 8,
       36, Qt::black, false},
      {"Label2", "Bitte geben Sie ein 4- bis 8-stelliges Remote-Passwort (OHNE SONDERZEICHEN) unten ein.", 46,
       36, Qt::black, false},
      {"Label3", "WICHTIG: Das gleiche Passwort muss bei der Saalwacht-Installation", 88, 18, QColor(0xc6, 0x28, 0x28),
       true},
      {"Label4", "an den Schüler-PCs eingetragen werden !!!", 106, 18, QColor(0xc6, 0x28, 0x28), true},
      {"Label8", "Bei Verlust des gespeicherten Passwortes ist zum Ändern eine Neuinstallation nötig !!!", 128,
       36, QColor(0xc6, 0x28, 0x28), false},
  };
  // Each table entry becomes a centred label 536 pixels wide at x 12. The texts are decoded as
  // UTF-8 because the literals contain umlauts.
  for (const auto& l : lines) {
    auto* label = boxLabel(this, QString::fromLatin1(l.name), QString::fromUtf8(l.text), QRect(12, l.y, 536, l.height),
                           Qt::AlignCenter);
    colour(label, l.colour);
    if (l.bold) bold(label);
  }
  // Builds a right-aligned label from x 40 to 300 and an edit from x 312 to 462 on the same row.
  // The edit's maximum length of 8 is the upper bound of the password rule; ok() checks the lower
  // bound of 4.
  auto field = [this](const char* labelName, const char* text, const char* editName, int y) {
    auto* label = boxLabel(this, QString::fromLatin1(labelName), QString::fromUtf8(text), QRect(40, y, 260, 24),
                           Qt::AlignRight | Qt::AlignVCenter);
    auto* edit = lineEdit(this, editName, QRect(312, y, 150, 24));
    edit->setMaxLength(8);
    // Masked: the teacher types it with the class looking at the projector.
    edit->setEchoMode(QLineEdit::Password);
    return std::pair{label, edit};
  };
  // Only the old field's label is kept, because showEvent hides it together with its field.
  std::tie(oldLabel_, old_) = field("Label5", "altes Remote-Passwort eingeben:", "RemotePasswort_alt", 176);
  new_ = field("Label6", "neues Remote-Passwort eingeben:", "RemotePasswort_neu", 212).second;
  repeat_ = field("Label7", "neues Remote-Passwort wiederholen:", "RemotePasswort_wiederholung", 248).second;
  reveal_ = new QCheckBox(QStringLiteral("Passwort anzeigen"), this);
  reveal_->setObjectName(QStringLiteral("Passwort_anzeigen"));
  reveal_->setGeometry(312, 280, 236, 22);
  // One check box switches all three fields between clear and masked display.
  connect(reveal_, &QCheckBox::toggled, this, [this](bool shown) {
    for (QLineEdit* edit : {old_, new_, repeat_}) edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  });
  auto* ok = pushButton(this, "Button1", QStringLiteral("OK"), QRect(140, 318, 121, 33));
  auto* cancel = pushButton(this, "Button2", QStringLiteral("Abbrechen"), QRect(300, 318, 121, 33));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &SecurityDialog::ok);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // These are the defaults in the order of the Texts members: wrongOldPassword, wrongLength,
  // saved, repeat, then an empty cannotStore. setTexts replaces all five.
  texts_ = {QStringLiteral("Falsches altes Passwort. Bitte noch einmal eingeben!"),
            QStringLiteral("Bitte wählen Sie ein Passwort mit mindestens 4 Zeichen!"),
            QStringLiteral("Remote-Passwort wurde gespeichert!"),
            QStringLiteral("Bitte wiederholen Sie noch einmal korrekt das Remote-Passwort!"), QString()};
}

void SecurityDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A password_ of "0" means none has been set yet. The old field is then hidden, and ok() skips
  // the old-password check because it tests old_->isVisible().
  const bool first = password_ == QStringLiteral("0");
  oldLabel_->setVisible(!first);
  old_->setVisible(!first);
  (first ? new_ : old_)->setFocus();
}

// Shows the message over this dialog, titled with the window title, then puts focus back into the
// field to be retyped.
void SecurityDialog::refuse(const QString& message, QLineEdit* focus) {
  messages_.show(this, windowTitle(), message, MessageDisplay::Kind::Plain);
  focus->setFocus();
}

// The checks run in order: the old password (only when its field is shown), then a new length of
// at least 4, then a matching repeat. Each failure clears only what must be typed again. For
// example, a new "abc" has size 3, so the new and repeat fields are cleared and wrongLength is
// shown.
void SecurityDialog::ok() {
  if (old_->isVisible() && old_->text() != password_) {
    old_->clear();
    refuse(texts_.wrongOldPassword, old_);
    return;
  }
  if (new_->text().size() < 4) {
    new_->clear();
    repeat_->clear();
    refuse(texts_.wrongLength, new_);
    return;
  }
  if (repeat_->text() != new_->text()) {
    repeat_->clear();
    refuse(texts_.repeat, repeat_);
    return;
  }
  // The password is only taken once it is safely stored: a password the
  // picture store cannot hold, or a failed write, leaves the old one in force.
  const QString candidate = new_->text();
  // With no store set, the failure text is empty, and the new password is taken as stored. A store
  // error is shown as an Error message, and password_ keeps its old value.
  const QString failed = store_ ? store_(candidate) : QString();
  if (!failed.isEmpty()) {
    new_->clear();
    repeat_->clear();
    messages_.show(this, windowTitle(), failed, MessageDisplay::Kind::Error);
    new_->setFocus();
    return;
  }
  // accept() ends in the overridden done(), which clears the fields again and unchecks reveal_.
  password_ = candidate;
  old_->clear();
  new_->clear();
  repeat_->clear();
  messages_.show(this, windowTitle(), texts_.saved, MessageDisplay::Kind::Plain);
  accept();
}

// Both accept() and reject() end here, so whichever way the dialog closes, no typed password stays
// in the fields until the next opening.
void SecurityDialog::done(int result) {
  old_->clear();
  new_->clear();
  repeat_->clear();
  // The next opening masks again, whoever sits at the console then.
  reveal_->setChecked(false);
  QDialog::done(result);
}

// ---------------------------------------------------------------- TForm14

ConsoleKeyDialog::ConsoleKeyDialog() {
  setObjectName(QStringLiteral("TForm14"));
  setWindowTitle(QStringLiteral("Schlüssel dieser Lehrerkonsole"));
  setWindowFlags(kDialogFlags | Qt::WindowStaysOnTopHint);
  setFixedSize(560, 250);
  whiteBackground(this);
  auto* about = boxLabel(this, QStringLiteral("Label1"),
                         QStringLiteral("Schüler-PCs, denen dieser öffentliche Schlüssel vertraut ist, nehmen nur noch "
                                        "Befehle dieser Konsole an. Exportieren Sie ihn und legen Sie die Datei auf "
                                        "jedem Schüler-PC zu den vertrauten Schlüsseln (Linux: "
                                        "/etc/kursdienst/trusted-keys, Windows: bei der Installation)."),
                         QRect(16, 12, 528, 84), Qt::AlignLeft | Qt::AlignTop);
  about->setWordWrap(true);
  boxLabel(this, QStringLiteral("Label2"), QStringLiteral("Fingerabdruck:"), QRect(16, 104, 130, 24),
           Qt::AlignLeft | Qt::AlignVCenter);
  // The fingerprint can be selected with the mouse so it can be copied or compared. The public
  // line is a read-only edit so the whole key can be selected and scrolled.
  fingerprint_ = boxLabel(this, QStringLiteral("Fingerabdruck"), QString(), QRect(150, 104, 394, 24),
                          Qt::AlignLeft | Qt::AlignVCenter);
  bold(fingerprint_, 16);
  fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  publicLine_ = lineEdit(this, "Schluesselzeile", QRect(16, 140, 528, 26));
  publicLine_->setReadOnly(true);
  auto* exportButton =
      pushButton(this, "Exportieren_Button", QStringLiteral("Öffentlichen Schlüssel exportieren ..."),
                 QRect(16, 190, 330, 40));
  // The dialog itself writes no file. Pressing the button only emits exportRequested for its
  // receiver to handle.
  connect(exportButton, &QPushButton::clicked, this, &ConsoleKeyDialog::exportRequested);
  auto* close = pushButton(this, "Schliessen_Button", QStringLiteral("Schließen"), QRect(394, 190, 150, 40));
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

// setText leaves the cursor at the end of a long key line. Moving it to position 0 scrolls the
// field back so the line's beginning is visible.
void ConsoleKeyDialog::showKey(const QString& fingerprint, const QString& publicLine) {
  fingerprint_->setText(fingerprint);
  publicLine_->setText(publicLine);
  publicLine_->setCursorPosition(0);
}

}  // namespace saalwacht::console
