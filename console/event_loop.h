#pragma once

namespace saalwacht::console {

// The window thread carries a socket per PC for its commands and a channel
// per thumbnail: with 48 PCs GLib's event loop, Qt's default on Linux, spends
// more on looking at every one of them at each wake-up than on the work
// (measured by bench/screen_channel_bench). Asks Qt for its own loop, which
// costs a fraction of that, unless the environment chose (QT_NO_GLIB).
// Call before the QApplication is made; the choice is not handed on to the
// programs the console starts.
class EventLoopChoice {
 public:
  EventLoopChoice();
  // Once the QApplication exists.
  void applied();

 private:
  bool set_ = false;
};
// Whether Qt runs GLib's loop, without which GTK's dialogs do not work.
bool glibEventLoop();

}  // namespace saalwacht::console
