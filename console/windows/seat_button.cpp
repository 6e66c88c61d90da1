/*
 * Draws one clickable seat tile: the button's text centred in a 16-pixel row on top, the
 * 48-pixel-wide seat picture for the current state below it, and at most one mark painted over the
 * picture's top right corner. setState and setMark store a value and ask for a repaint only when
 * something visible changed. Enter and leave events keep a hover flag, so paintEvent can draw a
 * blue rounded frame while the pointer is over an enabled tile or it is pressed.
 */
#include "console/windows/seat_button.h"

#include <QPainter>
#include <QPolygonF>

#include "console/windows/pictures.h"

namespace saalwacht::console {

// The fixed 72 x 67 size matches sizeHint(). CustomContextMenu makes a right click emit
// customContextMenuRequested, which the owner handles.
SeatButton::SeatButton(int seat, QWidget* parent) : QAbstractButton(parent), seat_(seat) {
  setObjectName(QStringLiteral("RechnerButton%1").arg(seat));
  setFixedSize(72, 67);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setContextMenuPolicy(Qt::CustomContextMenu);
}

QString SeatButton::stateName() const { return QString::fromUtf8(seatStateName(state_).data()); }

void SeatButton::setState(SeatState state) {
  // The description is compared as well, so a first call with the default Normal state still sets
  // the accessible description when it was never set.
  if (state_ == state && accessibleDescription() == stateName()) return;
  state_ = state;
  setAccessibleDescription(stateName());
  update();
}

void SeatButton::setMark(Mark mark, const QString& toolTip) {
  // Either a new mark or a new tool tip text alone is enough to store both and repaint.
  if (mark_ == mark && this->toolTip() == toolTip) return;
  mark_ = mark;
  setToolTip(toolTip);
  update();
}

void SeatButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void SeatButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void SeatButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts a 1-pixel antialiased outline on whole pixels inside the widget.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (isEnabled() && (hovered_ || isDown())) {
    p.setPen(QColor(0x2f, 0x7d, 0xd1));
    p.setBrush(isDown() ? QColor(0xcf, 0xe4, 0xfa) : QColor(0xe8, 0xf2, 0xfd));
    p.drawRoundedRect(frame, 4, 4);
  }
  // The name on top, the picture below it.
  // Bold when it fits; a long name (an IP address) gets a lighter, then a
  // smaller face before anything is cut from it.
  const QRect textRect(1, 2, width() - 2, 16);
  QFont f = font();
  f.setBold(true);
  // At most four tries: the first drops bold, and each later one shrinks the face by 1 pixel or
  // 0.75 point while it is above 9 px or 6.5 pt. For example, a bold 9 pt name that is too wide
  // goes regular, then 8.25, 7.5 and 6.75 pt. Whatever still does not fit is elided in the middle
  // below.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (QFontMetrics(f).horizontalAdvance(text()) <= textRect.width()) break;
    if (f.bold()) {
      f.setBold(false);
    } else if (f.pixelSize() > 9 || f.pointSizeF() > 6.5) {
      if (f.pixelSize() > 0) f.setPixelSize(f.pixelSize() - 1);
      else f.setPointSizeF(f.pointSizeF() - 0.75);
    }
  }
  p.setFont(f);
  p.setPen(isEnabled() ? QColor(0x14, 0x1e, 0x2b) : QColor(0x80, 0x80, 0x80));
  p.drawText(textRect, Qt::AlignHCenter | Qt::AlignVCenter,
             p.fontMetrics().elidedText(text(), Qt::ElideMiddle, textRect.width()));
  // (72 - 48) / 2 = 12, so the picture is centred; y 18 sits just under the text row, which ends
  // at 2 + 16.
  const QPoint picture((width() - 48) / 2, 18);
  p.drawImage(picture, seatPicture(state_, isEnabled()));
  if (mark_ == Mark::Failed) {
    // A warning sign at the monitor's top right corner: yellow, dark edge, "!".
    const QPointF tip(picture.x() + 41, picture.y() + 1);
    // The apex is 41 pixels into the picture. The base is 18 wide and 15 below, so the sign runs 2
    // pixels past the picture's right edge but stays inside the 72-pixel tile.
    const QPolygonF sign({tip, tip + QPointF(9, 15), tip + QPointF(-9, 15)});
    p.setPen(QPen(QColor(0x5a, 0x3b, 0x00), 1.2));
    p.setBrush(QColor(0xff, 0xc1, 0x07));
    p.drawPolygon(sign);
    QFont bold = font();
    bold.setBold(true);
    bold.setPixelSize(11);
    p.setFont(bold);
    p.setPen(QColor(0x20, 0x14, 0x00));
    p.drawText(QRectF(tip.x() - 5, tip.y() + 3, 10, 12), Qt::AlignCenter, QStringLiteral("!"));
  } else if (mark_ == Mark::Pending) {
    // A small clock: the state is asked again when the PC answers.
    const QRectF face(picture.x() + 34, picture.y() + 1, 13, 13);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.2));
    p.setBrush(QColor(0xf5, 0xf5, 0xf5));
    p.drawEllipse(face);
    // The minute hand is 4.5 long pointing up, the hour hand 3.5 long pointing right.
    p.drawLine(face.center(), face.center() + QPointF(0, -4.5));
    p.drawLine(face.center(), face.center() + QPointF(3.5, 0));
  } else if (mark_ == Mark::Starting) {
    // A green power sign: switched on, waiting for the PC's first answer.
    const QRectF ring(picture.x() + 35, picture.y() + 2, 11, 11);
    p.setPen(QPen(QColor(0x1f, 0x8a, 0x3b), 2));
    p.setBrush(Qt::NoBrush);
    // Qt measures arcs in 1/16 degree: the arc starts at 120° and spans 300°, so it ends at 60°
    // and leaves a 60° gap centred at the top, where the vertical line is drawn.
    p.drawArc(ring, 120 * 16, 300 * 16);
    p.drawLine(QPointF(ring.center().x(), ring.top() - 1.5), QPointF(ring.center().x(), ring.center().y()));
  }
}

}  // namespace saalwacht::console
