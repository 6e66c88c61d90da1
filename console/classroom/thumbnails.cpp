/*
 * Makes one viewer per seat inside its seat panel, then shows, connects and hides them. Until
 * create has run every slot is null, so setVisible, connectTo and disconnect do nothing and
 * connected is false. connectTo acts only while the thumbnails are shown and not suspended.
 * showAll and hideAll swap the two menu actions and the flag, and hideAll also drops every
 * connection.
 */
#include "console/classroom/thumbnails.h"

#include "console/thumbnail_viewer.h"
#include "console/windows/main_window.h"

namespace saalwacht::console {

Thumbnails::Thumbnails(MainWindow& window, Sources sources, QObject* parent)
    : QObject(parent), window_(window), sources_(std::move(sources)) {}

void Thumbnails::create() {
  // A filled first slot means create already ran.
  if (viewers_[0]) return;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    auto* viewer = new ThumbnailViewer(seat, window_.seatPanel(seat));
    viewer->resize(thumbnailSize(sources_.zoom()));
    // 20 px below the panel's top, which is why setVisible adds 20 to the viewer's height.
    viewer->move(0, 20);
    viewers_[seat - 1] = viewer;
    // A connection that ends, or a refused password, hides the miniature.
    connect(viewer, &ThumbnailViewer::ended, this, [this, seat] { setVisible(seat, false); });
  }
}

void Thumbnails::setVisible(int seat, bool visible) {
  ThumbnailViewer* viewer = viewers_[seat - 1];
  if (!viewer) return;
  viewer->setVisible(visible);
  // The seat grows with a miniature larger than its button.
  QWidget* panel = window_.seatPanel(seat);
  // For example, a 120×90 viewer grows the panel to 120×110; hidden, it returns to 72×67.
  panel->resize(visible ? std::max(72, viewer->width()) : 72, visible ? std::max(67, 20 + viewer->height()) : 67);
  if (visible) viewer->raise();
}

void Thumbnails::connectTo(int seat, const QString& host) {
  ThumbnailViewer* viewer = viewers_[seat - 1];
  if (!viewer || !shown_ || suspended_) return;
  viewer->resize(thumbnailSize(sources_.zoom()));
  setVisible(seat, true);
  // Already connected: it is only resized and shown.
  if (viewer->connectionUp()) return;
  const auto port = sources_.port();
  // Without a port there is nothing to connect to, so the miniature is hidden again.
  if (!port) {
    setVisible(seat, false);
    return;
  }
  if (!sources_.attach) {
    viewer->connectTo(host, *port, sources_.password());
    return;
  }
  // The callback holds its own copies of attach, host and port rather than referring to sources_.
  viewer->connectThrough(host, [attach = sources_.attach, host, port = *port] { return attach(host, port); },
                         sources_.password());
  if (!viewer->connectionUp()) setVisible(seat, false);
}

void Thumbnails::disconnect(int seat) {
  if (ThumbnailViewer* viewer = viewers_[seat - 1]) viewer->disconnectFromServer();
}

bool Thumbnails::connected(int seat) const {
  const ThumbnailViewer* viewer = viewers_[seat - 1];
  return viewer && viewer->connectionUp();
}

void Thumbnails::showAll() {
  window_.action("Miniaturbildereinblenden1")->setVisible(false);
  window_.action("Miniaturbilderausblenden1")->setVisible(true);
  // The seat walk connects them one by one as it visits the seats.
  shown_ = true;
}

void Thumbnails::hideAll() {
  window_.action("Miniaturbildereinblenden1")->setVisible(true);
  window_.action("Miniaturbilderausblenden1")->setVisible(false);
  shown_ = false;
  // Each viewer hides itself once its connection has ended.
  for (int seat = 1; seat <= kSeatCount; ++seat) disconnect(seat);
}

}  // namespace saalwacht::console
