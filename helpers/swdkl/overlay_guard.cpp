#include "overlay_guard.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace saalwacht::helpers {

namespace {

constexpr char kEnd = 'q';
// The guard's end of the channel, after everything else is closed.
constexpr int kChannel = 3;

struct Overlay {
  xcb_connection_t* c;
  xcb_window_t root;
  xcb_window_t window = XCB_NONE;
  int holds = 0;

  // Asks for the overlay (again): the server maps it while anyone holds it.
  // Black from the server itself, which paints it on every expose, also
  // where the killed blanker's windows were.
  void take() {
    xcb_composite_get_overlay_window_reply_t* reply =
        xcb_composite_get_overlay_window_reply(c, xcb_composite_get_overlay_window(c, root), nullptr);
    window = reply ? reply->overlay_win : XCB_NONE;
    free(reply);
    if (!window) return;
    ++holds;
    const uint32_t black = xcb_setup_roots_iterator(xcb_get_setup(c)).data->black_pixel;
    xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &black);
    xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c);
  }

  void release() {
    for (; holds > 0; --holds) xcb_composite_release_overlay_window(c, root);
    // A round trip: the server has let go before the blanker learns that we ended.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

bool compositeOffersOverlay(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  if (!composite || !composite->present) return false;
  xcb_composite_query_version_reply_t* version =
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
  // The overlay window came with Composite 0.3.
  const bool offers = version && (version->major_version > 0 || version->minor_version >= 3);
  free(version);
  return offers;
}

[[noreturn]] void guard(std::chrono::milliseconds outlive) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) || !compositeOffersOverlay(c)) _exit(0);
  Overlay overlay{c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root};
  overlay.take();
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> until;  // set once the blanker is gone
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {kChannel, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const int type = event->response_type & 0x7f;
      if (type == XCB_UNMAP_NOTIFY && reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == overlay.window) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, overlay.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_map_window(c, overlay.window);
        xcb_flush(c);
      } else if (type == XCB_DESTROY_NOTIFY &&
                 reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == overlay.window) {
        overlay.take();
      }
      free(event);  // errors too: the blanker answers everything else
    }
    if (xcb_connection_has_error(c)) _exit(0);
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      char byte = 0;
      const ssize_t n = ::read(kChannel, &byte, 1);
      if (n > 0 && byte == kEnd) break;
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // The blanker died without a word: hold until the next one holds too.
        until = Clock::now() + outlive;
        fds[1].fd = -1;
      }
    }
  }
  overlay.release();
  xcb_disconnect(c);
  _exit(0);
}

}  // namespace

std::unique_ptr<OverlayGuard> OverlayGuard::start(std::chrono::milliseconds outlive) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Nothing of the blanker's stays open here: not its report channel (the
    // service would not see it close) nor the write end (no end of file).
    ::close(channel[1]);
    if (channel[0] != kChannel && ::dup2(channel[0], kChannel) < 0) _exit(0);
    ::close_range(kChannel + 1, ~0u, 0);
    guard(outlive);
  }
  ::close(channel[0]);
  return std::unique_ptr<OverlayGuard>(new OverlayGuard(pid, channel[1]));
}

OverlayGuard::~OverlayGuard() { end(); }

void OverlayGuard::end() {
  if (pid_ <= 0) return;
  const char byte = kEnd;
  [[maybe_unused]] const ssize_t n = ::write(channel_, &byte, 1);
  ::close(channel_);
  channel_ = -1;
  // Bounded: a guard that hangs must not keep the blank up.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    ::usleep(2000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace saalwacht::helpers
