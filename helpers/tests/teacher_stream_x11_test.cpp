// The teacher's screen from one display to another: saalwacht-stream on a
// "teacher" Xvfb, its output piped into swempf on a "student" Xvfb, or
// served on a loopback port to several students at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "piped_process.h"
#include "protocol/teacher_stream.h"
#include "temp_dir.h"
#include "x11_test_util.h"
#include "xvfb.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xutil.h>

namespace saalwacht::helpers_test {
namespace {

using namespace std::chrono_literals;
using saalwacht::testing::Pipe;
using saalwacht::testing::PipedProcess;
using saalwacht::testing::TempDir;
using saalwacht::testing::XvfbDisplay;
namespace ts = saalwacht::protocol::teacher_stream;

// Colours away from the ends of the range, where 4:2:0 and the YUV round
// trip change them least.
constexpr Rgb kRed{200, 60, 20};
constexpr Rgb kGreen{30, 190, 60};
constexpr Rgb kStudentBlue{20, 60, 200};
constexpr int kTolerance = 16;

bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string lastSeen;

// Points across the whole screen, corners included; the pointer, drawn in
// the middle of the teacher's picture, falls between them.
bool showsEverywhere(Display* d, Rgb colour) {
  const Picture p = captureRoot(d);
  for (int fy = 0; fy <= 5; ++fy)
    for (int fx = 0; fx <= 5; ++fx) {
      const int x = fx * (p.width - 1) / 5;
      const int y = fy * (p.height - 1) / 5;
      if (!closeTo(p.at(x, y), colour, kTolerance)) {
        lastSeen = describe(p.at(x, y)) + " at " + std::to_string(x) + "," + std::to_string(y);
        return false;
      }
    }
  return true;
}

void repaint(Display* d, Window w, Rgb c) {
  const int screen = DefaultScreen(d);
  XColor xc{};
  xc.red = static_cast<unsigned short>(c.r * 257);
  xc.green = static_cast<unsigned short>(c.g * 257);
  xc.blue = static_cast<unsigned short>(c.b * 257);
  ASSERT_TRUE(XAllocColor(d, DefaultColormap(d, screen), &xc));
  XSetWindowBackground(d, w, xc.pixel);
  XClearWindow(d, w);
  XSync(d, False);
}

TEST(TeacherStreamX11, TheTeachersScreenFillsTheStudentsAndFollowsIt) {
  XvfbDisplay teacherX, studentX;
  ASSERT_TRUE(teacherX.start(640, 480)) << teacherX.message();
  // Another size of the same shape: the picture is scaled to fill it.
  ASSERT_TRUE(studentX.start(800, 600)) << studentX.message();
  XConnection teacher(teacherX.name()), student(studentX.name());
  ASSERT_TRUE(teacher && student);
  const Window teacherWindow = createFilledWindow(teacher.get(), 0, 0, 640, 480, kRed);
  createFilledWindow(student.get(), 0, 0, 800, 600, kStudentBlue);

  Pipe stream;
  PipedProcess sender, receiver;
  ASSERT_TRUE(sender.start(SAALWACHT_STREAM_EXE, {"--display", teacherX.name(), "--encoder", "x264"}, -1,
                           stream.write));
  ASSERT_TRUE(receiver.start(SWEMPF_EXE, {}, stream.read, -1, {{"DISPLAY", studentX.name()}}));
  stream.closeRead();
  stream.closeWrite();

  EXPECT_TRUE(pollUntil([&] { return showsEverywhere(student.get(), kRed); }, 15s))
      << lastSeen << "\n" << sender.errors() << receiver.errors();
  repaint(teacher.get(), teacherWindow, kGreen);
  EXPECT_TRUE(pollUntil([&] { return showsEverywhere(student.get(), kGreen); }, 10s))
      << lastSeen << "\n" << sender.errors() << receiver.errors();

  // One window, above the student's, that nobody listens to for input on.
  const auto windows = viewableWindowsOfClass(student.get(), "swempf");
  ASSERT_EQ(windows.size(), 1u);
  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(student.get(), windows[0], &attrs));
  EXPECT_TRUE(attrs.override_redirect);
  const long input = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     EnterWindowMask | LeaveWindowMask | FocusChangeMask;
  EXPECT_EQ(attrs.all_event_masks & input, 0);

  // The teacher stops: the stream ends, and with it the picture.
  sender.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(sender.waitFor(5s), 0)) << sender.errors();
  EXPECT_TRUE(exitedWith(receiver.waitFor(5s), 0)) << receiver.errors();
  EXPECT_TRUE(viewableWindowsOfClass(student.get(), "swempf").empty());
}

bool hasNal(const std::vector<std::uint8_t>& au, int type) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type) return true;
  return false;
}

TEST(TeacherStreamX11, KeyFramesCarryTheirParameterSetsAndTheSenderStopsWithItsReader) {
  XvfbDisplay teacherX;
  ASSERT_TRUE(teacherX.start(320, 240)) << teacherX.message();
  XConnection teacher(teacherX.name());
  ASSERT_TRUE(teacher);
  createFilledWindow(teacher.get(), 0, 0, 320, 240, kRed);

  Pipe stream;
  PipedProcess sender;
  // 10 fps: the second key frame, 2 s in, comes after 20 units.
  ASSERT_TRUE(sender.start(SAALWACHT_STREAM_EXE,
                           {"--display", teacherX.name(), "--encoder", "x264", "--fps", "10"}, -1, stream.write));
  stream.closeWrite();

  ts::UnitReader reader;
  std::vector<ts::Unit> keys;
  std::size_t units = 0;
  std::vector<std::uint8_t> chunk(65536);
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (keys.size() < 2 && std::chrono::steady_clock::now() < end) {
    const ssize_t n = read(stream.read, chunk.data(), chunk.size());
    ASSERT_GT(n, 0) << sender.errors();
    ASSERT_TRUE(reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)))) << reader.error();
    while (auto u = reader.next()) {
      if (units++ == 0) EXPECT_TRUE(u->key) << "the stream starts with a key frame";
      if (u->key) keys.push_back(*u);
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_GT(units, 2u);
  for (const ts::Unit& k : keys) {
    EXPECT_TRUE(hasNal(*k.bytes, 7)) << "SPS";
    EXPECT_TRUE(hasNal(*k.bytes, 8)) << "PPS";
    EXPECT_TRUE(hasNal(*k.bytes, 5)) << "IDR slice";
  }
  stream.closeRead();
  EXPECT_TRUE(exitedWith(sender.waitFor(5s), 0)) << sender.errors();
}

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool readableWithin(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

// A unix stream socket listening at path; -1 when it cannot.
int listenAt(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// How swempf ends when the stream on its stdin or socket stops, breaks or ends.
TEST(TeacherStreamX11, TheReceiverEndsWithItsStream) {
  XvfbDisplay studentX;
  ASSERT_TRUE(studentX.start(320, 240)) << studentX.message();
  struct Case {
    const char* what;
    std::string bytes;
    bool closeInput;
    int exitCode;
  };
  const Case cases[] = {
      {"the stream ends", "", true, 0},
      {"a unit is cut off by the end", std::string("SW\x01\x01", 4), true, 0},
      {"nothing comes for the time-out", "", false, 3},
      {"the stream is not ours", "GET / HTTP/1.1\r\n\r\n", false, 1},
  };
  TempDir dir;
  const auto path = dir.path() / "stream.sock";
  Fd listener(listenAt(path));
  ASSERT_GE(listener.fd, 0);
  const std::map<std::string, std::string> env{{"DISPLAY", studentX.name()}};
  for (const bool viaSocket : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (viaSocket ? ", on the socket" : ", on stdin"));
      Pipe input;
      Fd peer;
      PipedProcess receiver;
      int feed = input.write;
      if (viaSocket) {
        ASSERT_TRUE(receiver.start(SWEMPF_EXE, {"--timeout-ms", "500", "--socket", path.string()}, -1, -1, env));
        ASSERT_TRUE(readableWithin(listener.fd, 10s)) << receiver.errors();
        feed = peer.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(feed, 0);
      } else {
        ASSERT_TRUE(receiver.start(SWEMPF_EXE, {"--timeout-ms", "500"}, input.read, -1, env));
      }
      input.closeRead();
      if (!c.bytes.empty()) {
        ASSERT_EQ(write(feed, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      }
      if (c.closeInput) viaSocket ? void(shutdown(feed, SHUT_WR)) : input.closeWrite();
      EXPECT_TRUE(exitedWith(receiver.waitFor(10s), c.exitCode)) << receiver.errors();
    }
  }
  // Nobody at the socket: no stream at all.
  PipedProcess alone;
  ASSERT_TRUE(alone.start(SWEMPF_EXE, {"--socket", (dir.path() / "nobody.sock").string()}, -1, -1, env));
  EXPECT_TRUE(exitedWith(alone.waitFor(10s), 1)) << alone.errors();
}

// receiveBuffer > 0: that small a receive buffer, set before connecting.
int connectToPort(int port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port from the "PORT=<n>" line the sender prints once it listens; 0
// when no such line comes.
int announcedPort(int fd) {
  std::string line;
  char c = 0;
  while (readableWithin(fd, 10s) && read(fd, &c, 1) == 1 && c != '\n') line += c;
  if (c != '\n' || !line.starts_with("PORT=")) return 0;
  return std::atoi(line.c_str() + 5);
}

// The next unit on a connection, or nullopt when none comes in time.
std::optional<ts::Unit> nextUnit(int fd, ts::UnitReader& reader) {
  std::vector<std::uint8_t> chunk(65536);
  while (true) {
    if (auto u = reader.next()) return u;
    if (!readableWithin(fd, 10s)) return std::nullopt;
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n <= 0 || !reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)))) return std::nullopt;
  }
}

// Stands between swempf's unix socket and a connection to the sender: the
// stream goes one way, what swempf writes back is kept for the test.
class Relay {
 public:
  Relay(const std::filesystem::path& path, int port) : tcp_(connectToPort(port)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = tcp_ >= 0 && listener_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0 &&
          bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener_, 1) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t n = write(stop_[1], "x", 1);
      // Unblocks a write to a receiver that no longer reads.
      if (const int fd = unix_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
      thread_.join();
    }
    for (int fd : {tcp_, listener_, unix_.load(), stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool ok() const { return ok_; }
  std::string fromReceiver() const {
    std::lock_guard lock(mutex_);
    return fromReceiver_;
  }

 private:
  void run() {
    pollfd waitForReceiver[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(waitForReceiver, 2, -1) < 1 || waitForReceiver[1].revents) return;
    const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    unix_ = peer;
    std::vector<char> chunk(65536);
    bool streamOpen = true;
    while (true) {
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {peer, POLLIN, 0}, {streamOpen ? tcp_ : -1, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 || fds[0].revents) return;
      if (fds[1].revents) {
        const ssize_t n = recv(peer, chunk.data(), chunk.size(), 0);
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        fromReceiver_.append(chunk.data(), static_cast<std::size_t>(n));
      }
      if (fds[2].revents) {
        const ssize_t n = recv(tcp_, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
          // The sender ended: so does the stream swempf reads.
          shutdown(peer, SHUT_WR);
          streamOpen = false;
          continue;
        }
        for (ssize_t sent = 0, m = 0; sent < n; sent += m)
          if ((m = send(peer, chunk.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL)) <= 0) return;
      }
    }
  }

  int tcp_ = -1;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> unix_{-1};
  bool ok_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string fromReceiver_;
};

// Frames of fresh noise on the teacher's screen: the encoder's most bytes
// per frame, enough to fill a connection that does not read.
void paintNoise(Display* d, Window w, int width, int height, int frames) {
  GC gc = XCreateGC(d, w, 0, nullptr);
  auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4));
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  std::uint32_t seed = 12345;
  for (int f = 0; f < frames; ++f) {
    auto* pixels = reinterpret_cast<std::uint32_t*>(data);
    for (int i = 0; i < width * height; ++i) pixels[i] = (seed = seed * 1664525u + 1013904223u) >> 8;
    XPutImage(d, w, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d, False);
    std::this_thread::sleep_for(40ms);
  }
  XDestroyImage(image);  // frees data
  XFreeGC(d, gc);
}

TEST(TeacherStreamX11, OneSenderServesEveryStudentAndOneThatDoesNotReadHoldsUpNone) {
  XvfbDisplay teacherX;
  XvfbDisplay studentX[2];
  ASSERT_TRUE(teacherX.start(640, 480)) << teacherX.message();
  for (XvfbDisplay& x : studentX) ASSERT_TRUE(x.start(320, 240)) << x.message();
  XConnection teacher(teacherX.name()), studentB(studentX[0].name()), studentC(studentX[1].name());
  ASSERT_TRUE(teacher && studentB && studentC);
  Display* students[2] = {studentB.get(), studentC.get()};
  const Window teacherWindow = createFilledWindow(teacher.get(), 0, 0, 640, 480, kRed);
  for (Display* d : students) createFilledWindow(d, 0, 0, 320, 240, kStudentBlue);

  Pipe out;
  PipedProcess sender;
  ASSERT_TRUE(sender.start(SAALWACHT_STREAM_EXE, {"--display", teacherX.name(), "--encoder", "x264", "--listen", "0"},
                           -1, out.write));
  out.closeWrite();
  const int port = announcedPort(out.read);
  ASSERT_GT(port, 0) << sender.errors();

  TempDir dir;
  std::unique_ptr<Relay> relays[2];
  PipedProcess receivers[2];
  std::string errors;
  for (int i = 0; i < 2; ++i) {
    const auto path = dir.path() / ("student" + std::to_string(i) + ".sock");
    relays[i] = std::make_unique<Relay>(path, port);
    ASSERT_TRUE(relays[i]->ok());
    ASSERT_TRUE(receivers[i].start(SWEMPF_EXE, {"--socket", path.string()}, -1, -1,
                                   {{"DISPLAY", studentX[i].name()}}));
  }
  auto allErrors = [&] { return sender.errors() + receivers[0].errors() + receivers[1].errors(); };

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Told only once the teacher's picture is on the screen.
    EXPECT_TRUE(pollUntil([&] { return relays[i]->fromReceiver() == "R"; }, 15s)) << allErrors();
    EXPECT_TRUE(showsEverywhere(students[i], kRed)) << lastSeen << "\n" << allErrors();
  }

  // A PC that stops reading: its queue fills to the fan-out's bound while
  // the noise runs, and the others must still get the next change.
  Fd stuck(connectToPort(port, 4096));
  ASSERT_GE(stuck.fd, 0);
  paintNoise(teacher.get(), teacherWindow, 640, 480, 100);
  repaint(teacher.get(), teacherWindow, kGreen);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pollUntil([&] { return showsEverywhere(students[i], kGreen); }, 15s))
        << lastSeen << "\n" << allErrors();
  }

  // The teacher stops: every stream ends, and swempf said nothing but 'R'.
  sender.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(sender.waitFor(5s), 0)) << sender.errors();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(exitedWith(receivers[i].waitFor(5s), 0)) << receivers[i].errors();
    EXPECT_EQ(relays[i]->fromReceiver(), "R");
  }
}

// A red 320x240 teacher display and a sender serving it on a free loopback
// port at 10 frames a second: a key frame every 20 units unless one is
// asked for.
struct ListeningSender {
  XvfbDisplay display;
  std::optional<XConnection> teacher;
  Pipe out;
  PipedProcess process;
  int port = 0;

  ::testing::AssertionResult start() {
    if (!display.start(320, 240)) return ::testing::AssertionFailure() << display.message();
    teacher.emplace(display.name());
    if (!*teacher) return ::testing::AssertionFailure() << "no connection to " << display.name();
    createFilledWindow(teacher->get(), 0, 0, 320, 240, kRed);
    if (!process.start(SAALWACHT_STREAM_EXE,
                       {"--display", display.name(), "--encoder", "x264", "--fps", "10", "--listen", "0"}, -1,
                       out.write)) {
      return ::testing::AssertionFailure() << "saalwacht-stream does not start";
    }
    out.closeWrite();
    port = announcedPort(out.read);
    if (port <= 0) return ::testing::AssertionFailure() << "no port announced: " << process.errors();
    return ::testing::AssertionSuccess();
  }
};

// Another user of the teacher PC finds the sender's port on 127.0.0.1: he
// gets nothing of the teacher's screen, and the teacher's own connection
// still does.
TEST(TeacherStreamX11, AnotherUserOfTheTeacherPcGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's program needs root to start";
  ListeningSender sender;
  ASSERT_TRUE(sender.start());
  const int port = sender.port;

  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t intruder = fork();
  if (intruder == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int s = connectToPort(port);
    if (s < 0) _exit(3);
    // What he reads before the sender closes on him (3 s at most).
    timeval wait{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    const ssize_t n = read(s, buffer, sizeof buffer);
    const long got = n > 0 ? n : 0;
    (void)!write(result[1], &got, sizeof got);
    _exit(0);
  }
  close(result[1]);
  int status = 0;
  ASSERT_EQ(waitpid(intruder, &status, 0), intruder);
  long got = -1;
  ASSERT_EQ(read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got)) << "status " << status;
  close(result[0]);
  EXPECT_EQ(got, 0);

  Fd own(connectToPort(port));
  ASSERT_GE(own.fd, 0);
  ts::UnitReader reader;
  const auto u = nextUnit(own.fd, reader);
  ASSERT_TRUE(u) << sender.process.errors();
  EXPECT_TRUE(u->key);
  sender.process.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(sender.process.waitFor(5s), 0)) << sender.process.errors();
}

TEST(TeacherStreamX11, AConnectionJoiningMidStreamStartsWithAKeyFrameMadeForIt) {
  ListeningSender sender;
  ASSERT_TRUE(sender.start());
  const int port = sender.port;

  Fd first(connectToPort(port));
  ASSERT_GE(first.fd, 0);
  ts::UnitReader firstReader;
  constexpr int kJoinAt = 30;
  int lastKey = -1;
  for (int i = 0; i < kJoinAt; ++i) {
    const auto u = nextUnit(first.fd, firstReader);
    ASSERT_TRUE(u) << sender.process.errors();
    if (i == 0) {
      EXPECT_TRUE(u->key) << "the first connection starts with a key frame";
    }
    if (u->key) lastKey = i;
  }

  Fd joining(connectToPort(port));
  ASSERT_GE(joining.fd, 0);
  ts::UnitReader joiningReader;
  const auto joined = nextUnit(joining.fd, joiningReader);
  ASSERT_TRUE(joined) << sender.process.errors();
  EXPECT_TRUE(joined->key);

  // The same unit on the first connection comes before the next key frame
  // the encoder would have made by itself.
  int at = kJoinAt;
  for (; at < kJoinAt + 60; ++at) {
    const auto u = nextUnit(first.fd, firstReader);
    ASSERT_TRUE(u) << sender.process.errors();
    if (u->timeUs == joined->timeUs) {
      EXPECT_TRUE(u->key);
      break;
    }
  }
  EXPECT_LT(at, lastKey + 20) << "the joining connection waited for the periodic key frame";

  sender.process.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(sender.process.waitFor(5s), 0)) << sender.process.errors();
}

}  // namespace
}  // namespace saalwacht::helpers_test
