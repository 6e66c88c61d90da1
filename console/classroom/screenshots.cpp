/*
 * Requests a screenshot from one seat's PC over the command link and shows, saves or prints it in
 * the screenshot window. `request` records the seat and holds the request until that seat's link
 * is idle; `submit` sends it and keeps the request id. The client's picture and finished signals
 * count only when they match that seat and id while a picture is awaited and not held. `cancel`,
 * `cancelAll` and `closeWindow` reset those flags, and `save` and `print` act only on bytes still
 * held after their modal dialogs.
 */
#include "console/classroom/screenshots.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QPrinter>
#include <QSaveFile>

#include "console/classroom/command_link.h"
#include "console/classroom/outcomes.h"
#include "console/classroom/seats.h"
#include "console/message_display.h"
#include "console/wording.h"
#include "console/windows/dialogs.h"
#include "console/windows/jpeg_image.h"

namespace saalwacht::console {

Screenshots::Screenshots(CommandLink& link, Seats& seats, ScreenshotWindow& window, MessageDisplay& messages,
                         Outcomes& outcomes, const InterfaceTexts& wording, QObject* parent)
    : QObject(parent),
      link_(link),
      seats_(seats),
      window_(window),
      messages_(messages),
      outcomes_(outcomes),
      wording_(wording) {
  connect(&link_.client(), &CommandClient::screenshotReceived, this, &Screenshots::received);
  connect(&link_.client(), &CommandClient::finished, this,
          [this](int seat, quint64 request, CommandKind kind, CommandFailure failure) {
            // The client reports the end of every command kind; only screenshot ends are handled
            // here.
            if (kind == CommandKind::Screenshot) finished(seat, request, failure);
          });
  connect(&link_, &CommandLink::linkIdle, this, [this](int seat) {
    // A held request is sent once its own seat's link goes idle; idle links of other seats are
    // ignored.
    if (held_ && seat == seat_) submit();
  });
}

QString Screenshots::caption(const QString& name, const QDateTime& when, const QString& title) {
  const QLocale locale;
  // A short format with a two-digit year ("dd.MM.yy") gets the whole year.
  QString format = locale.dateFormat(QLocale::ShortFormat);
  // Example: "dd.MM.yy" becomes "dd.MM.yyyy"; a format that already has "yyyy" is left alone,
  // since the replace would turn it into eight y's.
  if (!format.contains(QStringLiteral("yyyy"))) format.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
  // "h.mm" gives the hour without a leading zero, so 09:05 reads "9.05".
  return QString(title).arg(name, locale.toString(when.date(), format), when.time().toString(QStringLiteral("h.mm")));
}

QString Screenshots::fileName(const QString& caption) {
  QString name = caption;
  // Each listed character becomes '-', e.g. "a:b" gives "a-b"; dots and spaces stay.
  for (const QChar c : QStringLiteral("/\\:*?\"<>|")) name.replace(c, QLatin1Char('-'));
  return name + QStringLiteral(".jpg");
}

void Screenshots::request(int seat) {
  // An older request still under way is no longer wanted.
  if (waiting_ && !held_) link_.client().cancelScreenshot(seat_);
  seat_ = seat;
  host_ = seats_.name(seat);
  waiting_ = true;
  cancelled_ = false;
  held_ = true;
  // With no bytes, save and print do nothing until the new picture has arrived.
  bytes_.clear();
  window_.showWaiting(caption(host_, QDateTime::currentDateTime(), texts_.title));
  window_.show();
  window_.raise();
  // Otherwise it stays held and the `linkIdle` handler submits it.
  if (link_.idle(seat_)) submit();
}

void Screenshots::submit() {
  held_ = false;
  // This id is what `received` and `finished` match against.
  request_ = link_.send(seat_, host_, CommandKind::Screenshot);
}

void Screenshots::received(int seat, quint64 request, const QByteArray& jpeg) {
  // Only the picture of the latest request is shown.
  if (seat != seat_ || request != request_ || !waiting_ || held_) return;
  waiting_ = false;
  TextMessage error;
  // A JPEG that fails to decode gives a null image, with `error` saying why.
  const QImage picture = decodeJpeg(std::string_view(jpeg.constData(), static_cast<std::size_t>(jpeg.size())), error);
  if (picture.isNull()) {
    messages_.notify(&window_, window_.windowTitle(), say(wording_, error), MessageDisplay::Kind::Error);
    closeWindow();
    return;
  }
  // The bytes are kept only after a successful decode.
  bytes_ = jpeg;
  window_.showPicture(picture);
}

void Screenshots::finished(int seat, quint64 request, CommandFailure failure) {
  if (failure == CommandFailure::None) return;  // the picture came first
  if (seat != seat_ || request != request_ || !waiting_ || held_) return;
  waiting_ = false;
  // Only a cancel the teacher asked for closes the window here.
  if (failure == CommandFailure::Cancelled) {
    // Given up by the teacher: the window goes.
    if (cancelled_) closeWindow();
    return;
  }
  // No picture will come, so the window does not wait for one; the seat shows why.
  const QString why = outcomes_.reasonText(failure, host_);
  // A NotTrusted failure marks the seat Refused; every other failure marks it NotReached, with the
  // reason text from the outcomes.
  seats_.at(seat).setOutcome(failure == CommandFailure::NotTrusted ? Outcome::Refused : Outcome::NotReached, why);
  const QString text =
      failure == CommandFailure::NoPicture ? QString(noPicture_).arg(host_) : QString(failed_).arg(host_, why);
  messages_.notify(&window_, window_.windowTitle(), text, MessageDisplay::Kind::Error);
  closeWindow();
}

void Screenshots::cancel() {
  if (waiting_ && held_) {
    // Never started: nothing to end on the link.
    closeWindow();
    return;
  }
  // The window stays until `finished` reports Cancelled, which closes it because `cancelled_` is
  // set.
  if (waiting_ && link_.outstanding(CommandKind::Screenshot) > 0) {
    cancelled_ = true;
    link_.client().cancelScreenshot(seat_);
    return;
  }
  // Nothing is awaited, so the window simply goes.
  closeWindow();
}

void Screenshots::cancelAll() {
  // Every seat from 1 to kSeatCount is cancelled, not only the current one.
  for (int seat = 1; seat <= kSeatCount; ++seat) link_.client().cancelScreenshot(seat);
  closeWindow();
}

void Screenshots::closeWindow() {
  waiting_ = false;
  held_ = false;
  bytes_.clear();
  window_.showWaiting(window_.windowTitle());
  window_.hide();
}

void Screenshots::save() {
  if (bytes_.isEmpty()) return;
  // The copy lets the check after the dialog tell whether the picture changed meanwhile.
  const QByteArray picture = bytes_;
  const QString file =
      messages_.askSaveFileName(&window_, fileName(window_.windowTitle()), texts_.saveFilter);
  // The dialog is modal: the picture may have gone meanwhile (the console closes).
  if (file.isEmpty() || bytes_ != picture) return;
  // The file holds the JPEG bytes as the student PC sent them.
  QSaveFile out(file);
  // QSaveFile replaces the file only on commit, so a failed or short write leaves any existing
  // file as it was.
  if (!out.open(QIODevice::WriteOnly) || out.write(picture) != picture.size() || !out.commit()) {
    messages_.show(&window_, window_.windowTitle(),
                   QString(texts_.saveFailed).arg(file),
                   MessageDisplay::Kind::Error);
    return;
  }
  // Only a successful save closes the window; after a failure the picture stays to try again.
  closeWindow();
}

void Screenshots::print() {
  if (bytes_.isEmpty()) return;
  const QByteArray bytes = bytes_;
  TextMessage error;
  const QImage picture = decodeJpeg(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), error);
  // A copy that does not decode prints nothing and leaves the window open.
  if (picture.isNull()) return;
  QPrinter printer(QPrinter::HighResolution);
  if (!messages_.choosePrinter(&window_, printer) || bytes_ != bytes) return;
  // After the dialog, as the page is always printed upright.
  printer.setPageOrientation(QPageLayout::Portrait);
  printer.setDocName(QStringLiteral("Saalwacht - Screenshot"));
  QPainter painter;
  if (!painter.begin(&printer)) {
    messages_.show(&window_, window_.windowTitle(), texts_.printFailed,
                   MessageDisplay::Kind::Error);
    return;
  }
  const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
  // The margin is a third of an inch and the heading band half an inch, e.g. 400 and 600 pixels at
  // 1200 dpi.
  const int margin = printer.resolution() / 3;
  QFont heading = painter.font();
  heading.setBold(true);
  heading.setUnderline(true);
  heading.setPointSize(14);
  painter.setFont(heading);
  const QRect headingRect(margin, margin, page.width() - 2 * margin, printer.resolution() / 2);
  painter.drawText(headingRect, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Saalwacht - ") + window_.windowTitle());
  // The picture fills the page width and keeps its proportions, however wide it is.
  QRect area(margin, headingRect.bottom() + margin, page.width() - 2 * margin,
             page.height() - headingRect.bottom() - 2 * margin);
  // Example: a 1920×1080 picture in an 8000×9000 area becomes 8000×4500, bound by the width; a
  // tall picture is bound by the height instead.
  const QSize fitted = picture.size().scaled(area.size(), Qt::KeepAspectRatio);
  painter.drawImage(QRect(area.topLeft(), fitted), picture);
  painter.end();
  // The window closes only once the page has been painted.
  closeWindow();
}

}  // namespace saalwacht::console
