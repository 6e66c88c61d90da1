/*
 * Builds the main window's bars, room plan and menus by hand at fixed design coordinates, and
 * keeps them sized as the window changes. The constructor's build steps run in a fixed order, and
 * applyLayout comes last because it resizes widgets the other steps create. Other code reaches
 * buttons, actions and submenus through findChild by object name, so those names must stay unique.
 * Resize and state events lead to applyLayout. Closing is a handshake: closeEvent refuses and
 * signals until closeForGood has set closing_.
 */
#include "console/windows/main_window.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolButton>
#include <QWindow>
#include <algorithm>

#include "console/windows/pictures.h"

namespace saalwacht::console {

PlacementGrid::PlacementGrid(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("DrawGrid"));
  // Mouse events pass through the grid to what lies below it, so it never takes a click or drag.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PlacementGrid::paintEvent(QPaintEvent*) {
  // Cells of 71 x 87 with 1-pixel lines: the pitch of the default seat places.
  QPainter p(this);
  p.setPen(QColor(0xc8, 0xd3, 0xe0));
  // At the grid's built size of 941 x 565 this draws vertical lines at 0, 72, ..., 936 (14 of
  // them) and horizontal lines at 0, 88, ..., 528 (7 of them).
  for (int x = 0; x < width(); x += 72) p.drawLine(x, 0, x, height());
  for (int y = 0; y < height(); y += 88) p.drawLine(0, y, width(), y);
}

BackgroundPicture::BackgroundPicture(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Raumplanhintergrundbild"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BackgroundPicture::setPicture(const QImage& picture) {
  picture_ = picture;
  update();
}

void BackgroundPicture::paintEvent(QPaintEvent*) {
  // A null picture draws nothing, so the room plan's white background shows. Otherwise the picture
  // is stretched over the whole widget without keeping its aspect ratio.
  if (picture_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(rect(), picture_);
}

MainWindow::MainWindow() {
  setObjectName(QStringLiteral("TForm1"));
  setWindowTitle(QStringLiteral("Saalwacht"));
  resize(kDesignClientSize.width, kDesignClientSize.height);
  // The design size is also the minimum, so the window can never be made smaller than it.
  setMinimumSize(kDesignClientSize.width, kDesignClientSize.height);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xf3, 0xf5, 0xf8));
  setPalette(pal);
  // The edit bar is built after the button bar, so as the later sibling at the same place it lies
  // above it.
  buildRoomPlan();
  buildButtonBar();
  buildEditBar();
  buildMenus();
  applyLayout();
}

QAction* MainWindow::action(const char* objectName) const {
  // findChild searches all descendants, menus and their actions included, and returns the first
  // match, or null when no object has that name.
  return findChild<QAction*>(QString::fromLatin1(objectName));
}

QMenu* MainWindow::submenu(const char* objectName) const {
  return findChild<QMenu*>(QString::fromLatin1(objectName));
}

QAbstractButton* MainWindow::barButton(const char* objectName) const {
  return findChild<QAbstractButton*>(QString::fromLatin1(objectName));
}

// Needs buildMenus to have created "Raumplan_bearbeiten"; findChild returns null before that.
bool MainWindow::planEdited() const { return !action("Raumplan_bearbeiten")->isEnabled(); }

void MainWindow::showEditBar(bool shown) {
  editBar_->setVisible(shown);
  if (shown) editBar_->raise();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == menuButton_ && event->type() == QEvent::MouseButtonPress) {
    mainMenu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
    // Returning true swallows the press, so the tool button never shows as pressed and never emits
    // clicked. The menu opens with its top-left corner at the button's bottom-left corner.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::buildButtonBar() {
  buttonBar_ = new QWidget(this);
  buttonBar_->setObjectName(QStringLiteral("Buttonhauptleiste"));
  // Fills the area above the room plan, which starts at y 80; applyLayout sets the width later.
  buttonBar_->setGeometry(0, 0, 1007, 80);
  buttonBar_->setAutoFillBackground(true);
  QPalette pal = buttonBar_->palette();
  pal.setColor(QPalette::Window, QColor(0xdf, 0xe7, 0xf0));
  buttonBar_->setPalette(pal);

  auto* menuButton = new QToolButton(buttonBar_);
  menuButton->setObjectName(QStringLiteral("menuebutton"));
  menuButton->setGeometry(8, 18, 35, 35);
  menuButton->setIcon(glyph(Glyph::Menu, 28));
  menuButton->setIconSize(QSize(28, 28));
  menuButton->setFocusPolicy(Qt::NoFocus);
  menuButton->setCursor(Qt::PointingHandCursor);
  // A press of any mouse button opens the main menu right below the button.
  menuButton->installEventFilter(this);
  menuButton_ = menuButton;

  struct BarButton {
    const char* name;
    Glyph glyph;
    const char* text;
    int left;
  };
  const BarButton buttons[] = {
      {"alle_zuruecksetzen_button", Glyph::ResetAll, "Alle zurücksetzen", 78},
      {"alle_dunkelschalten_button", Glyph::BlankAll, "Alle dunkelschalten", 178},
      {"lehrer_an_alle_button", Glyph::TeacherToAll, "Lehrermonitor an Alle", 278},
      {"nachricht_an_alle_button", Glyph::MessageToAll, "Nachricht an Alle", 378},
      {"alle_herunterfahren_button", Glyph::ShutdownAll, "Alle herunterfahren", 478},
      {"alle_einschalten_button", Glyph::PowerOnAll, "Alle einschalten", 578},
      {"Internetfreigebenbutton", Glyph::InternetOpen, "Internet freigeben", 678},
      {"Internetsperrenbutton", Glyph::InternetLock, "Internet sperren", 678},
  };
  // Seven places fit between the menu button and the action box.
  for (const auto& b : buttons) {
    auto* button = new GlyphButton(QString::fromLatin1(b.name), glyph(b.glyph, 60), buttonBar_);
    button->setText(QString::fromUtf8(b.text));
    // A width of 98 on a pitch of 100 leaves a 2-pixel gap between buttons. The last place ends at
    // 776, 8 pixels before the action box at 784.
    button->setGeometry(b.left, 5, 98, 70);
    // A button's place is its design offset from x 78 in steps of 100, so 378 gives place 3. Both
    // internet buttons sit at 678 and so share place 6, and setActions moves them together.
    barButtons_.emplace_back(button, (b.left - 78) / 100);
  }
  // The locking button starts hidden, so only the opening one shows at place 6.
  findChild<QWidget*>(QStringLiteral("Internetsperrenbutton"))->hide();

  auto* title = boxLabel(buttonBar_, QStringLiteral("Actionbox_Titel"), QStringLiteral("Einzelplatz-Aktionen"),
                         QRect(784, 3, 214, 18), Qt::AlignCenter);
  actionTitle_ = title;
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  actionList_ = new QComboBox(buttonBar_);
  actionList_->setObjectName(QStringLiteral("Einzelplatzaktionsauswahlliste"));
  actionList_->setGeometry(784, 22, 214, 24);
  actionList_->setEditable(false);
  QFont listFont = actionList_->font();
  listFont.setPixelSize(11);
  actionList_->setFont(listFont);
  actionList_->setStyleSheet(QStringLiteral("QComboBox { background: #fff59d; }"));
  // Every change of the selected entry recomputes the tooltip. This includes the changes that
  // clear() and addItems() cause in setActions.
  connect(actionList_, &QComboBox::currentIndexChanged, this, &MainWindow::tellActionInFull);
  auto* info = boxLabel(buttonBar_, QStringLiteral("Actionbox_Infotext"),
                        QStringLiteral("Aktionen ausführen durch Klick auf einen Rechnernamen!"),
                        QRect(784, 46, 214, 30), Qt::AlignCenter);
  actionHint_ = info;
  QPalette red = info->palette();
  red.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
  info->setPalette(red);
}

namespace {

// The action box as designed, and the room the bar gives it at most: its
// right edge stays, the bar buttons move left up to a gap after the menu button.
constexpr int kActionBoxRight = 998;
constexpr int kActionBoxWidth = 214;
constexpr int kBarPitch = 100;
constexpr int kBarButtonWidth = 98;
constexpr int kGapBeforeBox = 8;        // as designed
constexpr int kNarrowGapBeforeBox = 6;  // the least
constexpr int kFirstButtonLeftmost = 43 + 4;  // the menu button's right edge and a gap
// 998 − (47 + 600 + 98 + 6) = 247. The box may grow from 214 to 247 pixels before the seven
// places, packed against the menu button with a 6-pixel gap, leave it no more room.
constexpr int kWidestActionBox =
    kActionBoxRight - (kFirstButtonLeftmost + 6 * kBarPitch + kBarButtonWidth + kNarrowGapBeforeBox);
constexpr int kSmallestListPixels = 9;

}  // namespace

void MainWindow::setActions(const QStringList& entries, int selected) {
  actionList_->clear();
  actionList_->addItems(entries);
  actionList_->setCurrentIndex(selected);

  // The width the list needs for its longest entry, at the letter size that fits.
  QFont font = actionList_->font();
  // With AdjustToContents the size hint follows the longest entry in the current font, and the
  // loop below uses that hint as the needed width.
  actionList_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  int needed = actionList_->sizeHint().width();
  // Starts from the list's present letter size and shrinks it one pixel at a time, measuring again
  // each time, until the longest entry fits in 247 pixels or the size reaches 9.
  while (needed > kWidestActionBox && font.pixelSize() > kSmallestListPixels) {
    font.setPixelSize(font.pixelSize() - 1);
    actionList_->setFont(font);
    needed = actionList_->sizeHint().width();
  }
  // Short entries keep the designed width of 214. Anything wider than 247 is cut to 247, and the
  // tooltip shows the rest.
  const int width = std::clamp(needed, kActionBoxWidth, kWidestActionBox);
  const int left = kActionBoxRight - width;
  actionTitle_->setGeometry(left, 3, width, 18);
  actionList_->setGeometry(left, 22, width, 24);
  actionHint_->setGeometry(left, 46, width, 30);
  // The buttons keep their gap to the box while they can; at the menu button
  // the gap narrows.
  const int firstButton = std::max(kFirstButtonLeftmost, left - kGapBeforeBox - (6 * kBarPitch + kBarButtonWidth));
  for (const auto& [button, place] : barButtons_) button->move(firstButton + place * kBarPitch, 5);

  // The drop-down is never narrower than its longest entry.
  int widest = 0;
  for (const QString& entry : entries) widest = std::max(widest, actionList_->fontMetrics().horizontalAdvance(entry));
  // The popup list gets the longest entry's width in the list's current, possibly reduced, font,
  // plus the view's frame on both sides and 16 pixels.
  actionList_->view()->setMinimumWidth(widest + 2 * actionList_->view()->frameWidth() + 16);
  // The box width has just changed, so whether the selected entry is cut off must be checked
  // again.
  tellActionInFull();
}

int MainWindow::actionTextRoom() const {
  QStyleOptionComboBox option;
  option.initFrom(actionList_);
  option.editable = actionList_->isEditable();
  // The style's edit-field rectangle is the inner text area, without the frame and the drop-down
  // arrow. It is taken from the list's current geometry, so it changes with setActions.
  return actionList_->style()
      ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, actionList_)
      .width();
}

void MainWindow::tellActionInFull() {
  // Only an entry that a translation made too long for the box is told again.
  const QString entry = actionList_->currentText();
  const bool cut = actionList_->fontMetrics().horizontalAdvance(entry) > actionTextRoom();
  // An empty tooltip removes it. With no entries the current text is empty and never exceeds the
  // room.
  actionList_->setToolTip(cut ? entry : QString());
}

void MainWindow::buildEditBar() {
  editBar_ = new QWidget(this);
  editBar_->setObjectName(QStringLiteral("Panel_Raumplanspeichern_Schaltflaeche"));
  // Same place and height as the button bar, which it covers while shown; it starts hidden.
  editBar_->setGeometry(0, 0, 1015, 80);
  editBar_->setAutoFillBackground(true);
  QPalette pal = editBar_->palette();
  pal.setColor(QPalette::Window, QColor(0xfd, 0xf3, 0xd8));
  editBar_->setPalette(pal);
  auto* info = boxLabel(editBar_, QStringLiteral("Raumplanbearbeitungsinfotext"),
                        QStringLiteral("Ziehen Sie die Monitore im Raumplan an die gewünschte Position. Über "
                                       "Rechtsklick auf einen Monitor können Sie diesen löschen oder den "
                                       "Rechnername ändern!"),
                        QRect(2, 7, 264, 70), Qt::AlignCenter);
  info->setFrameStyle(QFrame::Panel | QFrame::Raised);
  QPalette red = info->palette();
  red.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
  info->setPalette(red);
  struct EditButton {
    const char* name;
    Glyph glyph;
    const char* text;
    int left;
  };
  const EditButton buttons[] = {
      {"Neuer_Rechner", Glyph::NewSeat, "Neuer Rechner", 287},
      {"Raumplanspeichern", Glyph::SavePlan, "Speichern", 474},
      {"Raumplanabbrechen_Button", Glyph::CancelEdit, "Abbrechen", 658},
  };
  for (const auto& b : buttons) {
    auto* button = new GlyphButton(QString::fromLatin1(b.name), glyph(b.glyph, 60), editBar_);
    button->setText(QString::fromUtf8(b.text));
    // These three buttons get no place number, so setActions never moves them.
    button->setGeometry(b.left, 5, 110, 70);
  }
  editBar_->hide();
}

void MainWindow::buildRoomPlan() {
  roomPlan_ = new QGroupBox(QStringLiteral("Raum ???"), this);
  roomPlan_->setObjectName(QStringLiteral("Raumplan"));
  roomPlan_->setGeometry(8, 80, 990, 620);
  QFont bold = roomPlan_->font();
  bold.setBold(true);
  bold.setPixelSize(13);
  roomPlan_->setFont(bold);
  // The top margin makes room for the title, which sits in that margin 12 pixels from the left.
  roomPlan_->setStyleSheet(QStringLiteral(
      "QGroupBox#Raumplan { background: white; border: 1px solid #b4bec9; border-radius: 4px; margin-top: 9px; }"
      "QGroupBox#Raumplan::title { subcontrol-origin: margin; left: 12px; padding: 0 4px; color: #173f6e; }"));
  background_ = new BackgroundPicture(roomPlan_);
  background_->setGeometry(12, 16, 965, 590);
  // Built after the background and before the seat panels, so it paints over the picture and under
  // every seat.
  grid_ = new PlacementGrid(roomPlan_);
  grid_->setGeometry(20, 27, 941, 565);
  grid_->setEnabled(false);
  grid_->hide();
  // The window's own font is set on each seat button, so the button does not inherit the group
  // box's bold 13-pixel font through its parents.
  const QFont seatFont = font();
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    auto* panel = new QWidget(roomPlan_);
    panel->setObjectName(QStringLiteral("Panel%1").arg(seat));
    // Right clicks on a greyed seat button come to its panel.
    panel->setContextMenuPolicy(Qt::CustomContextMenu);
    panel->resize(72, 67);
    auto* button = new SeatButton(seat, panel);
    button->setFont(seatFont);
    button->move(0, 0);
    button->setEnabled(false);
    const auto place = defaultSeatPosition(seat);
    panel->move(place.left, place.top);
    panel->hide();
    // Seat numbers start at 1, and index seat − 1 is what seatButton() and seatPanel() read. Their
    // at() throws std::out_of_range outside 1..kSeatCount.
    panels_[seat - 1] = panel;
    seats_[seat - 1] = button;
  }
}

void MainWindow::buildMenus() {
  auto item = [](QMenu* menu, const char* name, const char* text) {
    auto* action = menu->addAction(QString::fromUtf8(text));
    action->setObjectName(QString::fromLatin1(name));
    return action;
  };
  auto sub = [](QMenu* menu, const char* name, const char* text) {
    auto* child = menu->addMenu(QString::fromUtf8(text));
    child->setObjectName(QString::fromLatin1(name));
    // The submenu's own entry gets the name with "Action" appended, so action() finds it under a
    // name distinct from the submenu's.
    child->menuAction()->setObjectName(QString::fromLatin1(name) + QStringLiteral("Action"));
    return child;
  };
  // Each menu is a child of the window, so action() and submenu() can find it and its entries.
  mainMenu_ = new QMenu(this);
  mainMenu_->setObjectName(QStringLiteral("Popup_Hauptmenue"));
  auto* file = sub(mainMenu_, "Datei1", "Datei");
  item(file, "Alleeinschalten1", "Alle einschalten");
  item(file, "Beenden1", "Beenden");
  auto* edit = sub(mainMenu_, "Bearbeiten1", "Bearbeiten");
  item(edit, "Einstellungen1", "Einstellungen");
  item(edit, "Raumplan_bearbeiten", "Raumplan");
  item(edit, "Sicherheit1", "Sicherheit");
  item(edit, "Konsolenschluessel1", "Konsolenschlüssel");
  item(edit, "BekanntePCsimportieren1", "Bekannte PCs importieren ...");
  auto* view = sub(mainMenu_, "Ansicht1", "Ansicht");
  item(view, "Miniaturbildereinblenden1", "Miniaturbilder einblenden");
  // Starts invisible, so the view menu first offers only "Miniaturbilder einblenden".
  item(view, "Miniaturbilderausblenden1", "Miniaturbilder ausblenden")->setVisible(false);
  // Acts on every PC of the room, like the bar's buttons; the bar has no room left.
  auto* room = sub(mainMenu_, "Klasse1", "Klasse");
  item(room, "Alleneustarten1", "Alle neu starten");
  item(room, "Alleabmelden1", "Alle abmelden");
  auto* help = sub(mainMenu_, "Hilfe1", "Hilfe");
  item(help, "Hilfe2", "Hilfe");
  item(help, "Raumsichern1", "Raum sichern ...");
  item(help, "Info1", "Info ...");

  seatMenu_ = new QMenu(this);
  seatMenu_->setObjectName(QStringLiteral("PopupMenu_Einzelplatzaktionen"));
  const char* const seatActions[][2] = {
      {"Schuelermonitorholen", "Schülermonitor holen"},
      {"Schuelermonitorfernsteuern", "Schülermonitor holen und fernsteuern"},
      {"Schuelermonitoranalleundfernsteuern", "Schülermonitor an Alle und fernsteuern"},
      {"Lehrermonitoruebertragen", "Lehrermonitor übertragen"},
      {"Monitordunkelschalten", "Monitor dunkelschalten"},
      {"Nachrichtsenden", "Nachricht senden"},
      {"Rechnerherunterfahren", "Rechner herunterfahren"},
      {"Screenshoterstellen", "Screenshot erstellen"},
      {"Rechnerneustarten", "Neu starten"},
      {"Rechnerabmelden", "Abmelden"},
  };
  for (const auto& a : seatActions) item(seatMenu_, a[0], a[1]);

  // A seat whose PC does not answer is greyed and takes no clicks; its
  // panel opens this menu instead.
  offlineSeatMenu_ = new QMenu(this);
  offlineSeatMenu_->setObjectName(QStringLiteral("PopupMenu_Einschalten"));
  item(offlineSeatMenu_, "Rechnereinschalten", "Einschalten");

  editMenu_ = new QMenu(this);
  editMenu_->setObjectName(QStringLiteral("PopupMenu1"));
  item(editMenu_, "Rechnerdeaktivieren1", "Rechner löschen");
  item(editMenu_, "Rechneraktivieren1", "Rechnername eintragen");
  item(editMenu_, "Rechnernamenaendern1", "Rechnername ändern");
}

void MainWindow::applyLayout() {
  // Only sizes change here; every widget keeps the position its build step gave it.
  const auto layout = layoutForClientSize({width(), height()});
  buttonBar_->resize(layout.barWidth, 80);
  editBar_->resize(layout.barWidth, 80);
  roomPlan_->resize(layout.roomPlan.width, layout.roomPlan.height);
  background_->resize(layout.background.width, layout.background.height);
  grid_->resize(layout.grid.width, layout.grid.height);
  emit layoutApplied();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A window in normal state keeps its design size; any other gives all
  // extra room to the room plan.
  if (windowState() == Qt::WindowNoState &&
      (width() != kDesignClientSize.width || height() != kDesignClientSize.height)) {
    // This resize brings a further resize event at the design size, and that event then reaches
    // applyLayout.
    resize(kDesignClientSize.width, kDesignClientSize.height);
    return;
  }
  applyLayout();
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && windowState() == Qt::WindowNoState) {
    // Back in normal state, the design size is set and the layout applied at once, without waiting
    // for the resize event.
    resize(kDesignClientSize.width, kDesignClientSize.height);
    applyLayout();
  }
}

void MainWindow::closeForGood() {
  // Must be set before close(), because close() calls closeEvent synchronously.
  closing_ = true;
  close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  // Ignoring keeps the window open. Each further close attempt emits closeRequested again.
  event->ignore();
  emit closeRequested();
}

}  // namespace saalwacht::console
