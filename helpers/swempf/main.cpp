// swempf: shows the teacher's screen on a student PC. Reads framed H.264
// access units (protocol/teacher_stream.h) from stdin or a unix socket,
// decodes them and draws them full screen into a window of its own.
//
//   swempf [--timeout-ms 5000] [--socket PATH]
//
// With --socket it connects to the unix stream socket PATH and reads the
// stream from it; once the first picture is on the screen it writes the one
// byte 'R' to the socket (nothing else, ever), so the other end knows the
// student sees the teacher's screen.
//
// The window is override-redirect and mapped once above the normal windows;
// it is never raised again, so it does not fight the blanker, and it selects
// no input, so it takes none. Ends with status 0 at the end of the stream or on
// SIGTERM/SIGINT; 3 when no unit came for the time-out (the stream stopped);
// 1 on a broken stream or a failing pipeline; 2 on a bad command line.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/teacher_stream.h"

namespace ts = saalwacht::protocol::teacher_stream;
using Clock = std::chrono::steady_clock;

namespace {

int signalPipe[2] = {-1, -1};
void onStopSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &c, 1);
}

// A decoder factory may be installed without the hardware behind it; such a
// decoder fails when it opens its device, on the way to READY.
GstElement* pickDecoder() {
  for (const char* name : {"vah264dec", "vaapih264dec", "nvh264dec"}) {
    GstElement* e = gst_element_factory_make(name, nullptr);
    if (!e) continue;
    if (gst_element_set_state(e, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(e, GST_STATE_NULL);
      return e;
    }
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
  }
  return gst_element_factory_make("avdec_h264", nullptr);
}

Window makeWindow(Display* display, int width, int height) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(display, DefaultScreen(display));
  attrs.event_mask = NoEventMask;
  const Window w = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XClassHint hint{const_cast<char*>("swempf"), const_cast<char*>("swempf")};
  XSetClassHint(display, w, &hint);
  XStoreName(display, w, "Lehrermonitor");
  // Mapped once: an override-redirect window goes on top of the stack then.
  XMapRaised(display, w);
  XSync(display, False);
  return w;
}

void releaseUnit(gpointer data) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data); }

// The unit's bytes go to the decoder without a copy; the buffer keeps them alive.
GstBuffer* wrap(const ts::Unit& unit, std::uint64_t firstUs) {
  auto* hold = new std::shared_ptr<const std::vector<std::uint8_t>>(unit.bytes);
  GstBuffer* b = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY,
                                             const_cast<std::uint8_t*>(unit.bytes->data()), unit.size(), 0,
                                             unit.size(), hold, releaseUnit);
  if (!unit.key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_BUFFER_PTS(b) = unit.timeUs >= firstUs ? (unit.timeUs - firstUs) * GST_USECOND : 0;
  return b;
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Frames the sink has drawn, counted after each is drawn.
guint64 framesShown(GstElement* sink) {
  GstStructure* stats = nullptr;
  g_object_get(sink, "stats", &stats, nullptr);
  guint64 rendered = 0;
  if (stats) {
    gst_structure_get_uint64(stats, "rendered", &rendered);
    gst_structure_free(stats);
  }
  return rendered;
}

bool busFailed(GstBus* bus) {
  GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (!m) return false;
  GError* err = nullptr;
  gst_message_parse_error(m, &err, nullptr);
  std::fprintf(stderr, "swempf: %s\n", err ? err->message : "pipeline error");
  g_clear_error(&err);
  gst_message_unref(m);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  int timeoutMs = 5000;
  std::string socketPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--timeout-ms" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), timeoutMs);
      if (ec == std::errc{} && end == v.data() + v.size() && timeoutMs > 0) continue;
    } else if (a == "--socket" && i + 1 < argc && argv[i + 1][0] != '\0') {
      socketPath = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: swempf [--timeout-ms MS] [--socket PATH | < stream]\n");
    return 2;
  }
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A peer that went away shows as an error on write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  int input = 0;
  if (!socketPath.empty() && (input = connectTo(socketPath)) < 0) {
    std::fprintf(stderr, "swempf: cannot connect to %s: %s\n", socketPath.c_str(), std::strerror(errno));
    return 1;
  }
  // Told once, on the socket only.
  bool readyToTell = !socketPath.empty();
  fcntl(input, F_SETFL, fcntl(input, F_GETFL) | O_NONBLOCK);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "swempf: cannot open the display\n");
    return 1;
  }
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));

  GstElement* pipeline = gst_pipeline_new("teacher-screen");
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* parse = gst_element_factory_make("h264parse", nullptr);  // plugins-bad; optional
  GstElement* decoder = pickDecoder();
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  GstElement* size = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("ximagesink", nullptr);
  if (!source || !decoder || !convert || !scale || !size || !sink) {
    std::fprintf(stderr, "swempf: GStreamer elements missing (gstreamer1.0-libav, gstreamer1.0-x)\n");
    return 1;
  }
  gst_bin_add_many(GST_BIN(pipeline), source, decoder, convert, scale, size, sink, nullptr);
  if (parse) gst_bin_add(GST_BIN(pipeline), parse);

  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
  gst_caps_unref(caps);
  // ximagesink does not scale into a window of its own; the teacher's
  // picture is fitted to this screen, with borders where the shapes differ.
  caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                             "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(size, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Shown as soon as decoded; and the sink must not select input on our window.
  g_object_set(sink, "sync", FALSE, "handle-events", FALSE, nullptr);

  const bool linked = parse ? gst_element_link_many(source, parse, decoder, convert, scale, size, sink, nullptr)
                            : gst_element_link_many(source, decoder, convert, scale, size, sink, nullptr);
  if (!linked) {
    std::fprintf(stderr, "swempf: cannot link the pipeline\n");
    return 1;
  }

  const Window window = makeWindow(display, width, height);
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), window);

  int status = 0;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "swempf: the pipeline does not start\n");
    status = 1;
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  ts::UnitReader reader;
  std::optional<std::uint64_t> firstUs;
  auto lastUnit = Clock::now();
  std::vector<std::uint8_t> chunk(64 * 1024);

  bool running = status == 0;
  while (running) {
    pollfd fds[3] = {{input, POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    poll(fds, 3, 100);
    if (fds[1].revents) break;
    // Nothing is selected, but the connection must still be read (errors,
    // and so that a dead server ends us).
    if (fds[2].revents & (POLLERR | POLLHUP)) {
      status = 1;
      break;
    }
    while (XPending(display) > 0) {
      XEvent ev;
      XNextEvent(display, &ev);
    }
    if (fds[0].revents) {
      const ssize_t n = read(input, chunk.data(), chunk.size());
      if (n == 0) break;  // the teacher's stream ended
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        status = 1;
        break;
      }
      if (n > 0 && !reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)))) {
        std::fprintf(stderr, "swempf: %s\n", reader.error().c_str());
        status = 1;
        break;
      }
      while (auto unit = reader.next()) {
        if (!firstUs) firstUs = unit->timeUs;
        lastUnit = Clock::now();
        if (gst_app_src_push_buffer(GST_APP_SRC(source), wrap(*unit, *firstUs)) != GST_FLOW_OK) running = false;
      }
    }
    if (busFailed(bus)) {
      status = 1;
      break;
    }
    // The window was mapped before the pipeline started; the frame counts
    // once drawn into it.
    if (readyToTell && framesShown(sink) > 0) {
      const char ready = 'R';
      const ssize_t n = send(input, &ready, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == 1) readyToTell = false;
      // Only a full buffer lets it try again; a gone peer shows as the end on read.
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) readyToTell = false;
    }
    if (Clock::now() - lastUnit > std::chrono::milliseconds(timeoutMs)) {
      std::fprintf(stderr, "swempf: no picture for %d ms\n", timeoutMs);
      status = 3;
      break;
    }
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  if (input != 0) close(input);
  return status;
}
