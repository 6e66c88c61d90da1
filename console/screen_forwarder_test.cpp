// The way to a PC's screen: a thumbnail through the channel of a PC that
// relays its streams to a VNC server, as a PC's service does, attached in
// this process or through the door on the loopback; the PCs that
// must not be reached that way (pinned, but open, silent, or with another
// key); the open room straight at the VNC port; and the door shut to
// another user of the teacher PC.

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "console/screen_forwarder.h"
#include "console/thumbnail_viewer.h"
#include "console_fakes.h"
#include "relaying_pc.h"
#include "crypto/known_pcs.h"
#include "temp_dir.h"
#include "vnc_test_server.h"

namespace saalwacht::console {
namespace {

using namespace std::chrono_literals;
using End = ScreenForwarder::End;
using testing::VncTestServer;
using testing::RelayingPc;
using testing::within;

constexpr int kVncPort = RelayingPc::kVncPort;
// The teacher's servers on 127.0.0.1: ports no other test takes, as tests run side by side.
constexpr quint16 kTeacherPort = 5990;

class ScreenForwarderTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  crypto::PrivateKey consoleKey = crypto::PrivateKey::generate("console");
  crypto::KnownPcs known{home.path() / "saalwacht.pcs"};

  // A forwarder to `address` and how it ended: a door on the loopback (a
  // viewer program's way), or `attached` to a socket of this process (a
  // thumbnail's).
  struct Door {
    QPointer<ScreenForwarder> forwarder;
    quint16 port = 0;
    std::optional<AttachedSocket> socket;
    std::shared_ptr<std::optional<End>> end = std::make_shared<std::optional<End>>();
  };
  Door door(const QString& address, bool attached = true) {
    Door d;
    d.forwarder = new ScreenForwarder(ScreenRoute{QStringLiteral("pc-") + address, QHostAddress(address), 4000,
                                                  kVncPort, protocol::StreamPurpose::VncThumbnail},
                                      consoleKey, &known);
    QObject::connect(d.forwarder, &ScreenForwarder::ended, [end = d.end](End how) { *end = how; });
    if (attached) {
      d.socket = d.forwarder->attach();
    } else {
      d.port = d.forwarder->listen().value_or(0);
    }
    return d;
  }

  // A thumbnail through `d` shows the VNC server's two halves.
  static bool thumbnailShows(Door d, std::chrono::milliseconds limit = 10s) {
    QWidget parent;
    ThumbnailViewer viewer(1, &parent);
    viewer.resize(144, 104);
    if (d.socket) {
      viewer.connectThrough(QStringLiteral("pc"), [&d] { return std::exchange(d.socket, std::nullopt); },
                            QStringLiteral("geheim"));
    } else {
      viewer.connectTo(QStringLiteral("127.0.0.1"), d.port, QStringLiteral("geheim"));
    }
    const bool shown = within(limit, [&] {
      if (viewer.frame().isNull()) return false;
      const QColor left = viewer.frame().pixelColor(20, 50), right = viewer.frame().pixelColor(120, 50);
      return left.red() > 150 && left.blue() < 80 && right.blue() > 150 && right.red() < 80;
    });
    viewer.disconnectFromServer();
    return shown;
  }
};

TEST_F(ScreenForwarderTest, AThumbnailGoesThroughTheChannelAndNothingOfItIsReadableOnTheWire) {
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached to a socket of this process" : "through the door on the loopback");
    const std::string n = attached ? "1" : "2";
    VncTestServer vnc("127.0.18.10" + n, kVncPort, 640, 480, "geheim");
    RelayingPc pc(QString::fromStdString("127.0.18." + n), consoleKey.publicKey().bytes, RelayingPc::Answer::Channel,
                  QString::fromStdString("127.0.18.10" + n));
    ASSERT_TRUE(pc.listening);
    Door d = door(QString::fromStdString("127.0.18." + n), attached);
    ASSERT_TRUE(d.socket || d.port != 0);

    EXPECT_TRUE(thumbnailShows(d));
    ASSERT_TRUE(within(5s, [&] { return d.end->has_value(); }));
    EXPECT_EQ(**d.end, End::Served);
    // Pinned at first contact, like a command's first contact pins it.
    EXPECT_EQ(known.find("pc-127.0.18." + n), pc.key.publicKey().bytes);
    EXPECT_GT(pc.wire.size(), 1000);  // the picture went this way
    EXPECT_FALSE(pc.wire.contains("RFB 003")) << "the VNC handshake went in clear";
    EXPECT_FALSE(pc.wire.contains("geheim"));
  }
}

// A PC whose key is pinned is reached through its channel or not at all:
// its VNC port, open beside it, is never tried.
TEST_F(ScreenForwarderTest, APinnedPcIsNeverReachedOutsideItsChannel) {
  struct Case {
    const char* what;
    RelayingPc::Answer answer;
    bool pinAnotherKey;  // the PC proves a key other than the pinned one
    End expected;
  };
  const Case cases[] = {
      {"answers as an open service", RelayingPc::Answer::Open, false, End::NotSecured},
      {"says nothing", RelayingPc::Answer::Silent, false, End::NotSecured},
      {"proves another key", RelayingPc::Answer::Channel, true, End::KeyChanged},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString address = QStringLiteral("127.0.18.%1").arg(10 + n);
    VncTestServer vnc(address.toStdString(), kVncPort, 640, 480, "geheim");
    RelayingPc pc(address, consoleKey.publicKey().bytes, c.answer, address);
    ASSERT_TRUE(pc.listening);
    const auto pinned = c.pinAnotherKey ? crypto::PrivateKey::generate("other").publicKey().bytes : pc.key.publicKey().bytes;
    ASSERT_EQ(known.pin("pc-" + address.toStdString(), pinned), std::nullopt);
    Door d = door(address);
    EXPECT_FALSE(thumbnailShows(d, 4s));
    ASSERT_TRUE(within(5s, [&] { return d.end->has_value(); }));
    EXPECT_EQ(**d.end, c.expected);
    EXPECT_EQ(vnc.connections(), 0);
    ++n;
  }
}

// The teacher's screen to a PC: the forwarder connects to the teacher's
// server on this PC's loopback and carries it to the PC's viewer; it is
// through once the viewer answered. A server with a password (a secured
// room's) is answered here: the viewer is asked none, and is let in only
// once the server took the password.
TEST_F(ScreenForwarderTest, TheTeachersServerReachesThePcsViewerThroughTheChannel) {
  {
    // A server without a password: what the PC's viewer gets is the server's own.
    VncTestServer teacher("127.0.0.1", kTeacherPort, 640, 480, "");
    RelayingPc pc("127.0.18.39", consoleKey.publicKey().bytes, RelayingPc::Answer::Channel, "127.0.18.39");
    ASSERT_EQ(known.pin("pc-127.0.18.39", pc.key.publicKey().bytes), std::nullopt);
    auto* forwarder = new ScreenForwarder(ScreenRoute{QStringLiteral("pc-127.0.18.39"), QHostAddress("127.0.18.39"),
                                                      4000, 0, protocol::StreamPurpose::TeacherScreen},
                                          consoleKey, &known);
    bool through = false;
    QObject::connect(forwarder, &ScreenForwarder::through, [&] { through = true; });
    forwarder->dial(kTeacherPort);
    EXPECT_TRUE(within(5s, [&] { return through; }));
    EXPECT_TRUE(within(3s, [&] { return pc.viewerGot.size() > 12; }));
    EXPECT_EQ(pc.viewerGot.substr(0, 12), "RFB 003.008\n");
    EXPECT_FALSE(pc.wire.contains("RFB 003"));
    delete forwarder;
  }
  struct Case {
    const char* what;
    std::string serverPassword;
    std::optional<QString> given;
    bool letIn;
  };
  const Case cases[] = {
      {"the console answers the server's password", "geheim12", QStringLiteral("geheim12"), true},
      {"a wrong password lets the viewer nowhere", "geheim12", QStringLiteral("falsch"), false},
  };
  const std::string securityOk("\0\0\0\0", 4);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const quint16 port = static_cast<quint16>(kTeacherPort + 1 + n);
    const QString address = QStringLiteral("127.0.18.%1").arg(40 + n++);
    VncTestServer teacher("127.0.0.1", port, 640, 480, c.serverPassword);
    RelayingPc pc(address, consoleKey.publicKey().bytes, RelayingPc::Answer::Channel, address);
    ASSERT_EQ(known.pin("pc-" + address.toStdString(), pc.key.publicKey().bytes), std::nullopt);
    auto* forwarder = new ScreenForwarder(
        ScreenRoute{QStringLiteral("pc-") + address, QHostAddress(address), 4000, 0, protocol::StreamPurpose::TeacherScreen},
        consoleKey, &known);
    bool through = false;
    std::optional<End> end;
    QObject::connect(forwarder, &ScreenForwarder::through, [&] { through = true; });
    QObject::connect(forwarder, &ScreenForwarder::ended, [&](End how) { end = how; });
    forwarder->dial(port, c.given);
    EXPECT_TRUE(within(5s, [&] { return through; }));
    const bool letIn = within(3s, [&] { return pc.viewerGot.size() >= 18 && pc.viewerGot.substr(14, 4) == securityOk; });
    EXPECT_EQ(letIn, c.letIn) << ::testing::PrintToString(pc.viewerGot);
    if (!c.letIn) {
      EXPECT_TRUE(within(3s, [&] { return end == End::Unreachable; }));
    }
    EXPECT_FALSE(pc.wire.contains("RFB 003"));
    if (!end) delete forwarder;
  }
}

// A PC with no receiver for the teacher's stream (a Windows PC) turns the
// stream down: that is told as such, not as a connection that broke off.
TEST_F(ScreenForwarderTest, APcWithoutAStreamReceiverDeclinesTheStream) {
  VncTestServer teacher("127.0.0.1", kTeacherPort + 3, 640, 480, "");
  RelayingPc pc("127.0.18.40", consoleKey.publicKey().bytes, RelayingPc::Answer::Channel, "127.0.18.40");
  ASSERT_EQ(known.pin("pc-127.0.18.40", pc.key.publicKey().bytes), std::nullopt);
  auto* forwarder = new ScreenForwarder(ScreenRoute{QStringLiteral("pc-127.0.18.40"), QHostAddress("127.0.18.40"), 4000,
                                                    0, protocol::StreamPurpose::TeacherStream},
                                        consoleKey, &known);
  std::optional<End> end;
  bool through = false;
  QObject::connect(forwarder, &ScreenForwarder::ended, [&](End how) { end = how; });
  QObject::connect(forwarder, &ScreenForwarder::through, [&] { through = true; });
  forwarder->dial(kTeacherPort + 3);
  ASSERT_TRUE(within(5s, [&] { return end.has_value(); }));
  EXPECT_EQ(*end, End::Declined);
  EXPECT_FALSE(through);
}

// The open room: a PC with no key pinned that answers as an open service,
// or has no service on port 4000, is watched at its VNC port as before.
TEST_F(ScreenForwarderTest, AnOpenPcWithNoKeyPinnedIsWatchedAtItsVncPort) {
  {
    VncTestServer vnc("127.0.18.20", kVncPort, 640, 480, "geheim");
    RelayingPc pc("127.0.18.20", consoleKey.publicKey().bytes, RelayingPc::Answer::Open, "127.0.18.20");
    EXPECT_TRUE(thumbnailShows(door("127.0.18.20")));
  }
  VncTestServer vnc("127.0.18.21", kVncPort, 640, 480, "geheim");
  EXPECT_TRUE(thumbnailShows(door("127.0.18.21")));
  EXPECT_TRUE(known.empty());
}

// Another user of the teacher PC finds the door on 127.0.0.1 and knocks
// first: he is shut out, and the teacher's own thumbnail still gets through.
TEST_F(ScreenForwarderTest, AnotherUserOfTheTeacherPcIsShutOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's program needs root to start";
  VncTestServer vnc("127.0.18.102", kVncPort, 640, 480, "geheim");
  RelayingPc pc("127.0.18.30", consoleKey.publicKey().bytes, RelayingPc::Answer::Channel, "127.0.18.102");
  Door d = door("127.0.18.30", false);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t intruder = ::fork();
  if (intruder == 0) {
    // Counts the bytes he gets before the door closes on him.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    (void)!::write(s, "RFB 003.008\n", 12);
    char buffer[4096];
    long got = 0;
    for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;) got += n;
    (void)!::write(result[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(result[1]);
  int status = 0;
  ASSERT_TRUE(within(10s, [&] { return ::waitpid(intruder, &status, WNOHANG) == intruder; }));
  long got = -1;
  ASSERT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got)) << "status " << status;
  ::close(result[0]);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(pc.wire.isEmpty()) << "the intruder's knock reached the PC";
  EXPECT_TRUE(thumbnailShows(d));
}

}  // namespace
}  // namespace saalwacht::console
