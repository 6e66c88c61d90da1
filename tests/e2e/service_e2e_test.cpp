// End to end: real kursdienst processes on loopback addresses, real helpers on
// a private Xvfb display, driven by saalwacht-cli.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <csignal>
#include <array>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/system.h"
#include "student_pc.h"
#include "xvfb.h"

namespace saalwacht::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own 640x480 Xvfb display. The PCs it starts are kept in pcs_ until the
// fixture is destroyed.
class ServiceEndToEnd : public ::testing::Test {
 protected:
  // If the display fails to start, the ASSERT ends the test before any PC is started, and the
  // display's own message is shown.
  void SetUp() override {
    ASSERT_TRUE(display_.start(640, 480)) << display_.message();
  }

  // Each test has its own address so that a slow shut-down of one never
  // meets the next.
  StudentPc& startPc(const std::string& address) {
    // PCs are held by unique_ptr, so the reference returned to the test stays valid when later
    // startPc calls grow the vector.
    pcs_.push_back(std::make_unique<StudentPc>(address, display_.name()));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
    // reference. A failed start is recorded, and the test goes on with that PC.
    EXPECT_TRUE(pcs_.back()->start()) << "kursdienst did not come up on " << address;
    return *pcs_.back();
  }

  // The display is declared before pcs_, so C++ destroys every StudentPc before the display goes
  // away.
  XvfbDisplay display_;
  std::vector<std::unique_ptr<StudentPc>> pcs_;
};

// An unreadable file gives "<missing>", so the checks against "1" and "0" fail instead of matching
// an empty or absent flag.
std::string slurp(const fs::path& p) { return platform::readFile(p).value_or("<missing>"); }

TEST_F(ServiceEndToEnd, BlankSurvivesTheStudentAndResetEndsIt) {
  auto& pc = startPc("127.0.1.1");
  auto run = runCli({pc.address(), "blank"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("127.0.1.1: blank delivered"), std::string::npos) << run.output;
  // eventually polls the condition until it holds or 5 s pass. The blank helper has to be running
  // as a separate process.
  ASSERT_TRUE(eventually([&] { return pc.helpers("swdkl").size() == 1; }, 5s));
  // The flag is written right after the helper is started.
  EXPECT_TRUE(eventually([&] { return slurp(pc.flagFile()) == "1"; }, 2s));

  // A second blank starts no second helper.
  runCli({pc.address(), "blank"});
  // The pause gives the second blank time to take effect before the helper count is checked again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pc.helpers("swdkl").size(), 1u);

  // The student kills the blanking: it is back within one check period.
  const pid_t first = pc.helpers("swdkl").at(0);
  ::kill(first, SIGKILL);
  // A new swdkl process, with a pid other than the killed one, shows the service restarted the
  // helper rather than the kill failing.
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = pc.helpers("swdkl");
        return now.size() == 1 && now[0] != first;
      },
      8s));

  run = runCli({pc.address(), "reset"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(eventually([&] { return pc.helpers("swdkl").empty(); }, 3s));
  EXPECT_TRUE(eventually([&] { return slurp(pc.flagFile()) == "0"; }, 2s));
  std::this_thread::sleep_for(5500ms);  // a full check period: it stays off
  EXPECT_TRUE(pc.helpers("swdkl").empty());
}

// The flag is written to disk while the service runs and no blank was sent. A helper appearing
// within 8 s shows the service acts on the file's content alone.
TEST_F(ServiceEndToEnd, BlankedStateOutlivesAServiceRestart) {
  auto& pc = startPc("127.0.1.2");
  std::ofstream(pc.flagFile(), std::ios::binary) << "1";
  EXPECT_TRUE(eventually([&] { return pc.helpers("swdkl").size() == 1; }, 8s));
}

TEST_F(ServiceEndToEnd, MessageArrivesIntactAtTheMessageWindow) {
  auto& pc = startPc("127.0.1.3");
  auto& other = startPc("127.0.1.4");
  const std::string text = "Grüße an „alle“: \"Bitte speichern!\"\nZweite Zeile – 5 €";
  // One CLI call names both PCs. The text holds non-ASCII letters, typographic and plain quotes,
  // and an LF line break.
  const auto run = runCli({pc.address(), other.address(), "message", text});
  EXPECT_EQ(run.status, 0) << run.output;
  for (StudentPc* target : {&pc, &other}) {
    ASSERT_TRUE(eventually([&] { return target->helpers("swmsg").size() == 1; }, 5s)) << target->address();
    // Two arguments are expected: the helper's program name and the message text as a single
    // argument.
    const auto args = StudentPc::arguments(target->helpers("swmsg").at(0));
    ASSERT_EQ(args.size(), 2u);
    // The console's wire form has CR LF line breaks; everything else is unchanged.
    EXPECT_EQ(args[1], "Grüße an „alle“: \"Bitte speichern!\"\r\nZweite Zeile – 5 €");
  }
}

// rgb holds height rows of width pixels, 3 bytes each in R, G, B order. For 640x480 that is 921600
// bytes.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

// The header is read first to learn the size, the buffer is sized from it, and then the whole
// picture is decoded. The handle is destroyed on every path, and nullopt means the header or the
// decode failed.
std::optional<DecodedPicture> decode(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  DecodedPicture picture;
  int subsampling = 0;
  int colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(handle, data, jpeg.size(), &picture.width, &picture.height, &subsampling, &colorspace) != 0) {
    tjDestroy(handle);
    return std::nullopt;
  }
  picture.rgb.resize(static_cast<std::size_t>(picture.width * picture.height * 3));
  // Pitch 0 tells TurboJPEG that rows are width * 3 bytes apart. TJPF_RGB matches the 3-byte
  // layout of DecodedPicture.
  const int rc = tjDecompress2(handle, data, jpeg.size(), picture.rgb.data(), picture.width, 0, picture.height,
                               TJPF_RGB, 0);
  tjDestroy(handle);
  if (rc != 0) return std::nullopt;
  return picture;
}

TEST_F(ServiceEndToEnd, ScreenshotIsAJpegOfTheDisplay) {
  auto& pc = startPc("127.0.1.5");
  // The child paints the root window a solid colour with xsetroot on the test's display. If exec
  // fails, exit code 127 makes the status check below fail.
  const pid_t painter = ::fork();
  if (painter == 0) {
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::execlp("xsetroot", "xsetroot", "-solid", "#2060c0", nullptr);
    _exit(127);
  }
  int status = 0;
  ::waitpid(painter, &status, 0);
  // A status of 0 means xsetroot exited normally with code 0, so the screen is known to be painted
  // before the screenshot.
  ASSERT_EQ(status, 0) << "xsetroot failed";

  const fs::path file = pc.stateDir() / "saved.jpg";
  const auto run = runCli({pc.address(), "screenshot", file.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto jpeg = platform::readFile(file);
  ASSERT_TRUE(jpeg);
  const auto picture = decode(*jpeg);
  ASSERT_TRUE(picture) << "not a JPEG";
  EXPECT_EQ(picture->width, 640);
  EXPECT_EQ(picture->height, 480);
  // The centre pixel's offset is (240 * 640 + 320) * 3 = 461760. The tolerance of 12 per channel
  // allows for JPEG's lossy colours around 0x20, 0x60 and 0xc0.
  const auto* centre = &picture->rgb[static_cast<std::size_t>((240 * 640 + 320) * 3)];
  EXPECT_NEAR(centre[0], 0x20, 12);
  EXPECT_NEAR(centre[1], 0x60, 12);
  EXPECT_NEAR(centre[2], 0xc0, 12);
  // The screenshot travelled through the spool folder, and nothing of it is left there.
  EXPECT_TRUE(fs::is_empty(pc.stateDir() / "spool"));  // the service took its file away
}

TEST_F(ServiceEndToEnd, AConnectionResetLeavesTheServiceServing) {
  auto& pc = startPc("127.0.1.6");
  asio::io_context io;
  // "4" and "40" are sent as partial messages, so the service is cut off while it waits for the
  // rest of a command.
  for (const char* first : {"4", "40"}) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address(pc.address()), 4000});
    // Linger on with a zero timeout makes close() send a TCP reset instead of a normal FIN.
    socket.set_option(asio::socket_base::linger(true, 0));
    asio::write(socket, asio::buffer(std::string(first)));
    socket.close();  // a reset, also in the middle of a screenshot
  }
  const auto run = runCli({pc.address(), "blank"});
  EXPECT_EQ(run.status, 0) << run.output;
  // The generous 15 s lets the service get past the broken connections before the blank must show.
  EXPECT_TRUE(eventually([&] { return pc.helpers("swdkl").size() == 1; }, 15s));
}

TEST_F(ServiceEndToEnd, ShutdownShowsTheNoticeThenRunsThePowerOffReplacement) {
  auto& pc = startPc("127.0.1.7");
  const auto run = runCli({pc.address(), "shutdown"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(eventually([&] { return pc.helpers("swsdmsg").size() == 1; }, 5s));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(pc.powerOffMarker())) << "powered off long before the notice could be read";
  EXPECT_TRUE(eventually([&] { return fs::exists(pc.powerOffMarker()); }, 25s));
}

TEST_F(ServiceEndToEnd, RestartAndLogOffShowTheirNoticeThenRunOnlyTheirOwnStandIn) {
  struct Case {
    const char* address;
    const char* command;
    const char* notice;  // the notice helper's argument
    fs::path (StudentPc::*marker)() const;
  };
  const Case cases[] = {
      {"127.0.1.11", "restart", "neustart", &StudentPc::restartMarker},
      {"127.0.1.12", "logoff", "abmelden", &StudentPc::logOffMarker},
  };
  // Both commands are sent before any checks, so the two PCs' notice delays run at the same time
  // rather than one after the other.
  std::vector<StudentPc*> pcs;
  for (const auto& c : cases) {
    auto& pc = startPc(c.address);
    const auto run = runCli({pc.address(), c.command});
    ASSERT_EQ(run.status, 0) << run.output;
    pcs.push_back(&pc);
  }
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    auto& pc = *pcs[i];
    ASSERT_TRUE(eventually([&] { return pc.helpers("swsdmsg").size() == 1; }, 5s));
    const auto args = StudentPc::arguments(pc.helpers("swsdmsg").at(0));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], cases[i].notice);
    // When the notice helper is first seen, the command's own marker must not exist yet.
    EXPECT_FALSE(fs::exists((pc.*cases[i].marker)())) << "acted long before the notice could be read";
  }
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    auto& pc = *pcs[i];
    EXPECT_TRUE(eventually([&] { return fs::exists((pc.*cases[i].marker)()); }, 25s));
    int acts = 0;
    for (const auto& marker : {pc.powerOffMarker(), pc.restartMarker(), pc.logOffMarker()}) acts += fs::exists(marker);
    EXPECT_EQ(acts, 1);
  }
}

// What a service does with a code it does not know is what a service of an
// older version does with the restart and log-off codes: nothing at all.
TEST_F(ServiceEndToEnd, UnknownCodesOnTheOpenProtocolAreIgnoredWithoutHarm) {
  auto& pc = startPc("127.0.1.13");
  asio::io_context io;
  // These codes are not handled by the service. They include one-character and non-digit inputs.
  for (const char* unknown : {"23", "29", "2", "50", "43", "2x"}) {
    SCOPED_TRACE(unknown);
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address(pc.address()), 4000});
    asio::write(socket, asio::buffer(std::string(unknown)));
    // Nothing comes back: the service holds the connection open and silent.
    socket.non_blocking(true);
    std::this_thread::sleep_for(300ms);
    std::array<char, 16> answer{};
    asio::error_code error;
    EXPECT_EQ(socket.read_some(asio::buffer(answer), error), 0u);
    EXPECT_EQ(error, asio::error::would_block);
    socket.close();
  }
  EXPECT_TRUE(pc.helpers("swsdmsg").empty());
  EXPECT_TRUE(pc.helpers("swdkl").empty());
  // The service goes on serving.
  const auto run = runCli({pc.address(), "blank"});
  EXPECT_EQ(run.status, 0) << run.output;
  // Blanking must still work after all the ignored connections. The following 1 s pause gives any
  // wrongly triggered action time to leave its marker.
  EXPECT_TRUE(eventually([&] { return pc.helpers("swdkl").size() == 1; }, 15s));
  std::this_thread::sleep_for(1s);
  for (const auto& marker : {pc.powerOffMarker(), pc.restartMarker(), pc.logOffMarker()}) {
    EXPECT_FALSE(fs::exists(marker)) << marker;
  }
}

// Under systemd's watchdog the service's loop answers it, again and again.
TEST_F(ServiceEndToEnd, TheServicesLoopAnswersTheWatchdog) {
  // A non-blocking datagram socket stands in for systemd's notify socket. The pid in the path
  // keeps parallel test runs apart, and any old file at the path is unlinked before binding.
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (fs::temp_directory_path() / ("kursdienst-notify-" + std::to_string(::getpid()))).string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  StudentPc pc("127.0.2.40", display_.name());
  pc.setEnvironment("NOTIFY_SOCKET", path);
  // 300000 microseconds is a 0.3 s watchdog interval. In the 5 s window, three notices are
  // expected.
  pc.setEnvironment("WATCHDOG_USEC", "300000");
  ASSERT_TRUE(pc.start());
  int pets = 0;
  // Each poll drains every datagram already queued and counts those that contain WATCHDOG=1. The
  // result of eventually is ignored because the EXPECT below reports it.
  eventually(
      [&] {
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(listener, buffer, sizeof buffer, 0)) > 0) {
          if (std::string(buffer, static_cast<std::size_t>(n)).find("WATCHDOG=1") != std::string::npos) ++pets;
        }
        return pets >= 3;
      },
      5s);
  EXPECT_GE(pets, 3);
  ::close(listener);
  ::unlink(path.c_str());
}

// Inodes of the TCP sockets that listen on port 4000, as the kernel lists them.
std::set<std::string> listenersOfPort4000() {
  // Lines in /proc/net/tcp give the local address as hex ip:port. 0FA0 is 4000 in hex, and state
  // 0A is a listening socket. The tenth field is the socket's inode, and a missing table simply
  // yields no lines.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(platform::readFile(table).value_or(""));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      if (local.ends_with(":0FA0") && state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// Inodes of the sockets a process holds open.
std::set<std::string> socketsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  // Each fd link of a socket reads "socket:[N]". substr(8, size - 9) strips the prefix and the
  // closing bracket, so "socket:[12345]" gives "12345". Links that cannot be read set error and
  // are skipped.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// systemd holds port 4000 and hands its socket to each start of the service:
// the service serves on it and binds none of its own, and a command sent
// while the service is down is carried out by the next start.
TEST_F(ServiceEndToEnd, ServesOnTheSocketSystemdHandsOverAndBindsNoneOfItsOwn) {
  const std::string address = "127.0.0.40";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(4000);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 16), 0);
  struct stat held {};
  ::fstat(listener, &held);
  const std::string heldInode = std::to_string(held.st_ino);

  StudentPc pc(address, display_.name());
  pc.handOverSocket(listener);
  ASSERT_TRUE(pc.start()) << pc.journal();
  auto run = runCli({address, "blank"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(eventually([&] { return slurp(pc.flagFile()) == "1"; }, 5s)) << pc.journal();
  std::set<std::string> listening;
  for (const auto& inode : socketsOf(pc.servicePid())) {
    if (listenersOfPort4000().contains(inode)) listening.insert(inode);
  }
  // Of all the service's sockets, the only one listening on port 4000 must be the one handed over.
  EXPECT_EQ(listening, std::set<std::string>{heldInode}) << pc.journal();

  // Down, the port stays held; a command waits for the next start.
  pc.stop();
  // The CLI runs while the service is stopped. The test process still holds the listening socket,
  // so the connection can wait in its backlog until the next start, within the CLI's 20 s timeout.
  auto waiting = std::async(std::launch::async, [&] { return runCli({"--timeout", "20", address, "reset"}); });
  // The pause lets the CLI connect while the service is still down, before it is started again.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(pc.start()) << pc.journal();
  run = waiting.get();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(eventually([&] { return slurp(pc.flagFile()) == "0"; }, 5s)) << pc.journal();
  pc.stop();
  ::close(listener);
}

TEST_F(ServiceEndToEnd, CliReportsEachHostAndFailsWhenOneFails) {
  auto& pc = startPc("127.0.1.8");
  const auto run = runCli({pc.address(), "127.0.1.250", "no-such-host.invalid", "reset"});
  // Exit status 1 means at least one host failed. Every host still gets its own line of output.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("127.0.1.8: reset delivered"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("127.0.1.250: error: connection refused"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("no-such-host.invalid: error: unknown host"), std::string::npos) << run.output;
  // Status 2 is expected for an empty message text and for a command with no host.
  EXPECT_EQ(runCli({pc.address(), "message", ""}).status, 2);
  EXPECT_EQ(runCli({"reset"}).status, 2);
}

TEST(ServiceRegistration, InstallWritesAndEnablesTheUnitAndUninstallRemovesIt) {
  // mkdtemp replaces the XXXXXX in the pattern array in place, giving a fresh private folder for
  // the fake system files.
  char pattern[] = "/tmp/saalwacht-unit-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path calls = dir / "systemctl-calls";
  const fs::path systemctl = dir / "systemctl";
  const fs::path useradd = dir / "useradd";
  for (const auto& tool : {systemctl, useradd}) {
    std::ofstream script(tool);
    // Each fake tool is a shell script that appends its own name and arguments to the calls file.
    // This lets the test check exactly which commands the service ran, and in what order.
    script << "#!/bin/sh\necho \"" << tool.filename().string() << " $*\" >> '" << calls.string() << "'\n";
    script.close();
    fs::permissions(tool, fs::perms::owner_all);
  }
  // The environment is changed only in the forked child, so the test process keeps its own. The
  // child's stdout goes to the out file, and the lambda returns the exit code and that output.
  auto runService = [&](std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KURSDIENST_SYSTEMD_DIR", dir.c_str(), 1);
      ::setenv("KURSDIENST_SYSTEMCTL", systemctl.c_str(), 1);
      ::setenv("KURSDIENST_CONFIG", (dir / "etc" / "kursdienst.conf").c_str(), 1);
      ::setenv("KURSDIENST_USERADD", useradd.c_str(), 1);
      ::setenv("KURSDIENST_HELPER_USER", "swtest-no-such-helper", 1);
      const fs::path out = dir / "out";
      std::freopen(out.c_str(), "w", stdout);
      std::vector<char*> argv{const_cast<char*>("kursdienst")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv((binDir() / "kursdienst").c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS is meaningful only if the child exited normally. A crash would give a
    // meaningless code, and the test would fail on it.
    return std::make_pair(WEXITSTATUS(status), platform::readFile(dir / "out").value_or(""));
  };

  auto [status, out] = runService({"/INSTALL"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Service erfolgreich installiert\n");
  const auto unit = platform::readFile(dir / "kursdienst.service").value_or("");
  EXPECT_NE(unit.find("ExecStart=" + (binDir() / "kursdienst").string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_NE(unit.find("NoNewPrivileges=yes"), std::string::npos) << "the packaged unit with its hardening";
  EXPECT_NE(unit.find("Requires=kursdienst.socket"), std::string::npos) << unit;
  // ... and the socket unit that holds its port.
  const auto socketUnit = platform::readFile(dir / "kursdienst.socket").value_or("");
  EXPECT_NE(socketUnit.find("ListenStream=4000\n"), std::string::npos) << socketUnit;
  // The helper account is made, then the unit enabled.
  EXPECT_EQ(platform::readFile(calls),
            "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
            "--comment kursdienst helpers swtest-no-such-helper\n"
            "systemctl daemon-reload\nsystemctl enable kursdienst.socket kursdienst.service\n");
  // The settings folder with a commented file that leaves the PC open until set.
  const auto settings = platform::readFile(dir / "etc" / "kursdienst.conf").value_or("");
  EXPECT_NE(settings.find("#allow = "), std::string::npos) << settings;
  EXPECT_NE(settings.find("#trusted-keys = "), std::string::npos) << settings;
  EXPECT_TRUE(fs::is_directory(dir / "etc" / "trusted-keys"));
  // The settings folder must have mode 0755: the owner has full rights, and group and others may
  // read and enter it.
  EXPECT_EQ(fs::status(dir / "etc").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // An admin's own settings survive a second install.
  std::ofstream(dir / "etc" / "kursdienst.conf") << "allow = 10.0.0.1\n";
  // The file overwritten with admin settings must be left unchanged by a second /INSTALL.
  EXPECT_EQ(runService({"/INSTALL"}).first, 0);
  EXPECT_EQ(platform::readFile(dir / "etc" / "kursdienst.conf"), "allow = 10.0.0.1\n");
  ::unlink(calls.c_str());

  // The lower-case "-uninstall" is also accepted. With /SILENT it prints nothing.
  std::tie(status, out) = runService({"-uninstall", "/SILENT"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(platform::readFile(calls),
            "systemctl disable kursdienst.socket kursdienst.service\nsystemctl daemon-reload\n");
  EXPECT_FALSE(fs::exists(dir / "kursdienst.service"));
  EXPECT_FALSE(fs::exists(dir / "kursdienst.socket"));

  // Once the units are gone, uninstall fails with status 1 and an output line starting with
  // "Service1: ".
  std::tie(status, out) = runService({"/UNINSTALL"});  // nothing to remove
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(out.starts_with("Service1: ")) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace saalwacht::testing
