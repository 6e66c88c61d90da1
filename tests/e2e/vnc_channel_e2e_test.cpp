// End to end: the console's VNC streams on a channel to a real kursdienst,
// which starts the real x11vnc on a private Xvfb and lets the console in
// through its own authentication; the teacher's screen the other way, to the
// real viewer the service starts, or as one encoded stream to the real
// swempf; and what a student can do against these programs on the same
// machine.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/secure_session.h"
#include "crypto/signing.h"
#include "platform/system.h"
#include "end_child.h"
#include "student_pc.h"
#include "temp_dir.h"
#include "temporary_user.h"
#include "xvfb.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

#include "x11_test_util.h"

namespace saalwacht::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using helpers_test::Rgb;
using helpers_test::XConnection;
using protocol::StreamPurpose;
using testing::runAs;
using testing::TemporaryUser;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Big-endian two bytes, as RFB wants; char(v) keeps the low byte, so u16(320) gives 0x01 0x40.
std::string u16(int v) { return {char(v >> 8), char(v)}; }
// Reads four bytes at `at` as a big-endian unsigned number; the caller must make sure that `at`
// plus 4 lies within b.
std::uint32_t readU32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}
int readU16(std::string_view b, std::size_t at) { return std::uint8_t(b[at]) << 8 | std::uint8_t(b[at + 1]); }

// The console's end of a channel, as its forwarder drives one.
struct ChannelConsole {
  // Connects to the PC's port 4000, then queues the session's opening output in `pending` and
  // sends it at once, so the handshake begins before any test step.
  ChannelConsole(const std::string& address, const crypto::PrivateKey& key)
      : socket(io), session(crypto::SecureSession::console(key, std::nullopt)) {
    socket.connect({asio::ip::make_address(address), 4000});
    socket.non_blocking(true);
    pending = session.start();
    send();
  }

  // Drains `pending` and then all session output. Each chunk is written with the socket briefly
  // blocking, so asio::write delivers it whole; write errors are ignored and surface later as read
  // errors in until().
  void send() {
    for (std::string out = pending + session.takeOutput(); !out.empty(); out = session.takeOutput()) {
      pending.clear();
      socket.non_blocking(false);
      asio::error_code error;
      asio::write(socket, asio::buffer(out), error);
      socket.non_blocking(true);
    }
  }

  // Reads and writes until `done` holds; false when it did not in time.
  template <typename Done>
  bool until(Done done, std::chrono::milliseconds limit = 10s) {
    // Each pass sends first, so bytes queued by `done` or by relaying leave before the next read.
    // A would-block read sleeps 1 ms; a socket error or a rejected frame ends the loop with
    // done()'s last answer.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 65536> buffer{};
    while (std::chrono::steady_clock::now() < deadline) {
      send();
      if (done()) return true;
      asio::error_code error;
      const std::size_t n = socket.read_some(asio::buffer(buffer), error);
      if (error == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (error) return done();
      std::vector<crypto::SecureSession::Event> events;
      if (!session.receive(std::string_view(buffer.data(), n), events)) return done();
      for (const auto& event : events) {
        // All readable data of the event's stream is taken into `received`, so bytes pile up there
        // until take() or a relay consumes them.
        received[event.id] += session.streams().read(event.id);
        if (event.kind == crypto::SecureSession::Event::Kind::Finished ||
            event.kind == crypto::SecureSession::Event::Kind::Reset) {
          // Finished and Reset both count as ended; resets records which of them were a reset.
          ended.insert(event.id);
        }
        if (event.kind == crypto::SecureSession::Event::Kind::Reset) resets.insert(event.id);
      }
    }
    return false;
  }

  void write(protocol::StreamId id, const std::string& bytes) {
    EXPECT_EQ(session.streams().write(id, bytes), bytes.size());
    send();
  }

  // Takes `n` bytes of what arrived on `id`; nothing when they do not come.
  std::optional<std::string> take(protocol::StreamId id, std::size_t n) {
    // Waits until n bytes arrived or the stream ended; a stream that ended short, or a timeout,
    // yields nothing, e.g. 10 of 12 bytes then Finished.
    if (!until([&] { return received[id].size() >= n || ended.count(id); }) || received[id].size() < n) {
      return std::nullopt;
    }
    // Only the first n bytes are consumed; the rest stays for the next take().
    std::string part = received[id].substr(0, n);
    received[id].erase(0, n);
    return part;
  }

  // io is declared before socket so it is constructed first; the socket's constructor uses it.
  asio::io_context io;
  tcp::socket socket;
  crypto::SecureSession session;
  std::string pending;
  std::map<protocol::StreamId, std::string> received;
  std::set<protocol::StreamId> ended;
  std::set<protocol::StreamId> resets;
};

// The RFB client on one stream: None, then a 32-bit true-colour screen.
struct RfbClient {
  // Opens a stream of the given purpose on the channel; if the open fails, id falls back to 0 and
  // the failure is recorded as a test failure.
  RfbClient(ChannelConsole& c, StreamPurpose purpose) : console(c) {
    const auto opened = console.session.streams().open(purpose);
    EXPECT_TRUE(opened);
    id = opened.value_or(0);
  }

  // Through the handshake to ServerInit; false (with why) when it fails.
  ::testing::AssertionResult handshake() {
    const auto version = console.take(id, 12);
    if (version != "RFB 003.008\n") return ::testing::AssertionFailure() << "no RFB 3.8";
    console.write(id, "RFB 003.008\n");
    const auto types = console.take(id, 2);
    // One security type offered, type 1 (None): the service does its own authentication on the
    // channel, so RFB asks for none.
    if (types != std::string("\x01\x01", 2)) return ::testing::AssertionFailure() << "security None not offered alone";
    console.write(id, "\x01");
    const auto result = console.take(id, 4);
    if (!result || readU32(*result, 0) != 0) return ::testing::AssertionFailure() << "security result not OK";
    // ClientInit with the shared flag set, so a second client, like the viewer later, does not
    // disconnect this one.
    console.write(id, "\x01");  // shared
    // ServerInit's fixed part: width, height, a 16-byte pixel format, then the name length at
    // offset 20.
    const auto init = console.take(id, 24);
    if (!init) return ::testing::AssertionFailure() << "no ServerInit";
    width = readU16(*init, 0);
    height = readU16(*init, 2);
    if (!console.take(id, readU32(*init, 20))) return ::testing::AssertionFailure() << "no desktop name";
    // 32 bits per pixel, depth 24, little endian, true colour, 8 bits each at 16, 8, 0.
    std::string format = std::string("\x00\x00\x00\x00", 4) + std::string("\x20\x18\x00\x01", 4) + u16(255) +
                         u16(255) + u16(255) + std::string("\x10\x08\x00\x00\x00\x00", 6);
    console.write(id, format);
    // SetEncodings: type 2, padding, count 1, encoding 0 (Raw), so update() can decode every
    // rectangle byte for byte.
    console.write(id, std::string("\x02\x00", 2) + u16(1) + std::string(4, '\0'));  // Raw only
    // One packed pixel per screen point, e.g. 320 x 240 = 76800, all 0 until an update fills them.
    pixels.assign(std::size_t(width) * height, 0);
    return ::testing::AssertionSuccess();
  }

  // Asks for the whole screen and takes the update.
  bool update() {
    // FramebufferUpdateRequest, not incremental, for the whole screen, so the answer covers every
    // pixel.
    console.write(id, std::string("\x03\x00", 2) + u16(0) + u16(0) + u16(width) + u16(height));
    const auto head = console.take(id, 4);
    // A message type other than 0 (FramebufferUpdate) fails; the rectangle count sits at offset 2.
    if (!head || (*head)[0] != 0) return false;
    for (int rect = readU16(*head, 2); rect > 0; --rect) {
      const auto header = console.take(id, 12);
      // The encoding at offset 8 must be Raw (0); then each rectangle carries w*h*4 bytes.
      if (!header || readU32(*header, 8) != 0) return false;
      const int x = readU16(*header, 0), y = readU16(*header, 2), w = readU16(*header, 4), h = readU16(*header, 6);
      const auto data = console.take(id, std::size_t(w) * h * 4);
      if (!data) return false;
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          // Little-endian 32-bit pixels arrive as blue, green, red, unused; they are packed to
          // 0xRRGGBB, so pure red reads 0xff0000.
          const char* p = data->data() + (std::size_t(row) * w + col) * 4;
          pixels[std::size_t(y + row) * width + x + col] =
              std::uint32_t(std::uint8_t(p[2])) << 16 | std::uint32_t(std::uint8_t(p[1])) << 8 | std::uint8_t(p[0]);
        }
      }
    }
    return true;
  }

  std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }

  // PointerEvent with button mask 0: it moves the pointer, but clicks nothing.
  void pointerTo(int x, int y) { console.write(id, std::string("\x05\x00", 2) + u16(x) + u16(y)); }

  ChannelConsole& console;
  protocol::StreamId id = 0;
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

// Returns the pointer's position relative to the root window; the -1 values stay only if the query
// does not fill them.
std::pair<int, int> pointerOf(Display* display) {
  Window root, child;
  int x = -1, y = -1, wx, wy;
  unsigned mask;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

// Socket inodes of a process, and those of them that listen on TCP.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}
// Every row in the TCP and UDP tables (v4 and v6) whose inode belongs to the process is reported,
// whatever its state, so an empty result means the process holds no internet socket at all.
std::vector<std::string> listeningTcp(pid_t pid) {
  const auto mine = socketInodes(pid);
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is its header.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (mine.count(inode)) found.push_back(std::string(table) + " " + local + " state " + state);
    }
  }
  return found;
}

class VncChannel : public ::testing::Test {
 protected:
  // The CLI makes a key pair; its public half in the trusted folder lets the service accept the
  // console's channel, and the private half signs the console's side of it.
  void SetUp() override {
    teacherKeyFile_ = keys_.path() / "lehrer.key";
    ASSERT_EQ(runCli({"keygen", teacherKeyFile_.string(), "lehrer@raum-101"}).status, 0);
    fs::create_directory(keys_.path() / "trusted");
    fs::copy_file(teacherKeyFile_.string() + ".pub", keys_.path() / "trusted" / "lehrer.pub");
    std::string fault;
    teacherKey_ = crypto::loadPrivateKey(teacherKeyFile_, fault);
    ASSERT_TRUE(teacherKey_) << fault;
  }

  // Settings text for the PC's service that names the folder of trusted keys.
  std::string settings() const { return "trusted-keys = " + (keys_.path() / "trusted").string() + "\n"; }

  TempDir keys_;
  fs::path teacherKeyFile_;
  std::optional<crypto::PrivateKey> teacherKey_;
};

// A blue screen with a red 60x50 window at (40, 30) and the pointer at (10, 10): (70, 55) lies in
// the red window and (200, 150) in the blue.
TEST_F(VncChannel, AThumbnailSeesTheScreenAndControlsNothingAndTheViewerControls) {
  XvfbDisplay display;
  ASSERT_TRUE(display.start(kWidth, kHeight)) << display.message();
  XConnection x(display.name());
  ASSERT_TRUE(x);
  helpers_test::createFilledWindow(x.get(), 0, 0, kWidth, kHeight, {0, 0, 255});
  helpers_test::createFilledWindow(x.get(), 40, 30, 60, 50, {255, 0, 0});
  XWarpPointer(x.get(), None, x.root(), 0, 0, 0, 0, 10, 10);
  XSync(x.get(), False);

  TempDir runtime;
  StudentPc pc("127.0.7.21", display.name());
  pc.configure(settings());
  pc.setEnvironment("KURSDIENST_RUNTIME_DIR", runtime.path().string());
  ASSERT_TRUE(pc.start());

  ChannelConsole console(pc.address(), *teacherKey_);
  RfbClient thumbnail(console, StreamPurpose::VncThumbnail);
  ASSERT_TRUE(thumbnail.handshake()) << pc.journal();
  EXPECT_EQ(thumbnail.width, kWidth);
  EXPECT_EQ(thumbnail.height, kHeight);
  ASSERT_TRUE(thumbnail.update()) << pc.journal();
  EXPECT_EQ(thumbnail.at(70, 55), 0xff0000u);
  EXPECT_EQ(thumbnail.at(200, 150), 0x0000ffu);

  const auto servers = pc.helpers("x11vnc");
  ASSERT_EQ(servers.size(), 1u) << pc.journal();
  // The service's x11vnc must have no internet socket; it is reached only through the channel.
  EXPECT_EQ(listeningTcp(servers[0]), std::vector<std::string>{}) << "the VNC server listens on the network";

  // The thumbnail's pointer goes nowhere: by the next update it would have.
  thumbnail.pointerTo(200, 150);
  // The update's round trip ensures that the server has taken the earlier pointer message before
  // the pointer is checked.
  ASSERT_TRUE(thumbnail.update());
  EXPECT_EQ(pointerOf(x.get()), std::pair(10, 10));

  // The viewer, on the same channel, moves it.
  RfbClient viewer(console, StreamPurpose::VncViewer);
  ASSERT_TRUE(viewer.handshake()) << pc.journal();
  viewer.pointerTo(200, 150);
  ASSERT_TRUE(viewer.update());
  EXPECT_TRUE(eventually([&] { return pointerOf(x.get()) == std::pair(200, 150); }, 3s));
  // The viewer's stream reuses the same x11vnc process.
  EXPECT_EQ(pc.helpers("x11vnc"), servers) << "one server serves both";

  // The console ends a stream: the other goes on.
  console.session.streams().reset(viewer.id);
  console.send();
  ASSERT_TRUE(thumbnail.update());

  // The server ends: the stream ends, and the next one finds a new server.
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  EXPECT_TRUE(console.until([&] { return console.ended.count(thumbnail.id) > 0; }));
  ASSERT_TRUE(eventually([&] { return pc.helpers("x11vnc").size() == 1 && pc.helpers("x11vnc") != servers; }, 10s))
      << pc.journal();
  RfbClient again(console, StreamPurpose::VncThumbnail);
  ASSERT_TRUE(again.handshake()) << pc.journal();
  ASSERT_TRUE(again.update());
  EXPECT_EQ(again.at(70, 55), 0xff0000u);

  // It ends with the service.
  const auto last = pc.helpers("x11vnc");
  pc.stop();
  // The service's stop takes its last x11vnc with it; its /proc entry disappears.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(last.at(0)) + "/exe"); }, 5s));
}

// The teacher's own VNC server on his display, as the console relays it:
// loopback only, no password, view only.
class TeacherServer {
 public:
  // Binding port 0 makes the kernel pick a free port. The probe is closed at the end of its block,
  // before x11vnc binds that port. The child has its own process group and stdio on /dev/null, and
  // exits with 127 if exec fails.
  explicit TeacherServer(const std::string& display) {
    {
      asio::io_context io;
      tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
      port_ = probe.local_endpoint().port();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      const std::string port = std::to_string(port_);
      ::execlp("x11vnc", "x11vnc", "-display", display.c_str(), "-rfbport", port.c_str(), "-localhost", "-no6",
               "-nopw", "-viewonly", "-forever", "-shared", "-q", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // endChild ends the forked x11vnc when the fixture goes away.
  ~TeacherServer() { endChild(pid_); }
  TeacherServer(const TeacherServer&) = delete;
  TeacherServer& operator=(const TeacherServer&) = delete;

  // A connection to it, once it listens.
  std::optional<tcp::socket> connect(asio::io_context& io) const {
    // Every attempt builds a fresh socket until one connects or 10 s pass. The result holds the
    // last attempt's socket, so callers check it before use.
    std::optional<tcp::socket> socket;
    eventually([&] {
      socket.emplace(io);
      asio::error_code error;
      socket->connect({asio::ip::address_v4::loopback(), port_}, error);
      return !error;
    }, 10s);
    return socket;
  }

 private:
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

// The console's hand-over of the teacher's screen: the teacher's side on one
// end, the PC's stream on the other, bytes relayed as they come.
struct Showing {
  // The stream is opened and announced at once, so the PC starts its receiver before any data
  // arrives.
  Showing(ChannelConsole& c, StreamPurpose purpose) : console(c) {
    const auto opened = console.session.streams().open(purpose);
    EXPECT_TRUE(opened);
    id = opened.value_or(0);
    console.send();
  }
  virtual ~Showing() = default;

  // Relays until `done` holds; false when it did not in time.
  template <typename Done>
  bool until(Done done, std::chrono::milliseconds limit = 15s) {
    // Relaying runs inside every pass of the channel's loop, between its reads, so bytes flow both
    // ways while the test waits on `done`.
    return console.until([&] {
      relay();
      return done();
    }, limit);
  }
  virtual void relay() = 0;

  ChannelConsole& console;
  protocol::StreamId id = 0;
  // Set once any byte came back from the PC, i.e. its receiver is talking.
  bool through = false;  // the PC answered
};

// The teacher's VNC server to the PC's viewer, on a TeacherScreen stream.
struct ScreenRelay : Showing {
  ScreenRelay(ChannelConsole& c, const TeacherServer& teacher)
      : Showing(c, StreamPurpose::TeacherScreen), server(teacher.connect(c.io)) {
    if (server) server->non_blocking(true);
  }

  void relay() override {
    if (!server || !server->is_open()) return;
    auto& streams = console.session.streams();
    std::array<char, 16384> buffer{};
    asio::error_code error;
    // The room is limited by the stream's writable window and the buffer, so no more is read from
    // the server than the stream can take. It is 0 once the stream is gone, which stops reading.
    const std::size_t room = streams.exists(id) ? std::min(streams.writable(id), buffer.size()) : 0;
    if (room > 0) {
      // A non-blocking read; would_block or an error writes nothing this pass.
      const std::size_t n = server->read_some(asio::buffer(buffer.data(), room), error);
      if (!error && n > 0) streams.write(id, std::string_view(buffer.data(), n));
    }
    // The PC's bytes go to the teacher server in one blocking write and are then cleared, so none
    // are sent twice.
    auto& fromPc = console.received[id];
    if (!fromPc.empty()) {
      server->non_blocking(false);
      asio::write(*server, asio::buffer(fromPc), error);
      server->non_blocking(true);
      fromPc.clear();
      through = true;
    }
  }

  std::optional<tcp::socket> server;
};

// The teacher's screen encoded by saalwacht-stream (its standard output) to
// the PC's swempf, on a TeacherStream stream, as the console's fan-out does.
struct StreamFeed : Showing {
  // saalwacht-stream writes to the pipe's write end as its standard output. O_CLOEXEC keeps both
  // pipe ends out of other children; pid stays -1 if the pipe fails.
  StreamFeed(ChannelConsole& c, const std::string& display) : Showing(c, StreamPurpose::TeacherStream) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string program = (binDir() / "saalwacht-stream").string();
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(fds[1], 1), ::dup2(null, 2);
      // Nothing else of the test's: a copy of the console's socket here
      // would keep the channel open after the console closed it.
      ::close_range(3, ~0U, 0);
      ::execl(program.c_str(), "saalwacht-stream", "--display", display.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    units = fds[0];
    ::fcntl(units, F_SETFL, O_NONBLOCK);
  }
  // The child is ended before its pipe is closed.
  ~StreamFeed() override {
    endChild(pid);
    if (units >= 0) ::close(units);
  }
  StreamFeed(const StreamFeed&) = delete;
  StreamFeed& operator=(const StreamFeed&) = delete;

  void relay() override {
    auto& streams = console.session.streams();
    std::array<char, 16384> buffer{};
    const std::size_t room = streams.exists(id) ? std::min(streams.writable(id), buffer.size()) : 0;
    if (room > 0 && units >= 0) {
      // Reads no more than the stream accepts; 0 (end) or -1 (nothing ready) just skips this pass.
      const ssize_t n = ::read(units, buffer.data(), room);
      if (n > 0) streams.write(id, std::string_view(buffer.data(), std::size_t(n)));
    }
    auto& fromPc = console.received[id];
    if (!fromPc.empty()) {
      // Everything the PC's receiver sent is kept in order; the stream test expects exactly "R".
      answer += fromPc;
      fromPc.clear();
      through = true;
    }
  }

  pid_t pid = -1;
  int units = -1;
  std::string answer;  // what the PC sent back
};

// Whether the display shows `colour` all over (corners and middle); for
// polling only: it looks no more than ten times a second (the relay loop
// asks far more often) and says no in between.
bool shows(const XConnection& x, Rgb colour) {
  // The limit is shared by all calls, whatever the display: a look at one display holds off a look
  // at any other for 100 ms.
  static std::chrono::steady_clock::time_point next{};
  if (std::chrono::steady_clock::now() < next) return false;
  next = std::chrono::steady_clock::now() + 100ms;
  const auto picture = helpers_test::captureRoot(x.get());
  // Samples four points: two corners near the left edge, the bottom-right corner and the middle,
  // e.g. (311, 231) and (160, 120) at 320 x 240, each within 12 of the colour.
  for (const auto& [px, py] : {std::pair{8, 8}, {kWidth / 2, kHeight / 2}, {kWidth - 9, kHeight - 9}, {8, kHeight - 9}}) {
    if (!helpers_test::closeTo(picture.at(px, py), colour, 12)) return false;
  }
  return true;
}

// fs::exists follows the exe link, so this is true once the process's entry or its executable link
// is gone.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid) + "/exe"); }

// TCP sockets of the PC's programs that listen on `port`.
std::vector<std::string> listeningOn(const StudentPc& pc, unsigned short port) {
  std::vector<std::string> found;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  auto pids = pc.children();
  pids.push_back(pc.servicePid());
  for (const pid_t pid : pids) {
    for (const auto& socket : listeningTcp(pid)) {
      if (socket.find(std::string(hex) + " state 0A") != std::string::npos) found.push_back(socket);
    }
  }
  return found;
}

constexpr Rgb kTeacherColour{255, 128, 0};

// The teacher's screen as the VNC viewer shows it, or as the stream's receiver.
enum class Kind { Viewer, Stream };
constexpr Rgb kStudentColour{0, 0, 255};

class TeacherScreenChannel : public VncChannel {
 protected:
  // Both displays are painted before the teacher server starts on the teacher's display, so that
  // server never serves an unpainted screen.
  void SetUp() override {
    VncChannel::SetUp();
    ASSERT_TRUE(teacher_.start(kWidth, kHeight)) << teacher_.message();
    ASSERT_TRUE(student_.start(kWidth, kHeight)) << student_.message();
    teacherX_.emplace(teacher_.name());
    studentX_.emplace(student_.name());
    ASSERT_TRUE(*teacherX_ && *studentX_);
    helpers_test::createFilledWindow(teacherX_->get(), 0, 0, kWidth, kHeight, kTeacherColour);
    helpers_test::createFilledWindow(studentX_->get(), 0, 0, kWidth, kHeight, kStudentColour);
    // The stream shows the teacher's pointer: out of the way of what shows() looks at.
    XWarpPointer(teacherX_->get(), None, teacherX_->root(), 0, 0, 0, 0, kWidth - 1, 0);
    XSync(teacherX_->get(), False);
    server_.emplace(teacher_.name());
  }

  static bool streamProgramsBuilt() {
    return fs::exists(binDir() / "swempf") && fs::exists(binDir() / "saalwacht-stream");
  }

  static const char* receiverOf(Kind kind) { return kind == Kind::Viewer ? "xtigervncviewer" : "swempf"; }
  // Makes the showing for the given kind: a relay from the teacher server to the PC's viewer, or a
  // stream encoded from the teacher display.
  std::unique_ptr<Showing> show(Kind kind, ChannelConsole& console) {
    if (kind == Kind::Viewer) return std::make_unique<ScreenRelay>(console, *server_);
    return std::make_unique<StreamFeed>(console, teacher_.name());
  }

  XvfbDisplay teacher_, student_;
  std::optional<XConnection> teacherX_, studentX_;
  std::optional<TeacherServer> server_;
  TempDir runtime_;
};

TEST_F(TeacherScreenChannel, TheStudentSeesTheTeachersScreenFullAndOnlyWhileTheStreamLasts) {
  StudentPc pc("127.0.7.23", student_.name());
  pc.configure(settings());
  pc.setEnvironment("KURSDIENST_RUNTIME_DIR", runtime_.path().string());
  ASSERT_TRUE(pc.start());
  // Port 5500 is checked before and after the showing: the PC's viewer must not listen on it.
  EXPECT_EQ(listeningOn(pc, 5500), std::vector<std::string>{}) << "a viewer listens for the teacher's server";

  ChannelConsole console(pc.address(), *teacherKey_);
  ScreenRelay relay(console, *server_);
  ASSERT_TRUE(relay.server);
  // Success needs both the viewer's answer and the student display fully in the teacher's colour.
  ASSERT_TRUE(relay.until([&] { return relay.through && shows(*studentX_, kTeacherColour); })) << pc.journal();

  const auto viewers = pc.helpers("xtigervncviewer");
  ASSERT_EQ(viewers.size(), 1u) << pc.journal();
  const auto args = StudentPc::arguments(viewers[0]);
  // The viewer must run full-screen and view-only, so the student sees all of the screen and
  // cannot control it.
  for (const char* option : {"-ViewOnly", "-FullScreen"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), option), args.end()) << option;
  }
  EXPECT_EQ(listeningTcp(viewers[0]), std::vector<std::string>{}) << "the viewer listens on the network";
  EXPECT_EQ(listeningOn(pc, 5500), std::vector<std::string>{});

  // The teacher ends the transfer: the console finishes the stream.
  console.session.streams().finish(relay.id);
  console.send();
  EXPECT_TRUE(eventually([&] { return gone(viewers[0]); }, 5s)) << pc.journal();
  EXPECT_TRUE(eventually([&] { return shows(*studentX_, kStudentColour); }, 5s));
  pc.stop();
}

TEST_F(TeacherScreenChannel, TheStudentSeesTheTeachersStreamFullAndOnlyWhileItLasts) {
  if (!streamProgramsBuilt()) GTEST_SKIP() << "built without GStreamer: no swempf, no saalwacht-stream";
  StudentPc pc("127.0.7.26", student_.name());
  pc.configure(settings());
  pc.setEnvironment("KURSDIENST_RUNTIME_DIR", runtime_.path().string());
  ASSERT_TRUE(pc.start());

  ChannelConsole console(pc.address(), *teacherKey_);
  StreamFeed feed(console, teacher_.name());
  ASSERT_TRUE(feed.until([&] { return feed.through && shows(*studentX_, kTeacherColour); })) << pc.journal();
  // "R" is the receiver's answer, passed on unchanged.
  EXPECT_EQ(feed.answer, "R") << "the receiver's word that it shows, as it is";

  const auto receivers = pc.helpers("swempf");
  ASSERT_EQ(receivers.size(), 1u) << pc.journal();
  EXPECT_EQ(listeningTcp(receivers[0]), std::vector<std::string>{}) << "the receiver listens on the network";

  // The teacher ends the transfer: the console finishes the stream.
  console.session.streams().finish(feed.id);
  console.send();
  EXPECT_TRUE(eventually([&] { return gone(receivers[0]); }, 5s)) << pc.journal();
  EXPECT_TRUE(eventually([&] { return shows(*studentX_, kStudentColour); }, 5s));
  pc.stop();
}

// Each way the showing ends, for either receiver: the receiver goes, or (its
// own end) the stream.
class TeacherScreenEnds : public TeacherScreenChannel,
                          public ::testing::WithParamInterface<Kind> {};

// One PC serves all cases in turn, each with a new channel, so every case also checks that the
// previous end left the PC able to show again. ServiceStops comes last, as nothing starts the
// service again after it.
TEST_P(TeacherScreenEnds, EveryEndOfTheShowingEndsTheOtherSide) {
  const Kind kind = GetParam();
  const Kind other = kind == Kind::Viewer ? Kind::Stream : Kind::Viewer;
  if (kind == Kind::Stream && !streamProgramsBuilt()) GTEST_SKIP() << "built without GStreamer";
  StudentPc pc(kind == Kind::Viewer ? "127.0.7.24" : "127.0.7.27", student_.name());
  pc.configure(settings());
  pc.setEnvironment("KURSDIENST_RUNTIME_DIR", runtime_.path().string());
  ASSERT_TRUE(pc.start());

  enum class End { ConsoleResets, ResetCommand, ChannelCloses, NextReplaces, OtherKindReplaces, ReceiverEnds, ServiceStops };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"the console resets the stream", End::ConsoleResets},
      {"\"00\" on a command stream", End::ResetCommand},
      {"the channel closes", End::ChannelCloses},
      {"a second stream replaces the first", End::NextReplaces},
      {"a stream of the other kind replaces the first", End::OtherKindReplaces},
      {"the receiver ends by itself", End::ReceiverEnds},
      {"the service stops", End::ServiceStops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing by the other kind needs the stream programs, so without them that case is skipped
    // for both receivers.
    if (c.end == End::OtherKindReplaces && !streamProgramsBuilt()) continue;
    auto console = std::make_unique<ChannelConsole>(pc.address(), *teacherKey_);
    auto first = show(kind, *console);
    ASSERT_TRUE(first->until([&] { return first->through && shows(*studentX_, kTeacherColour); })) << pc.journal();
    const auto receivers = pc.helpers(receiverOf(kind));
    ASSERT_EQ(receivers.size(), 1u);
    auto& streams = console->session.streams();
    switch (c.end) {
      case End::ConsoleResets:
        // The stream is reset from the console's side, and the reset is sent at once.
        streams.reset(first->id);
        console->send();
        break;
      case End::ResetCommand: {
        // A command stream sending "00" and finishing must end the showing as well.
        const auto command = streams.open(StreamPurpose::Command);
        ASSERT_TRUE(command);
        streams.write(*command, "00");
        streams.finish(*command);
        console->send();
        break;
      }
      case End::ChannelCloses:
        // Closing the socket without any session message must still end the showing on the PC.
        console->socket.close();
        break;
      case End::NextReplaces:
      case End::OtherKindReplaces: {
        const Kind nextKind = c.end == End::NextReplaces ? kind : other;
        auto next = show(nextKind, *console);
        // The new showing must be answered, and the first stream must end, before the old
        // receiver's absence is checked.
        ASSERT_TRUE(next->until([&] { return next->through && console->ended.count(first->id) > 0; }))
            << "the first stream goes on";
        EXPECT_EQ(console->resets.count(first->id), 1u) << "finished, not reset";
        EXPECT_TRUE(gone(receivers[0]));
        ASSERT_TRUE(next->until([&] { return shows(*studentX_, kTeacherColour); }));
        EXPECT_EQ(pc.helpers(receiverOf(nextKind)).size(), 1u);
        const auto nextReceivers = pc.helpers(receiverOf(nextKind));
        // The replacement is reset so that its receivers, too, end before the common checks below.
        streams.reset(next->id);
        console->send();
        for (const pid_t pid : nextReceivers) EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s));
        break;
      }
      case End::ReceiverEnds:
        // SIGKILL leaves the receiver no chance to close its side; the service must notice and end
        // the stream itself.
        ASSERT_EQ(::kill(receivers[0], SIGKILL), 0);
        EXPECT_TRUE(first->until([&] { return console->ended.count(first->id) > 0; })) << "the stream goes on";
        EXPECT_EQ(console->resets.count(first->id), 1u) << "finished, not reset";
        break;
      case End::ServiceStops:
        pc.stop();
        break;
    }
    EXPECT_TRUE(eventually([&] { return gone(receivers[0]); }, 5s)) << pc.journal();
    EXPECT_TRUE(eventually([&] { return shows(*studentX_, kStudentColour); }, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, TeacherScreenEnds,
                         ::testing::Values(Kind::Viewer, Kind::Stream),
                         [](const auto& info) {
                           // Names the instances VncViewer and StreamReceiver in test output.
                           return std::string(info.param == Kind::Viewer ? "VncViewer"
                                                                                               : "StreamReceiver");
                         });

// A system account made for one test and removed after it, also when it fails.

TEST_F(VncChannel, TheStudentReachesNeitherTheServersFolderNorItsSocketNorAnyPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make accounts and switch to them";
  TemporaryUser student("swtest-vncschueler");
  TemporaryUser helper("swtest-vnchelfer");
  ASSERT_TRUE(student.made() && helper.made()) << "useradd failed";
  XvfbDisplay display;
  ASSERT_TRUE(display.start(kWidth, kHeight)) << display.message();
  XConnection x(display.name());
  ASSERT_TRUE(x);
  helpers_test::createFilledWindow(x.get(), 0, 0, kWidth, kHeight, {0, 255, 0});

  // As in production: root, the helpers as their own account in the
  // student's session, a runtime folder of root's.
  TempDir programs;
  ::chmod(programs.path().c_str(), 0755);
  // The copies sit in a world-readable 0755 folder, so the helper account can run them.
  for (const char* file : {"kursdienst", "swdkl", "swmsg", "swsdmsg", "swscr", "swscrerror.jpg"}) {
    fs::copy_file(binDir() / file, programs.path() / file);
  }
  TempDir runtime;
  StudentPc pc("127.0.7.22", display.name());
  pc.configure(settings());
  pc.setProgramFolder(programs.path());
  // With the session empty and the session and helper users named, the service starts its helpers
  // as the helper account, as in production.
  pc.setEnvironment("KURSDIENST_SESSION", "");
  pc.setEnvironment("KURSDIENST_SESSION_USER", student.name());
  pc.setEnvironment("KURSDIENST_HELPER_USER", helper.name());
  pc.setEnvironment("KURSDIENST_RUNTIME_DIR", (runtime.path() / "kursdienst").string());
  ASSERT_TRUE(pc.start());

  ChannelConsole console(pc.address(), *teacherKey_);
  RfbClient thumbnail(console, StreamPurpose::VncThumbnail);
  ASSERT_TRUE(thumbnail.handshake()) << pc.journal();
  ASSERT_TRUE(thumbnail.update());
  EXPECT_EQ(thumbnail.at(100, 100), 0x00ff00u);

  const auto servers = pc.helpers("x11vnc");
  ASSERT_EQ(servers.size(), 1u) << pc.journal();
  // The owner of /proc/<pid> is the process's effective user, which shows the account the server
  // runs under.
  struct stat info {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(servers[0])).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, helper.uid()) << "the VNC server runs as the helper account";
  EXPECT_EQ(listeningTcp(servers[0]), std::vector<std::string>{}) << "the VNC server listens on the network";

  const fs::path folder = runtime.path() / "kursdienst" / "vnc";
  ASSERT_TRUE(fs::exists(folder / "socket"));
  EXPECT_FALSE(fs::exists(folder / "passwords")) << "the passwords stay on disk";
  // As the student, the check tries to open the folder, connect to the socket and kill the server;
  // each result goes into the report, so one comparison shows all three.
  const std::string report = runAs(student, [&] {
    std::string r;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    r += "folder " + std::string(fd < 0 ? "refused" : "ALLOWED") + "\n";
    if (fd >= 0) ::close(fd);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder / "socket").c_str());
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    r += "socket " + std::string(connected ? "ALLOWED" : "refused") + "\n";
    ::close(s);
    r += "signal " + std::string(::kill(servers[0], SIGKILL) != 0 ? "refused" : "ALLOWED") + "\n";
    return r;
  });
  EXPECT_EQ(report, "folder refused\nsocket refused\nsignal refused\n");
  // The server is the same process, so the student's kill did not take effect.
  EXPECT_EQ(pc.helpers("x11vnc"), servers);
  pc.stop();
}

TEST_F(TeacherScreenChannel, TheViewerRunsAsTheHelperAccountAndTakesOnlyItsOwnConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make accounts and switch to them";
  TemporaryUser student("swtest-tvschueler");
  TemporaryUser helper("swtest-tvhelfer");
  ASSERT_TRUE(student.made() && helper.made()) << "useradd failed";

  TempDir programs;
  ::chmod(programs.path().c_str(), 0755);
  for (const char* file : {"kursdienst", "swdkl", "swmsg", "swsdmsg", "swscr", "swscrerror.jpg"}) {
    fs::copy_file(binDir() / file, programs.path() / file);
  }
  // The viewer, slowed down: its socket waits for it meanwhile, and others
  // may try it.
  const auto slowViewer = programs.path() / "langsamer-viewer";
  // The two-second sleep keeps the teacher-screen socket waiting long enough to try others against
  // it.
  std::ofstream(slowViewer) << "#!/bin/sh\nsleep 2\nexec /usr/bin/xtigervncviewer \"$@\"\n";
  ::chmod(slowViewer.c_str(), 0755);
  StudentPc pc("127.0.7.25", student_.name());
  pc.configure(settings() + "viewer = " + slowViewer.string() + "\n");
  pc.setProgramFolder(programs.path());
  pc.setEnvironment("KURSDIENST_SESSION", "");
  pc.setEnvironment("KURSDIENST_SESSION_USER", student.name());
  pc.setEnvironment("KURSDIENST_HELPER_USER", helper.name());
  pc.setEnvironment("KURSDIENST_RUNTIME_DIR", (runtime_.path() / "kursdienst").string());
  ASSERT_TRUE(pc.start());

  ChannelConsole console(pc.address(), *teacherKey_);
  ScreenRelay relay(console, *server_);
  const fs::path folder = runtime_.path() / "kursdienst" / "vnc";
  const fs::path socket = folder / "teacher-screen";
  // The socket file appears once the service has started the viewer's side for this stream.
  ASSERT_TRUE(relay.until([&] { return fs::exists(socket); })) << "journal: " << pc.journal() << " alive " << !gone(pc.servicePid());

  auto connectTo = [&]() -> int {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
    ::close(s);
    return -1;
  };
  // The student account must not be able to connect to the viewer's socket at all.
  EXPECT_EQ(runAs(student, [&] {
              const int s = connectTo();
              if (s >= 0) ::close(s);
              return std::string(s >= 0 ? "ALLOWED" : "refused");
            }),
            "refused");
  // Root may reach it, but is not the viewer's account: the service closes it.
  const int intruder = connectTo();
  ASSERT_GE(intruder, 0);
  char byte;
  // recv returns 0 on an orderly close and -1 while nothing has come, so this waits until the
  // service closes root's connection.
  ASSERT_TRUE(relay.until([&] { return ::recv(intruder, &byte, 1, MSG_DONTWAIT) == 0; })) << "the service served root";
  ::close(intruder);

  ASSERT_TRUE(relay.until([&] { return relay.through && shows(*studentX_, kTeacherColour); })) << pc.journal();
  // Once its own viewer has connected, the service removes the socket, so no one else can connect.
  EXPECT_FALSE(fs::exists(socket)) << "the socket waits for more viewers";
  const auto viewers = pc.helpers("xtigervncviewer");
  ASSERT_EQ(viewers.size(), 1u) << pc.journal();
  struct stat info {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(viewers[0])).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, helper.uid()) << "the viewer runs as the helper account";
  // The viewer belongs to the helper account, so the student cannot signal it.
  EXPECT_EQ(runAs(student, [&] { return std::string(::kill(viewers[0], SIGKILL) != 0 ? "refused" : "ALLOWED"); }),
            "refused");
  EXPECT_EQ(listeningOn(pc, 5500), std::vector<std::string>{});
  pc.stop();
  // Stopping the service ends the viewer too.
  EXPECT_TRUE(eventually([&] { return gone(viewers[0]); }, 5s));
}

}  // namespace
}  // namespace saalwacht::testing
