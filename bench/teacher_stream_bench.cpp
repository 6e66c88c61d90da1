// The teacher's screen as one H.264 stream for the whole class, on this
// machine: one saalwacht-stream on a 1920x1080 teacher display (private Xvfb),
// its units fanned out (protocol FanOut) to 1, 8 and 32 receivers, each
// behind its own pipe as its channel would be. Three kinds of content:
//  - office: a full-screen page of text that changes every second;
//  - video: videotestsrc's moving ball, full screen at 25 fps;
//  - busy video: its moving zone plate, every pixel changing every frame,
//    harder than any film, to see the bitrate cap hold.
// Per run: the sender's CPU (its process), the fan-out's CPU (the threads
// that read the sender and write to the receivers), encoded bytes/s in all
// and per receiver, frames/s at a receiver, units dropped. The receivers
// here only read their pipe and take the units apart; decoding is each PC's
// own work. Baseline: 1 receiver, in the same run; the ratio 32 against 1
// says what each further PC costs the teacher.
// Then the latency: one real swempf on a student Xvfb behind the fan-out;
// time from a colour change on the teacher's screen until the student's
// screen shows it, median of 30.
// The same rounds through VNC, side by side, once the sender has ended (the
// two never share the machine): x11vnc on the same teacher display, flags as
// the shipped configuration has them, and 1, 8 and 32 viewers in this
// process (libvncclient, a thread each, the whole screen unscaled, asking
// what a listening TigerVNC viewer asks and asking again after every
// update). The viewers decode into their framebuffers and draw nothing; their
// decoding runs on the same two cores and is shown beside x11vnc's CPU.
// Per run: x11vnc's CPU, bytes/s in all and per viewer (TCP_INFO), frames/s
// at the slowest viewer, ratios against 1 viewer. Its latency: the same
// colour changes until one viewer's framebuffer (not a screen) shows them.
// Run: build/bin/teacher_stream_bench
//   (needs Xvfb, x11vnc, GStreamer with x264enc and avdec_h264)

#include <rfb/rfbclient.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <linux/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "median.h"
#include "piped_process.h"
#include "protocol/teacher_stream.h"
#include "x11_test_util.h"
#include "xvfb.h"

using namespace std::chrono;
using namespace saalwacht;
namespace ts = protocol::teacher_stream;
using helpers_test::Rgb;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kWarmUp = milliseconds(2500);  // a new receiver waits for a key frame (2 s)
constexpr auto kMeasure = seconds(6);
constexpr int kLatencyRuns = 30;
constexpr const char* kContents[] = {"office", "video", "busy"};
// Where the latency looks, away from the pointer, which is drawn in the middle.
constexpr int kSpotX = 200, kSpotY = 150;

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The sender's units, read on one thread and offered to every receiver.
class Hub {
 public:
  explicit Hub(int input) : input_(input), thread_([this] { run(); }) {}
  ~Hub() {
    stop_ = true;
    cv_.notify_all();
    thread_.join();
  }

  ts::FanOut::ReceiverId add() {
    std::lock_guard lock(mutex_);
    return fan_.addReceiver();
  }
  void remove(ts::FanOut::ReceiverId id) {
    std::lock_guard lock(mutex_);
    fan_.removeReceiver(id);
  }
  ts::FanOut::Stats stats(ts::FanOut::ReceiverId id) {
    std::lock_guard lock(mutex_);
    return fan_.stats(id);
  }
  // Blocks until the receiver has a unit or `stopping` is set.
  std::optional<ts::Unit> take(ts::FanOut::ReceiverId id, const std::atomic<bool>& stopping) {
    std::unique_lock lock(mutex_);
    std::optional<ts::Unit> u;
    cv_.wait(lock, [&] { return stopping || stop_ || (u = fan_.take(id)).has_value(); });
    return u;
  }
  void wake() { cv_.notify_all(); }
  std::uint64_t encodedBytes() const { return encodedBytes_; }
  std::uint64_t units() const { return units_; }
  double cpuSeconds() const { return cpu_; }
  bool broken() const { return broken_; }

 private:
  void run() {
    ts::UnitReader reader;
    std::vector<std::uint8_t> chunk(256 * 1024);
    while (!stop_) {
      const ssize_t n = read(input_, chunk.data(), chunk.size());
      if (n <= 0) break;
      if (!reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)))) {
        broken_ = true;
        break;
      }
      {
        std::lock_guard lock(mutex_);
        while (auto u = reader.next()) {
          encodedBytes_ += u->size() + ts::kHeaderBytes;
          ++units_;
          fan_.push(*u);
        }
      }
      cv_.notify_all();
      cpu_ = threadCpuSeconds();
    }
  }

  int input_;
  std::mutex mutex_;
  std::condition_variable cv_;
  ts::FanOut fan_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> broken_{false};
  std::atomic<std::uint64_t> encodedBytes_{0};
  std::atomic<std::uint64_t> units_{0};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

// One receiver: a writer thread moves its units into a pipe (its channel);
// the PC's end reads the pipe and takes the units apart.
class Receiver {
 public:
  Receiver(Hub& hub, int output = -1) : hub_(hub), id_(hub.add()), output_(output) {
    if (output_ < 0) {
      output_ = pipe_.write;
      reader_ = std::thread([this] { readBack(); });
    }
    writer_ = std::thread([this] { write(); });
  }
  ~Receiver() {
    stopping_ = true;
    hub_.wake();
    writer_.join();
    hub_.remove(id_);
    pipe_.closeWrite();
    if (reader_.joinable()) reader_.join();
  }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t units() const { return units_; }
  double writerCpu() const { return cpu_; }
  ts::FanOut::Stats stats() { return hub_.stats(id_); }

 private:
  void write() {
    std::vector<std::uint8_t> frame;
    while (!stopping_) {
      auto u = hub_.take(id_, stopping_);
      if (!u) continue;
      frame.clear();
      ts::appendUnit(frame, *u);
      if (!writeAll(output_, frame.data(), frame.size())) break;
      cpu_ = threadCpuSeconds();
    }
  }
  void readBack() {
    ts::UnitReader reader;
    std::vector<std::uint8_t> chunk(256 * 1024);
    for (;;) {
      const ssize_t n = read(pipe_.read, chunk.data(), chunk.size());
      if (n <= 0 || !reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)))) break;
      bytes_ += static_cast<std::uint64_t>(n);
      while (reader.next()) ++units_;
    }
  }

  Hub& hub_;
  ts::FanOut::ReceiverId id_;
  testing::Pipe pipe_;
  int output_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_{0}, units_{0};
  std::atomic<double> cpu_{0};
  std::thread writer_, reader_;
};

// A full-screen page of text, new every second, on its own connection.
class OfficePage {
 public:
  explicit OfficePage(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~OfficePage() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return;
    const Window w = helpers_test::createFilledWindow(d, 0, 0, kWidth, kHeight, {255, 255, 255});
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, BlackPixel(d, DefaultScreen(d)));
    for (int second = 0; !stop_; ++second) {
      XClearWindow(d, w);
      for (int line = 0; line < 78; ++line)
        for (int column = 0; column < 2; ++column) {
          char text[200];
          const int n = std::snprintf(text, sizeof text,
                                      "%4d  Sekunde %5d: Der Unterricht beginnt mit einer Wiederholung, Seite %d, "
                                      "Aufgabe %d (%c)",
                                      line + 1, second, 40 + line % 7, (line * 7 + second) % 23,
                                      'a' + (line + second) % 26);
          XDrawString(d, w, gc, 20 + column * 960, 14 + line * 13, text, n);
        }
      XSync(d, False);
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A moving picture from videotestsrc, full screen at 25 fps, drawn by ximagesink.
class Film {
 public:
  Film(const std::string& display, const std::string& pattern) {
    GError* err = nullptr;
    const std::string desc = "videotestsrc is-live=true " + pattern + " ! video/x-raw,width=" + std::to_string(kWidth) +
                             ",height=" + std::to_string(kHeight) +
                             ",framerate=25/1 ! videoconvert ! ximagesink display=" + display;
    pipeline_ = gst_parse_launch(desc.c_str(), &err);
    if (err) {
      std::fprintf(stderr, "teacher_stream_bench: %s\n", err->message);
      g_clear_error(&err);
    }
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Film() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  explicit operator bool() const { return pipeline_ != nullptr; }

 private:
  GstElement* pipeline_ = nullptr;
};

// One kind of content on the teacher's screen while this lives.
struct Content {
  Content(const std::string& kind, const std::string& display) {
    if (kind == "office") page = std::make_unique<OfficePage>(display);
    else if (kind == "video") film = std::make_unique<Film>(display, "pattern=ball");
    else film = std::make_unique<Film>(display, "pattern=zone-plate kx2=20 ky2=20 kt=1");
    std::this_thread::sleep_for(seconds(1));
  }
  std::unique_ptr<OfficePage> page;
  std::unique_ptr<Film> film;
};

// One VNC viewer in this process: libvncclient on its own thread, the whole
// screen unscaled, the encodings and levels of a listening TigerVNC viewer.
// libvncclient itself asks for the next incremental update as soon as one
// has arrived, before FinishedFrameBufferUpdate, as a viewer does.
class Viewer {
 public:
  explicit Viewer(int port) {
    client_ = rfbGetClient(8, 3, 4);
    if (!client_) return;
    client_->format.redShift = 16;
    client_->format.greenShift = 8;
    client_->format.blueShift = 0;
    rfbClientSetClientData(client_, &kTag, this);
    client_->GotFrameBufferUpdate = [](rfbClient* c, int, int, int, int) { of(c)->changed_ = true; };
    client_->FinishedFrameBufferUpdate = [](rfbClient* c) { of(c)->finished(); };
    client_->appData.encodingsString = "tight copyrect zrle hextile zlib raw";
    client_->appData.qualityLevel = 9;
    client_->appData.compressLevel = 2;
    client_->appData.shareDesktop = TRUE;
    client_->appData.viewOnly = TRUE;
    client_->appData.useRemoteCursor = TRUE;
    // x11vnc needs a moment before it listens.
    const auto until = steady_clock::now() + seconds(10);
    while (!ConnectToRFBServer(client_, "127.0.0.1", port)) {
      if (steady_clock::now() > until) return;
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (!InitialiseRFBConnection(client_)) return;
    client_->width = client_->si.framebufferWidth;
    client_->height = client_->si.framebufferHeight;
    // What libvncclient's own incremental requests ask for.
    client_->updateRect = {0, 0, client_->width, client_->height};
    if (!client_->MallocFrameBuffer(client_) || !SetFormatAndEncodings(client_) ||
        !SendFramebufferUpdateRequest(client_, 0, 0, client_->width, client_->height, FALSE))
      return;
    thread_ = std::thread([this] { run(); });
  }
  ~Viewer() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (!client_) return;
    std::free(client_->frameBuffer);  // not rfbClientCleanup's
    rfbClientCleanup(client_);
  }
  // Ends the connection at once, so that x11vnc never waits on a viewer
  // that no longer reads.
  void stop() {
    stop_ = true;
    if (client_ && client_->sock != RFB_INVALID_SOCKET) ::shutdown(client_->sock, SHUT_RDWR);
  }
  bool running() const { return thread_.joinable(); }
  bool lost() const { return lost_; }
  std::uint64_t frames() const { return frames_; }
  double cpuSeconds() const { return cpu_; }
  std::uint64_t bytes() const {
    tcp_info info{};
    socklen_t n = sizeof info;
    return getsockopt(client_->sock, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 ? info.tcpi_bytes_received : 0;
  }
  // The framebuffer at the latency's spot after the last update.
  Rgb spot() const {
    const std::uint32_t p = spot_;
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }

 private:
  static inline int kTag;
  static Viewer* of(rfbClient* c) { return static_cast<Viewer*>(rfbClientGetClientData(c, &kTag)); }

  void finished() {
    if (!changed_) return;
    changed_ = false;
    ++frames_;
    spot_ = reinterpret_cast<const std::uint32_t*>(client_->frameBuffer)[kSpotY * client_->width + kSpotX];
  }
  void run() {
    while (!stop_) {
      const int ready = WaitForMessage(client_, 100000);
      bool handled = ready >= 0;
      // A message that came with the one before waits in libvncclient's buffer, unseen by select().
      if (ready > 0) {
        do handled = HandleRFBServerMessage(client_);
        while (handled && client_->buffered > 0);
      }
      if (!handled) {
        lost_ = !stop_;
        break;
      }
      cpu_ = threadCpuSeconds();
    }
  }

  rfbClient* client_ = nullptr;
  bool changed_ = false;  // the viewer thread's own
  std::atomic<bool> stop_{false}, lost_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint32_t> spot_{0};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

struct Figures {
  double senderCpu = 0;   // share of one core; x11vnc's for VNC
  double fanOutCpu = 0;   // share of one core; the viewers' decoding for VNC
  double encodedBps = 0;  // the stream itself
  double totalBps = 0;    // to all receivers
  double perReceiverBps = 0;
  double receiverFps = 0;  // the slowest receiver's
  std::uint64_t dropped = 0;
};

Figures measure(Hub& hub, pid_t sender, int receivers) {
  std::vector<std::unique_ptr<Receiver>> rs;
  for (int i = 0; i < receivers; ++i) rs.push_back(std::make_unique<Receiver>(hub));
  std::this_thread::sleep_for(kWarmUp);

  auto snapshotBytes = [&] {
    std::uint64_t b = 0;
    for (auto& r : rs) b += r->bytes();
    return b;
  };
  auto snapshotWriterCpu = [&] {
    double c = 0;
    for (auto& r : rs) c += r->writerCpu();
    return c;
  };
  std::vector<std::uint64_t> units0;
  for (auto& r : rs) units0.push_back(r->units());
  std::uint64_t dropped0 = 0;
  for (auto& r : rs) dropped0 += r->stats().droppedUnits;
  const double sender0 = processCpuSeconds(sender), hub0 = hub.cpuSeconds(), writers0 = snapshotWriterCpu();
  const std::uint64_t encoded0 = hub.encodedBytes(), bytes0 = snapshotBytes();
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double secs = duration<double>(steady_clock::now() - t0).count();

  Figures f;
  f.senderCpu = (processCpuSeconds(sender) - sender0) / secs;
  f.fanOutCpu = (hub.cpuSeconds() - hub0 + snapshotWriterCpu() - writers0) / secs;
  f.encodedBps = static_cast<double>(hub.encodedBytes() - encoded0) / secs;
  f.totalBps = static_cast<double>(snapshotBytes() - bytes0) / secs;
  f.perReceiverBps = f.totalBps / receivers;
  f.receiverFps = 1e9;
  for (std::size_t i = 0; i < rs.size(); ++i)
    f.receiverFps = std::min(f.receiverFps, static_cast<double>(rs[i]->units() - units0[i]) / secs);
  for (auto& r : rs) f.dropped += r->stats().droppedUnits;
  f.dropped -= dropped0;
  return f;
}

void print(const char* content, int receivers, const Figures& f, const Figures& base) {
  std::printf("%-6s %2d PCs: sender CPU %5.1f %% (x%.2f)  fan-out CPU %5.2f %% (x%.2f)  stream %7.1f kB/s  "
              "all PCs %8.1f kB/s (x%.2f)  per PC %7.1f kB/s  slowest PC %4.1f frames/s  dropped %llu\n",
              content, receivers, 100 * f.senderCpu, f.senderCpu / base.senderCpu, 100 * f.fanOutCpu,
              base.fanOutCpu > 0 ? f.fanOutCpu / base.fanOutCpu : 0.0, f.encodedBps / 1000, f.totalBps / 1000,
              f.totalBps / base.totalBps, f.perReceiverBps / 1000, f.receiverFps,
              static_cast<unsigned long long>(f.dropped));
}

// x11vnc's share for `viewers` viewers; nothing when one did not connect.
std::optional<Figures> measureVnc(int port, pid_t server, int viewers) {
  std::vector<std::unique_ptr<Viewer>> vs;
  for (int i = 0; i < viewers; ++i) {
    vs.push_back(std::make_unique<Viewer>(port));
    if (!vs.back()->running()) return std::nullopt;
  }
  std::this_thread::sleep_for(kWarmUp);  // the whole screen, once to each

  auto viewersCpu = [&] {
    double c = 0;
    for (auto& v : vs) c += v->cpuSeconds();
    return c;
  };
  std::vector<std::uint64_t> frames0, bytes0;
  for (auto& v : vs) frames0.push_back(v->frames()), bytes0.push_back(v->bytes());
  const double server0 = processCpuSeconds(server), viewers0 = viewersCpu();
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double secs = duration<double>(steady_clock::now() - t0).count();

  Figures f;
  f.senderCpu = (processCpuSeconds(server) - server0) / secs;
  f.fanOutCpu = (viewersCpu() - viewers0) / secs;
  f.receiverFps = 1e9;
  int lost = 0;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    f.totalBps += static_cast<double>(vs[i]->bytes() - bytes0[i]) / secs;
    f.receiverFps = std::min(f.receiverFps, static_cast<double>(vs[i]->frames() - frames0[i]) / secs);
    lost += vs[i]->lost();
  }
  f.perReceiverBps = f.totalBps / viewers;
  if (lost > 0) std::fprintf(stderr, "teacher_stream_bench: %d of %d viewers lost x11vnc\n", lost, viewers);
  for (auto& v : vs) v->stop();  // all at once
  return f;
}

void printVnc(const char* content, int viewers, const Figures& f, const Figures& base) {
  std::printf("%-6s %2d VNC viewers: x11vnc CPU %5.1f %% (x%.2f)  viewers' decoding here %5.1f %%  "
              "all viewers %8.1f kB/s (x%.2f)  per viewer %7.1f kB/s  slowest viewer %4.1f frames/s\n",
              content, viewers, 100 * f.senderCpu, base.senderCpu > 0 ? f.senderCpu / base.senderCpu : 0.0,
              100 * f.fanOutCpu, f.totalBps / 1000, base.totalBps > 0 ? f.totalBps / base.totalBps : 0.0,
              f.perReceiverBps / 1000, f.receiverFps);
}

void paint(Display* d, Window w, Rgb c) {
  XColor xc{};
  xc.red = static_cast<unsigned short>(c.r * 257);
  xc.green = static_cast<unsigned short>(c.g * 257);
  xc.blue = static_cast<unsigned short>(c.b * 257);
  XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &xc);
  XSetWindowBackground(d, w, xc.pixel);
  XClearWindow(d, w);
  XSync(d, False);
}

Rgb pixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return {};
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

// Milliseconds from each colour change of `w` until `shows` sees the colour;
// the first change is left out (a new receiver waits for its first key frame).
std::vector<double> latency(Display* d, Window w, const std::function<bool(Rgb)>& shows) {
  std::vector<double> ms;
  const Rgb colours[] = {{200, 60, 20}, {30, 190, 60}, {20, 60, 200}};
  for (int run = 0; run <= kLatencyRuns; ++run) {
    const Rgb c = colours[run % 3];
    paint(d, w, c);
    const auto t0 = steady_clock::now();
    bool seen = false;
    while (!(seen = shows(c)) && steady_clock::now() - t0 < seconds(5))
      std::this_thread::sleep_for(microseconds(500));
    const double t = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (run > 0 && seen) ms.push_back(t);
    std::this_thread::sleep_for(milliseconds(150 + 37 * (run % 5)));
  }
  return ms;
}

void printLatency(const char* path, std::vector<double> ms, const std::string& errors) {
  if (ms.empty()) {
    std::printf("latency %s: never showed the change\n%s", path, errors.c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("latency %s: median %.0f ms (min %.0f, max %.0f) of %zu changes\n", path, bench::median(ms),
              ms.front(), ms.back(), ms.size());
}

int freeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  close(s);
  return ok ? ntohs(a.sin_port) : -1;
}

void quiet(const char*, ...) {}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  signal(SIGPIPE, SIG_IGN);
  testing::XvfbDisplay teacherX, studentX;
  if (!teacherX.start(kWidth, kHeight) || !studentX.start(kWidth, kHeight)) {
    std::fprintf(stderr, "teacher_stream_bench: %s%s\n", teacherX.message().c_str(), studentX.message().c_str());
    return 1;
  }
  // Held for the whole run, so the servers never reset between phases.
  helpers_test::XConnection teacher(teacherX.name()), student(studentX.name());

  testing::Pipe stream;
  testing::PipedProcess sender;
  if (!sender.start(SAALWACHT_STREAM_EXE, {"--display", teacherX.name()}, -1, stream.write)) {
    std::fprintf(stderr, "teacher_stream_bench: saalwacht-stream does not start\n");
    return 1;
  }
  stream.closeWrite();
  Hub hub(stream.read);
  std::printf("teacher %dx%d, one sender (%s), fanned out; %d s per run after %d ms to the first key frame\n",
              kWidth, kHeight, SAALWACHT_STREAM_EXE, static_cast<int>(kMeasure.count()),
              static_cast<int>(kWarmUp.count()));

  for (const char* content : kContents) {
    const Content shown(content, teacherX.name());
    const auto shot = helpers_test::captureRoot(teacher.get());
    std::printf("%s: %.1f %% of the teacher's screen not black\n", content,
                100.0 * static_cast<double>(shot.countNotBlack(8)) / static_cast<double>(shot.pixels.size()));
    Figures base;
    for (int receivers : {1, 8, 32}) {
      const Figures f = measure(hub, sender.pid(), receivers);
      if (receivers == 1) base = f;
      print(content, receivers, f, base);
      std::fflush(stdout);
    }
  }
  if (hub.broken()) std::fprintf(stderr, "teacher_stream_bench: the sender's stream broke\n");

  // Latency: a full-screen colour on the teacher's screen, one real receiver.
  const Window colour = helpers_test::createFilledWindow(teacher.get(), 0, 0, kWidth, kHeight, {0, 0, 0});
  testing::Pipe toStudent;
  testing::PipedProcess swempf;
  if (!swempf.start(SWEMPF_EXE, {}, toStudent.read, -1, {{"DISPLAY", studentX.name()}})) return 1;
  toStudent.closeRead();
  std::vector<double> streamMs;
  {
    Receiver real(hub, toStudent.write);
    streamMs = latency(teacher.get(), colour, [&](Rgb c) {
      return helpers_test::closeTo(pixel(student.get(), kSpotX, kSpotY), c, 24);
    });
  }
  toStudent.closeWrite();
  swempf.waitFor(seconds(5));
  sender.signal(SIGTERM);
  sender.waitFor(seconds(5));

  // The same through x11vnc, as the shipped configuration starts it.
  rfbClientLog = rfbClientErr = quiet;
  const int port = freeLoopbackPort();
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  testing::PipedProcess vnc;
  if (port < 0 || !vnc.start("/usr/bin/x11vnc",
                             {"-display", teacherX.name(), "-rfbport", std::to_string(port), "-localhost",
                              "-noipv6", "-nopw", "-shared", "-forever", "-viewonly", "-quiet"},
                             null, null)) {
    std::fprintf(stderr, "teacher_stream_bench: x11vnc does not start\n");
    return 1;
  }
  close(null);
  std::printf("the same teacher display through x11vnc (port %d) and libvncclient viewers in this process, "
              "which decode and draw nothing\n", port);
  for (const char* content : kContents) {
    const Content shown(content, teacherX.name());
    Figures base;
    for (int viewers : {1, 8, 32}) {
      const auto f = measureVnc(port, vnc.pid(), viewers);
      if (!f) {
        std::fprintf(stderr, "teacher_stream_bench: a viewer did not get in\n%s", vnc.errors().c_str());
        return 1;
      }
      if (viewers == 1) base = *f;
      printVnc(content, viewers, *f, base);
      std::fflush(stdout);
    }
  }
  XRaiseWindow(teacher.get(), colour);
  std::vector<double> vncMs;
  {
    Viewer one(port);
    if (one.running())
      vncMs = latency(teacher.get(), colour, [&](Rgb c) { return helpers_test::closeTo(one.spot(), c, 24); });
  }
  vnc.signal(SIGTERM);
  vnc.waitFor(seconds(5));

  printLatency("teacher screen -> student screen (stream)", streamMs, swempf.errors());
  printLatency("teacher screen -> VNC viewer's framebuffer, not a screen (x11vnc)", vncMs, vnc.errors());
  return 0;
}
