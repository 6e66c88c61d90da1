#pragma once

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QTimer>
#include <QWidget>

#include <memory>

class QScreen;

namespace saalwacht::helpers {

class CoverKeeper;

// A black, frameless window that covers one screen and refuses to close
// until allowClose() is called. Keys and clicks are swallowed.
class BlankWindow : public QWidget {
  Q_OBJECT

 public:
  explicit BlankWindow(QScreen* screen);

  QScreen* coveredScreen() const { return screen_; }
  // The area to cover; where the blanker knows the whole desktop (X11: the
  // root window) it names that, else the window follows its screen.
  QRect area() const;
  void setArea(const QRect& area);
  void fitToScreen();
  void allowClose() { closeAllowed_ = true; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QScreen* screen_;
  QRect area_;
  bool closeAllowed_ = false;
};

// Keeps one BlankWindow on every screen (including screens plugged in
// later), keeps them mapped, on top and in place, and holds the keyboard and
// mouse grab. On X11 it is driven by the server's events: another client
// that unmaps, moves, lowers, covers, destroys, reparents or reshapes a
// blank window, makes it see-through, or shows a window of its own, is
// answered at once, also by events that waited while the blanker was
// stopped; a burst of events is answered once. Where the server has
// Composite, the windows sit in its overlay window, painted black itself,
// which stays above every top-level window whoever raises his own; what is
// done to the overlay (unmapped, lowered, covered, moved, reshaped,
// reparented, destroyed) is answered like the same done to a blank window.
// The blows of a fight (the overlay or a window unmapped, the first window
// covered) are also answered at once by a thread on an X connection of its
// own, as the event loop may be busy taking the grabs again. On X11 every
// window covers the whole root window (so every monitor, whatever RandR's
// monitors say), the first on top of the others, and every master device's
// keyboard or pointer is grabbed; the devices of a master that another
// client holds are moved to a master of its own, and back when he lets go.
// Only a refused grab is retried on a short timer.
class ScreenBlanker : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  explicit ScreenBlanker(QObject* parent = nullptr);
  ~ScreenBlanker() override;

  // Covers all screens and starts defending them.
  void start();
  // Drops the grabs and lets the windows close, e.g. before quitting.
  void release();

  const QList<BlankWindow*>& windows() const { return windows_; }
  bool keyboardGrabbed() const { return keyboardGrabbed_; }
  bool mouseGrabbed() const { return mouseGrabbed_; }

  // Checks with the display server that the cover holds: every window
  // exists, is a child of the overlay (the root without Composite) and the
  // overlay a mapped, unshaped child of the root, each unshaped, viewable,
  // on top of its siblings and not see-through, the grabs are held, and
  // sampled screen pixels are black.
  // Empty when it holds, else what is wrong.
  QString checkCover();
  // Puts everything back as it should be.
  void repair() { enforce(); }

 protected:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void cover(QScreen* screen);
  void uncover(QScreen* screen);
  void enforce();
  // Answers a burst of events once, from the event loop.
  void enforceSoon();
  void watchX11();
  void grab();
  void recreate(unsigned window);
  void readDesktopArea();
  bool isOurs(unsigned window) const;
  // Takes the Composite overlay window (again), paints it black and listens
  // to it; 0 where the server has no Composite.
  void takeOverlay();
  // Puts every window into the overlay (the root without one).
  void placeWindows();
  // Tells the keeper thread which windows to keep shown and on top.
  void keepWatching();
  unsigned coverParent() const;

  QList<BlankWindow*> windows_;
  std::unique_ptr<CoverKeeper> keeper_;
  QTimer grabRetry_;
  QTimer enforceSoon_;
  QRect desktop_;              // the root window's area (X11)
  QList<QPoint> samplePoints_; // where the screen must read black (X11)
  unsigned overlay_ = 0;       // the Composite overlay window, or 0 (X11)
  int overlayHolds_ = 0;       // overlay references taken, each given back
  int composite_ = -1;         // overlays offered: -1 not asked yet, 0 no, 1 yes
  unsigned opacityAtom_ = 0;
  int shapeEventBase_ = -1;
  int inputOpcode_ = -1;
  bool keyboardGrabbed_ = false;
  bool mouseGrabbed_ = false;
  bool borrowing_ = false;  // devices moved from a master another client holds
  bool released_ = false;
};

}  // namespace saalwacht::helpers
