// The shipped viewer wrapper with the real TigerVNC viewer: the console hands
// it the password on the command line, and while the viewing session runs no
// process on the machine shows it to another user; the viewer still gets in.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/posix/spawn_posix.h"
#include "temp_dir.h"
#include "vnc_test_server.h"
#include "x11_test_util.h"
#include "xvfb.h"

namespace saalwacht::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helpers_test::Rgb;

constexpr Rgb kLeft{0xd0, 0x20, 0x20};
constexpr Rgb kRight{0x20, 0x40, 0xd0};

std::string commandLine(const fs::path& proc) {
  std::ifstream in(proc / "cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Process ids whose command line holds `secret`, as a user without any
// right to the processes sees them (nobody, when the test runs as root).
std::vector<int> processesShowing(const std::string& secret) {
  int result[2];
  if (::pipe(result) != 0) return {-1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (commandLine(entry.path()).find(secret) != std::string::npos) found += name + " ";
    }
    if (!found.empty() && ::write(result[1], found.data(), found.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1};
  std::vector<int> pids;
  std::istringstream in(text);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool showsTheServer(Display* display) {
  const auto picture = helpers_test::captureRoot(display);
  bool left = false, right = false;
  for (int y = 0; y < picture.height; y += 4) {
    for (int x = 0; x < picture.width; x += 4) {
      left = left || helpers_test::closeTo(picture.at(x, y), kLeft, 12);
      right = right || helpers_test::closeTo(picture.at(x, y), kRight, 12);
    }
  }
  return left && right;
}

TEST(ViewerWrapper, NoProcessShowsThePasswordAndTheViewerGetsIn) {
  if (::access("/usr/bin/vncviewer", X_OK) != 0 || ::access("/usr/bin/vncpasswd", X_OK) != 0) {
    GTEST_SKIP() << "TigerVNC viewer not installed";
  }
  const struct {
    const char* name;
    std::vector<std::string> passwords;  // as the console's parameters carry them, in order
    std::string serverPassword;
  } cases[] = {
      {"one password", {"demo1234"}, "demo1234"},
      // A file written before a change may still carry the old option: the last counts.
      {"old and new", {"falsch12", "neu4711"}, "neu4711"},
      {"with a blank", {"ab cd 12"}, "ab cd 12"},
  };
  int port = 5981;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XvfbDisplay teacher;
    ASSERT_TRUE(teacher.start(640, 480)) << teacher.message();
    helpers_test::XConnection x(teacher.name());
    ASSERT_TRUE(x);
    VncTestServer server("127.0.4.1", port, 200, 120, c.serverPassword);
    ASSERT_TRUE(server.running());
    TempDir home("saalwacht-viewer");
    const fs::path temporary = home.path() / "tmp";
    fs::create_directories(temporary);

    std::vector<std::string> args = {"-Shared"};
    for (const auto& password : c.passwords) {
      args.push_back("-password");
      args.push_back(password);
    }
    args.push_back("127.0.4.1::" + std::to_string(port++));
    args.insert(args.end(), {"-scale", "50"});
    auto viewer = platform::posix::spawn(
        {SAALWACHT_SOURCE_DIR "/packaging/linux/saalwacht-vncviewer", args,
         std::vector<std::string>{"DISPLAY=" + teacher.name(), "PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                  "TMPDIR=" + temporary.string()},
         std::nullopt});
    ASSERT_TRUE(viewer);
    struct Ender {
      platform::posix::ChildProcess& child;
      ~Ender() {
        child.terminate();
        child.waitForExit(5s);
      }
    } ender{*viewer};

    EXPECT_TRUE(helpers_test::pollUntil([&] { return showsTheServer(x.get()); }, 15s));
    // The wrapper has become the viewer, and its file is gone from the folder.
    const auto program = fs::read_symlink("/proc/" + std::to_string(viewer->pid()) + "/exe").filename().string();
    EXPECT_NE(program.find("vncviewer"), std::string::npos) << program;
    EXPECT_TRUE(fs::is_empty(temporary));
    for (const auto& password : c.passwords) EXPECT_EQ(processesShowing(password), std::vector<int>{}) << password;
  }
}

}  // namespace
}  // namespace saalwacht::testing
