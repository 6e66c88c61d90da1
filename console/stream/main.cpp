// saalwacht-stream: the teacher's screen, captured and encoded once as H.264,
// written as framed access units (protocol/teacher_stream.h) to stdout or a
// given descriptor, from which it is fanned out to the class; or served
// itself to every connection on a loopback port.
//
//   saalwacht-stream [--display :N] [--fps 25] [--bitrate KBIT] [--quality CRF]
//                    [--encoder x264|auto] [--fd N | --listen PORT]
//
// With --listen it listens on 127.0.0.1:PORT (0: a free port), prints
// "PORT=<n>" on stdout once it does, and gives each connection the one
// encoded stream from a key frame on (a join asks the encoder for one). A
// connection that does not keep up loses frames up to the next key frame
// and never holds up the others; what a connection sends is read and
// ignored. 127.0.0.1 is every user's: a connection from a program of
// another user of this PC is closed at once.
//
// Ends with status 0 on SIGTERM/SIGINT and when the reader of its output goes
// away (not in --listen mode: connections come and go); 1 when the pipeline
// or the port cannot be made or the pipeline fails; 2 on a bad command line.

#include <gst/app/gstappsink.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_owner.h"
#include "protocol/teacher_stream.h"

namespace ts = saalwacht::protocol::teacher_stream;

namespace {

std::atomic<bool> stopRequested{false};
// Wakes the --listen loop for a signal or a new encoded frame.
int wakePipe[2] = {-1, -1};
void wake() {
  const char c = 1;
  if (wakePipe[1] >= 0) {
    [[maybe_unused]] ssize_t n = write(wakePipe[1], &c, 1);
  }
}
void onStopSignal(int) {
  stopRequested = true;
  wake();
}

struct Options {
  std::string display;  // empty: $DISPLAY
  int fps = 25;
  // CRF 23 keeps 1080p office text sharp at next to no cost while the screen
  // is still; the cap bounds a film to 4 Mbit/s per PC, so 32 PCs stay on a
  // gigabit uplink with room to spare.
  int bitrateKbit = 4000;
  int quality = 23;
  std::string encoder = "auto";
  int fd = 1;
  int listenPort = -1;  // -1: write to fd
};

bool parseInt(std::string_view text, int& out, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

bool parseOptions(int argc, char** argv, Options& o) {
  bool fdGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string_view v = argv[++i];
    if (a == "--display") o.display = v;
    else if (a == "--fps") { if (!parseInt(v, o.fps, 1, 60)) return false; }
    else if (a == "--bitrate") { if (!parseInt(v, o.bitrateKbit, 100, 100000)) return false; }
    else if (a == "--quality") { if (!parseInt(v, o.quality, 0, 51)) return false; }
    else if (a == "--fd") { if (!parseInt(v, o.fd, 0, 65535)) return false; fdGiven = true; }
    else if (a == "--listen") { if (!parseInt(v, o.listenPort, 0, 65535)) return false; }
    else if (a == "--encoder") { o.encoder = v; if (o.encoder != "auto" && o.encoder != "x264") return false; }
    else return false;
  }
  // One output or the other.
  return !(fdGiven && o.listenPort >= 0);
}

void setIfPresent(GstElement* e, const char* property, int value) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), property);
  if (!spec) return;
  if (G_IS_PARAM_SPEC_UINT(spec)) g_object_set(e, property, static_cast<guint>(value), nullptr);
  else if (G_IS_PARAM_SPEC_INT(spec)) g_object_set(e, property, value, nullptr);
  else if (G_IS_PARAM_SPEC_BOOLEAN(spec)) g_object_set(e, property, static_cast<gboolean>(value != 0), nullptr);
}

// A factory may be installed on a PC without the hardware behind it; such an
// encoder fails when it opens its device, on the way to READY.
GstElement* hardwareEncoder(const Options& o, int keyInterval) {
  for (const char* name : {"vah264enc", "vaapih264enc", "nvh264enc"}) {
    GstElement* e = gst_element_factory_make(name, nullptr);
    if (!e) continue;
    if (gst_element_set_state(e, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_object_unref(e);
      continue;
    }
    gst_element_set_state(e, GST_STATE_NULL);
    setIfPresent(e, "bitrate", o.bitrateKbit);
    setIfPresent(e, "key-int-max", keyInterval);      // va
    setIfPresent(e, "keyframe-period", keyInterval);  // vaapi
    setIfPresent(e, "gop-size", keyInterval);         // nv
    setIfPresent(e, "b-frames", 0);
    setIfPresent(e, "bframes", 0);
    setIfPresent(e, "zerolatency", 1);
    return e;
  }
  return nullptr;
}

GstElement* softwareEncoder(const Options& o, int keyInterval) {
  GstElement* e = gst_element_factory_make("x264enc", nullptr);
  if (!e) return nullptr;
  // Quality-based with the bitrate as ceiling (pass=qual makes x264enc's
  // bitrate the VBV maximum); no B-frames, no look-ahead, so a change on the
  // teacher's screen leaves with the next frame.
  gst_util_set_object_arg(G_OBJECT(e), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(e), "speed-preset", "veryfast");
  gst_util_set_object_arg(G_OBJECT(e), "pass", "qual");
  g_object_set(e, "quantizer", static_cast<guint>(o.quality), "bitrate", static_cast<guint>(o.bitrateKbit),
               "vbv-buf-capacity", 1000u, "key-int-max", static_cast<guint>(keyInterval), "byte-stream", TRUE,
               nullptr);
  return e;
}

bool writeAll(int fd, const std::uint8_t* header, std::size_t headerSize, const std::uint8_t* body,
              std::size_t bodySize) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(header), headerSize}, {const_cast<std::uint8_t*>(body), bodySize}};
  iovec* p = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = writev(fd, p, count);
    if (n < 0) {
      if (errno == EINTR && !stopRequested) continue;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= p->iov_len) {
      left -= p->iov_len;
      ++p;
      --count;
    }
    if (count > 0) {
      p->iov_base = static_cast<std::uint8_t*>(p->iov_base) + left;
      p->iov_len -= left;
    }
  }
  return true;
}

GstElement* make(const char* factory, GstElement* bin) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e) gst_bin_add(GST_BIN(bin), e);
  return e;
}

// False once the pipeline failed or ended, having said why.
bool pipelineRuns(GstBus* bus) {
  GstMessage* m = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (!m) return true;
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    std::fprintf(stderr, "saalwacht-stream: %s\n", err ? err->message : "pipeline error");
    g_clear_error(&err);
  }
  gst_message_unref(m);
  return false;
}

// Calls use(key, timeUs, data, size) for the sample's access unit, unless it
// is empty or cannot be framed.
template <typename Use>
void withUnit(GstSample* sample, Use use) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  if (map.size > ts::kMaxUnitBytes) {
    // Cannot be framed; the PCs' picture heals at the next key frame.
    std::fprintf(stderr, "saalwacht-stream: a frame of %zu bytes left out\n", static_cast<std::size_t>(map.size));
  } else if (map.size > 0) {
    const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    use(key, GST_CLOCK_TIME_IS_VALID(pts) ? pts / 1000 : 0, map.data, map.size);
  }
  gst_buffer_unmap(buffer, &map);
}

int writeToFd(int fd, GstBus* bus, GstElement* sink) {
  while (!stopRequested) {
    if (!pipelineRuns(bus)) return 1;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    if (!sample) continue;
    withUnit(sample, [&](bool key, std::uint64_t timeUs, const std::uint8_t* data, std::size_t size) {
      const auto header = ts::encodeHeader(key, timeUs, size);
      // The reader closing its end is the normal way to stop us.
      if (!writeAll(fd, header.data(), header.size(), data, size)) stopRequested = true;
    });
    gst_sample_unref(sample);
  }
  return 0;
}

// One connection in --listen mode: the unit being written and how far.
struct Client {
  int fd = -1;
  ts::FanOut::ReceiverId id = 0;
  std::array<std::uint8_t, ts::kHeaderBytes> header{};
  ts::Unit unit;  // no bytes: nothing being written
  std::size_t done = 0;
};

// Writes what the client has queued until the socket takes no more; false
// when the connection is gone.
bool flush(Client& c, ts::FanOut& fanOut) {
  for (;;) {
    if (!c.unit.bytes) {
      auto next = fanOut.take(c.id);
      if (!next) return true;
      c.unit = std::move(*next);
      c.header = ts::encodeHeader(c.unit.key, c.unit.timeUs, c.unit.size());
      c.done = 0;
    }
    iovec parts[2];
    int count = 0;
    if (c.done < c.header.size()) parts[count++] = {c.header.data() + c.done, c.header.size() - c.done};
    const std::size_t bodyDone = c.done > c.header.size() ? c.done - c.header.size() : 0;
    parts[count++] = {const_cast<std::uint8_t*>(c.unit.bytes->data()) + bodyDone, c.unit.size() - bodyDone};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.done += static_cast<std::size_t>(n);
    if (c.done == c.header.size() + c.unit.size()) c.unit = ts::Unit{};
  }
}

int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void askForKeyFrame(GstElement* encoder) {
  GstPad* pad = gst_element_get_static_pad(encoder, "src");
  if (!pad) return;
  gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
}

GstFlowReturn onNewSample(GstAppSink*, gpointer) {
  wake();
  return GST_FLOW_OK;
}

// Whether `fd`, accepted on `listener`, comes from a program of this user.
bool fromOwnUser(int listener, int fd) {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return false;
  }
  const auto owner = saalwacht::platform::loopbackPeerOwner(ntohs(local.sin_port), ntohs(peer.sin_port));
  return owner && owner == saalwacht::platform::ownUserId();
}

// Encodes once and serves every connection from the one stream.
int serve(int listener, GstBus* bus, GstElement* sink, GstElement* encoder) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, nullptr, nullptr);

  ts::FanOut fanOut;
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  std::vector<std::uint8_t> ignored(4096);
  auto drop = [&](Client& c) {
    fanOut.removeReceiver(c.id);
    close(c.fd);
    c.fd = -1;
  };
  int status = 0;
  while (!stopRequested) {
    fds.assign({{wakePipe[0], POLLIN, 0}, {listener, POLLIN, 0}});
    for (const Client& c : clients) {
      const bool waiting = c.unit.bytes || fanOut.stats(c.id).queuedUnits > 0;
      fds.push_back({c.fd, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0});
    }
    // The time-out only bounds how late a pipeline error is seen.
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
      status = 1;
      break;
    }
    char drain[64];
    while (read(wakePipe[0], drain, sizeof drain) > 0) {}
    if (!pipelineRuns(bus)) {
      status = 1;
      break;
    }
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
      withUnit(sample, [&](bool key, std::uint64_t timeUs, const std::uint8_t* data, std::size_t size) {
        fanOut.push(ts::makeUnit(key, timeUs, std::vector<std::uint8_t>(data, data + size)));
      });
      gst_sample_unref(sample);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short events = fds[i + 2].revents;
      if (events & POLLIN) {
        const ssize_t n = recv(c.fd, ignored.data(), ignored.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop(c);
          continue;
        }
      } else if (events & (POLLERR | POLLHUP | POLLNVAL)) {
        drop(c);
        continue;
      }
      if (!flush(c, fanOut)) drop(c);
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (fds[1].revents & POLLIN) {
      while (true) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // The teacher's screen is for the console, which carries it to the PCs.
        if (!fromOwnUser(listener, fd)) {
          close(fd);
          continue;
        }
        const int on = 1;
        // Small P-frames leave at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A slow PC's backlog stays in the fan-out, which drops it to the
        // next key frame, rather than growing in the kernel.
        const int sendBuffer = 256 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        Client& c = clients.emplace_back();
        c.fd = fd;
        c.id = fanOut.addReceiver();
        // The fan-out starts it at the next key frame: that one comes now.
        askForKeyFrame(encoder);
      }
    }
  }
  for (Client& c : clients) close(c.fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: saalwacht-stream [--display :N] [--fps 25] [--bitrate KBIT] [--quality CRF] "
                 "[--encoder auto|x264] [--fd N | --listen PORT]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A reader that went away shows as EPIPE on write.
  signal(SIGPIPE, SIG_IGN);

  const int keyInterval = 2 * o.fps;
  GstElement* encoder = o.encoder == "auto" ? hardwareEncoder(o, keyInterval) : nullptr;
  const bool hardware = encoder != nullptr;
  if (!encoder) encoder = softwareEncoder(o, keyInterval);
  if (!encoder) {
    std::fprintf(stderr, "saalwacht-stream: no H.264 encoder (x264enc from gstreamer1.0-plugins-ugly)\n");
    return 1;
  }

  GstElement* pipeline = gst_pipeline_new("teacher-screen");
  GstElement* source = make("ximagesrc", pipeline);
  GstElement* rate = make("capsfilter", pipeline);
  GstElement* convert = make("videoconvert", pipeline);
  GstElement* format = make("capsfilter", pipeline);
  gst_bin_add(GST_BIN(pipeline), encoder);
  // h264parse (plugins-bad) puts SPS/PPS before every key frame; without it
  // x264enc's byte stream repeats them itself.
  GstElement* parse = make("h264parse", pipeline);
  GstElement* h264caps = make("capsfilter", pipeline);
  GstElement* sink = make("appsink", pipeline);
  if (!source || !rate || !convert || !format || !h264caps || !sink) {
    std::fprintf(stderr, "saalwacht-stream: GStreamer elements missing (gstreamer1.0-x, plugins-base)\n");
    return 1;
  }
  if (!o.display.empty()) g_object_set(source, "display-name", o.display.c_str(), nullptr);
  g_object_set(source, "show-pointer", TRUE, "use-damage", FALSE, nullptr);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, o.fps, 1, nullptr);
  g_object_set(rate, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // 4:2:0, which every decoder on the PCs takes (hardware ones included).
  caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, hardware ? "NV12" : "I420", nullptr);
  g_object_set(format, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (parse) g_object_set(parse, "config-interval", -1, nullptr);
  caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(h264caps, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "sync", FALSE, "max-buffers", 8u, nullptr);

  bool linked = gst_element_link_many(source, rate, convert, format, encoder, nullptr);
  linked = linked && (parse ? gst_element_link_many(encoder, parse, h264caps, sink, nullptr)
                            : gst_element_link_many(encoder, h264caps, sink, nullptr));
  if (!linked) {
    std::fprintf(stderr, "saalwacht-stream: cannot link the pipeline\n");
    gst_object_unref(pipeline);
    return 1;
  }
  std::fprintf(stderr, "saalwacht-stream: encoder %s\n", GST_OBJECT_NAME(gst_element_get_factory(encoder)));

  int listener = -1;
  if (o.listenPort >= 0) {
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 || (listener = listenOn(o.listenPort)) < 0) {
      std::fprintf(stderr, "saalwacht-stream: cannot listen on 127.0.0.1:%d: %s\n", o.listenPort,
                   std::strerror(errno));
      gst_object_unref(pipeline);
      return 1;
    }
  }

  int status = 0;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "saalwacht-stream: the pipeline does not start\n");
    status = 1;
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  if (status == 0 && listener >= 0) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    // The caller waits for this line to know the port is served.
    std::printf("PORT=%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    status = serve(listener, bus, sink, encoder);
    close(listener);
  } else if (status == 0) {
    status = writeToFd(o.fd, bus, sink);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return status;
}
