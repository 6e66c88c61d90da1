// The teacher's screen from one display to another: saalwacht-stream on a
// "teacher" Xvfb, its output piped into swempf on a "student" Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "piped_process.h"
#include "protocol/teacher_stream.h"
#include "x11_test_util.h"
#include "xvfb.h"

namespace saalwacht::helpers_test {
namespace {

using namespace std::chrono_literals;
using saalwacht::testing::Pipe;
using saalwacht::testing::PipedProcess;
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

// How swempf ends when the stream on its stdin stops, breaks or ends.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe input;
    PipedProcess receiver;
    ASSERT_TRUE(receiver.start(SWEMPF_EXE, {"--timeout-ms", "500"}, input.read, -1, {{"DISPLAY", studentX.name()}}));
    input.closeRead();
    if (!c.bytes.empty()) ASSERT_EQ(write(input.write, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    if (c.closeInput) input.closeWrite();
    EXPECT_TRUE(exitedWith(receiver.waitFor(10s), c.exitCode)) << receiver.errors();
  }
}

}  // namespace
}  // namespace saalwacht::helpers_test
