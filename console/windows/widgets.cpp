/*
 * Puts MessageBoxDisplay's calls onto Qt dialogs: a blocking message box, a free-standing notice
 * that deletes itself, file-open and file-save dialogs and a printer choice. GlyphButton paints
 * its own gradient frame, with a 30-pixel glyph centred above word-wrapped text, and fades the
 * glyph when disabled. placeLabel and boxLabel create labels on a parent: the first is sized to
 * its text at a point, the second is given a fixed wrapping box.
 */
#include "console/windows/widgets.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPainter>
#include <QStyleOptionButton>

#include "console/message_display.h"

namespace saalwacht::console {

namespace {

// Error maps to Critical and Warning to Warning; any other kind gets no icon.
QMessageBox::Icon iconOf(MessageDisplay::Kind kind) {
  return kind == MessageDisplay::Kind::Error     ? QMessageBox::Critical
         : kind == MessageDisplay::Kind::Warning ? QMessageBox::Warning
                                                 : QMessageBox::NoIcon;
}

}  // namespace

// exec() blocks until OK is pressed; the stays-on-top flag keeps the box above the console's own
// windows.
void MessageBoxDisplay::show(QWidget* parent, const QString& caption, const QString& text, Kind kind) {
  QMessageBox box(iconOf(kind), caption, text, QMessageBox::Ok, parent);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

void MessageBoxDisplay::notify(QWidget* parent, const QString& caption, const QString& text, Kind kind) {
  // Not modal and not waited for: the console goes on while it is open.
  auto* box = new QMessageBox(iconOf(kind), caption, text, QMessageBox::Ok, parent);
  // The box lives on the heap under `parent`; WA_DeleteOnClose frees it when the teacher closes
  // it, so repeated notices do not pile up.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->show();
}

QString MessageBoxDisplay::askSaveFileName(QWidget* parent, const QString& proposed, const QString& filter) {
  return QFileDialog::getSaveFileName(parent, QString(), proposed, filter);
}

QString MessageBoxDisplay::askOpenFileName(QWidget* parent, const QString& filter) {
  // ExistingFile accepts only a file that exists. The result is empty when the dialog is cancelled
  // or nothing is selected.
  QFileDialog dialog(parent, QString(), QString(), filter);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::ReadOnly, false);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

bool MessageBoxDisplay::choosePrinter(QWidget* parent, QPrinter& printer) {
  QPrintDialog dialog(&printer, parent);
  // The dialog writes the teacher's choices into `printer`; true only when they confirmed.
  return dialog.exec() == QDialog::Accepted;
}

GlyphButton::GlyphButton(const QString& objectName, const QPixmap& glyph, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph) {
  setObjectName(objectName);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  // WA_Hover makes Qt repaint on pointer enter and leave, which the underMouse() check in
  // paintEvent depends on for the hot look.
  setAttribute(Qt::WA_Hover);
}

void GlyphButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
  const bool hot = isEnabled() && underMouse();
  QLinearGradient fill(frame.topLeft(), frame.bottomLeft());
  // A pressed button wins over a hovered one; each state has its own top and bottom colour.
  fill.setColorAt(0, isDown() ? QColor(0xd6, 0xe6, 0xf7) : hot ? QColor(0xff, 0xff, 0xff) : QColor(0xfb, 0xfc, 0xfe));
  fill.setColorAt(1, isDown() ? QColor(0xc3, 0xd9, 0xf2) : hot ? QColor(0xe3, 0xef, 0xfc) : QColor(0xe9, 0xee, 0xf4));
  p.setPen(hot ? QColor(0x2f, 0x7d, 0xd1) : QColor(0xb4, 0xbe, 0xca));
  p.setBrush(fill);
  p.drawRoundedRect(frame, 5, 5);
  // The glyph fills y 6 to 36, and the text box starts at 37, just below it.
  const int glyphSize = 30;
  if (isEnabled()) {
    p.drawPixmap(QRect((width() - glyphSize) / 2, 6, glyphSize, glyphSize), glyph_);
  } else {
    // The disabled look is the same pixmap at 35% opacity. The opacity is reset so the text drawn
    // after it is not faded.
    p.setOpacity(0.35);
    p.drawPixmap(QRect((width() - glyphSize) / 2, 6, glyphSize, glyphSize), glyph_);
    p.setOpacity(1);
  }
  p.setPen(isEnabled() ? QColor(0x14, 0x1e, 0x2b) : QColor(0x9a, 0x9a, 0x9a));
  // The text area runs from y 37 to 2 pixels above the bottom; longer labels wrap onto more lines
  // there.
  p.drawText(QRect(3, 37, width() - 6, height() - 39), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text());
}

QLabel* placeLabel(QWidget* parent, const QString& objectName, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setProperty("autoSize", true);
  label->move(x, y);
  // adjustSize() sizes the label to its text, so only the position has to be given.
  label->adjustSize();
  return label;
}

QLabel* boxLabel(QWidget* parent, const QString& objectName, const QString& text, const QRect& geometry,
                 Qt::Alignment alignment) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setGeometry(geometry);
  label->setAlignment(alignment);
  label->setWordWrap(true);
  return label;
}

}  // namespace saalwacht::console
