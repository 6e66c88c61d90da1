// The teacher's screen as one H.264 stream for the whole class, on this
// machine: one saalwacht-stream on a 1920x1080 teacher display (private Xvfb),
// its units fanned out (protocol FanOut) to 1, 8 and 32 receivers, each
// behind its own pipe as its channel would be. Two kinds of content:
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
// Run: build/bin/teacher_stream_bench   (needs Xvfb, GStreamer with x264enc and avdec_h264)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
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

struct Figures {
  double senderCpu = 0;   // share of one core
  double fanOutCpu = 0;   // share of one core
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

  for (const char* content : {"office", "video", "busy"}) {
    std::unique_ptr<OfficePage> page;
    std::unique_ptr<Film> film;
    if (std::string(content) == "office") page = std::make_unique<OfficePage>(teacherX.name());
    else if (std::string(content) == "video") film = std::make_unique<Film>(teacherX.name(), "pattern=ball");
    else film = std::make_unique<Film>(teacherX.name(), "pattern=zone-plate kx2=20 ky2=20 kt=1");
    std::this_thread::sleep_for(seconds(1));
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
  std::vector<double> ms;
  {
    Receiver real(hub, toStudent.write);
    const Rgb colours[] = {{200, 60, 20}, {30, 190, 60}, {20, 60, 200}};
    // Away from the pointer, which is drawn in the middle.
    const int x = 200, y = 150;
    for (int run = 0; run <= kLatencyRuns; ++run) {
      const Rgb c = colours[run % 3];
      paint(teacher.get(), colour, c);
      const auto t0 = steady_clock::now();
      bool seen = false;
      while (!(seen = helpers_test::closeTo(pixel(student.get(), x, y), c, 24)) &&
             steady_clock::now() - t0 < seconds(5))
        std::this_thread::sleep_for(microseconds(500));
      const double t = duration<double, std::milli>(steady_clock::now() - t0).count();
      // The first change waits for the receiver's first key frame.
      if (run > 0 && seen) ms.push_back(t);
      std::this_thread::sleep_for(milliseconds(150 + 37 * (run % 5)));
    }
  }
  toStudent.closeWrite();
  swempf.waitFor(seconds(5));
  if (ms.empty()) {
    std::printf("latency: the student's screen never showed the change\n%s", swempf.errors().c_str());
  } else {
    std::sort(ms.begin(), ms.end());
    std::printf("latency teacher screen -> student screen: median %.0f ms (min %.0f, max %.0f) of %zu changes\n",
                bench::median(ms), ms.front(), ms.back(), ms.size());
  }
  sender.signal(SIGTERM);
  sender.waitFor(seconds(5));
  return 0;
}
