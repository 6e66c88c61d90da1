/*
 * Tests of the Linux platform layer on the real machine: process control by exact name and by
 * environment marker, spawning with arguments and report channels, the terminal switch lock, X
 * authority files, the session launcher, the screenshot spool, the program launcher, echo, quit
 * signals, versions, own interfaces and loopback owners. Sleeper copies /bin/sleep under a name
 * unique to the test process so counts see only the test's children, and MachineTerminals unlocks
 * switching and restores the active terminal however a test ends. Tests needing root, a virtual
 * terminal or ICMP permission skip themselves. Most end with posix::reapChildren so ended children
 * are collected before later counts.
 */
#include <atomic>
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <thread>

#include <asio.hpp>

#include "platform/console_lock.h"
#include "platform/echo.h"
#include "platform/interfaces.h"
#include "platform/launcher.h"
#include "platform/loopback_owner.h"
#include "platform/quit_signal.h"
#include "platform/posix/launcher_posix.h"
#include "platform/posix/spawn_posix.h"
#include "platform/posix/xauthority.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "platform/spool.h"
#include "platform/system.h"
#include "platform/version.h"
#include "temp_dir.h"

namespace saalwacht::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using saalwacht::testing::TempDir;

// "<missing>" makes a missing file compare unequal to any expected text, even an empty one.
std::string slurp(const fs::path& p) { return readFile(p).value_or("<missing>"); }

// A copy of sleep under a name that nothing else on the machine uses.
class Sleeper {
 public:
  // The process id in the name keeps copies of concurrent test processes apart.
  explicit Sleeper(const TempDir& dir)
      : name_("swtest_sleep_" + std::to_string(::getpid())), path_(dir.path() / name_) {
    fs::copy_file("/bin/sleep", path_);
  }
  std::unique_ptr<posix::ChildProcess> start(const char* seconds) {
    return posix::spawn({path_, {seconds}, std::nullopt, std::nullopt});
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  fs::path path_;
};

TEST(ProcessControl, CountsAndTerminatesByExactName) {
  TempDir dir;
  Sleeper sleeper(dir);
  auto control = createProcessControl();
  EXPECT_EQ(control->count(sleeper.name()), 0);
  EXPECT_FALSE(control->terminateFirst(sleeper.name()));

  auto first = sleeper.start("30");
  auto second = sleeper.start("30");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(control->count(sleeper.name()), 2);
  EXPECT_EQ(control->count("SWTEST_SLEEP_" + std::to_string(::getpid())), 0);  // case matters
  // Dropping the first letter must not match either: names are compared whole.
  EXPECT_EQ(control->count(sleeper.name().substr(1)), 0);

  EXPECT_TRUE(control->terminateFirst(sleeper.name()));
  EXPECT_TRUE(first->waitForExit(2s));  // the lower process id goes first
  EXPECT_FALSE(second->waitForExit(0ms));
  // Collected before counting, so the count sees the ended sleeper gone.
  posix::reapChildren();
  EXPECT_EQ(control->count(sleeper.name()), 1);  // an ended child no longer counts

  EXPECT_TRUE(control->terminateFirst(sleeper.name()));
  EXPECT_TRUE(second->waitForExit(2s));
  posix::reapChildren();
  EXPECT_EQ(control->count(sleeper.name()), 0);
}

TEST(ProcessControl, AMarkedControlSeesOnlyProcessesCarryingTheMarker) {
  TempDir dir;
  Sleeper sleeper(dir);
  const fs::path program = dir.path() / sleeper.name();
  std::vector<std::string> marked = {"KURSDIENST_INSTANCE=/tmp/pc1"};
  auto plain = sleeper.start("30");
  // Its marker value begins with the marked one's, so only a whole-value match leaves it out.
  auto other = posix::spawn({program, {"30"}, std::vector<std::string>{"KURSDIENST_INSTANCE=/tmp/pc10"}, std::nullopt});
  auto mine = posix::spawn({program, {"30"}, marked, std::nullopt});
  ASSERT_TRUE(plain && other && mine);
  auto control = posix::createMarkedProcessControl(marked[0]);
  EXPECT_EQ(createProcessControl()->count(sleeper.name()), 3);
  EXPECT_EQ(control->count(sleeper.name()), 1);
  EXPECT_TRUE(control->terminateFirst(sleeper.name()));
  EXPECT_TRUE(mine->waitForExit(2s));
  EXPECT_FALSE(plain->waitForExit(0ms));
  EXPECT_FALSE(other->waitForExit(0ms));
  ::kill(plain->pid(), SIGKILL);
  ::kill(other->pid(), SIGKILL);
  posix::reapChildren();
}

TEST(ProcessControl, AProcessThatEndsByItselfIsNotReportedAsTerminated) {
  TempDir dir;
  Sleeper sleeper(dir);
  auto control = createProcessControl();
  // Lives only 30 ms; terminateFirst must report false for a process that ends by itself.
  auto child = sleeper.start("0.03");
  ASSERT_TRUE(child);
  EXPECT_FALSE(control->terminateFirst(sleeper.name()));
  EXPECT_TRUE(child->waitForExit(2s));
  posix::reapChildren();
}

// Handles report the end of their process once, from their own thread,
// whoever ends it; a dropped handle reports nothing.
TEST(ProcessControl, HandlesReportTheEndOfTheirProcess) {
  // How the first process ends, and whether its handle is dropped before that.
  struct Case {
    const char* what;
    std::function<void(ProcessHandle&, posix::ChildProcess&)> end;
    bool dropFirst;
  };
  const Case cases[] = {
      {"asked to end", [](ProcessHandle& h, posix::ChildProcess&) { h.requestEnd(); }, false},
      {"killed", [](ProcessHandle& h, posix::ChildProcess&) { h.kill(); }, false},
      {"ended by someone else", [](ProcessHandle&, posix::ChildProcess& c) { ::kill(c.pid(), SIGKILL); }, false},
      {"dropped before it ends", [](ProcessHandle&, posix::ChildProcess& c) { ::kill(c.pid(), SIGKILL); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Sleeper sleeper(dir);
    auto first = sleeper.start("30");
    auto second = sleeper.start("30");
    ASSERT_TRUE(first && second);
    auto control = createProcessControl();
    // One handle per running copy, in snapshot order, so index 0 belongs to the lower process id.
    auto handles = control->open(sleeper.name());
    ASSERT_EQ(handles.size(), 2u);
    std::atomic<int> reports{0};
    handles[0]->onEnd([&] { ++reports; });
    EXPECT_FALSE(handles[0]->ended());
    if (c.dropFirst) {
      handles[0].reset();
      // The ending function ignores the handle it is given here and kills the process by its id.
      c.end(*handles[1], *first);
    } else {
      c.end(*handles[0], *first);
    }
    EXPECT_TRUE(first->waitForExit(2s));  // snapshot order: the lower id is the first
    // Gives the handle's own thread time to report before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports, c.dropFirst ? 0 : 1);
    if (!c.dropFirst) EXPECT_TRUE(handles[0]->ended());
    EXPECT_FALSE(second->waitForExit(0ms));
    EXPECT_FALSE(handles[1]->ended());
    ::kill(second->pid(), SIGKILL);
    EXPECT_TRUE(second->waitForExit(2s));
    posix::reapChildren();
  }
}

// Quotes, CR LF, $, backticks, a backslash and non-ASCII must reach the child byte for byte, and
// descriptor 57, opened without close-on-exec, must be closed in it.
TEST(Spawn, ArgumentsArriveUnchangedAndNoDescriptorLeaks) {
  TempDir dir;
  const auto argFile = dir.path() / "arg";
  const auto fdFile = dir.path() / "fd";
  const std::string text = "Sie sagte \"Hallo\";\r\nzweite Zeile $HOME `x` 'y' \\ Grüße";
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);  // deliberately without close-on-exec
  ASSERT_EQ(leaked, 57);
  // "sh" fills $0, so $1 is the text and $2 and $3 are the two result files.
  auto child = posix::spawn({"/bin/sh",
                             {"-c",
                              "printf %s \"$1\" > \"$2\"; if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi "
                              "> \"$3\"",
                              "sh", text, argFile.string(), fdFile.string()},
                             std::nullopt,
                             std::nullopt});
  ::close(leaked);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitForExit(5s));
  posix::reapChildren();
  EXPECT_EQ(slurp(argFile), text);
  EXPECT_EQ(slurp(fdFile), "closed\n");
}

TEST(Spawn, MissingProgramAndWaitTimeout) {
  // A program that does not exist gives no child.
  EXPECT_EQ(posix::spawn({"/nonexistent/swdkl", {}, std::nullopt, std::nullopt}), nullptr);
  auto child = posix::spawn({"/bin/sleep", {"5"}, std::nullopt, std::nullopt});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->waitForExit(50ms));
  ::kill(child->pid(), SIGKILL);
  EXPECT_TRUE(child->waitForExit(5s));
  posix::reapChildren();
}

TEST(Spawn, AChildIsWatchedThroughItsHandle) {
  asio::io_context io;
  auto child = posix::spawn({"/bin/sleep", {"30"}, std::nullopt, std::nullopt});
  ASSERT_TRUE(child);
  bool ended = false;
  child->asyncWaitForExit(io, [&] { ended = true; });
  io.run_for(50ms);
  EXPECT_FALSE(ended);
  // Stopped, it still runs but shows and defends nothing.
  ::kill(child->pid(), SIGSTOP);
  // Polls up to 200 × 5 ms = 1 s until the stop shows.
  for (int i = 0; i < 200 && !child->stopped(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(child->stopped());
  EXPECT_TRUE(child->terminate());  // also a stopped process
  io.restart();
  // Terminating the stopped sleeper ends it, and running the context delivers the wait's callback.
  io.run_for(2s);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(child->stopped());
  EXPECT_FALSE(child->terminate());  // gone already
  posix::reapChildren();

  // A wait dropped with its process is never called.
  auto other = posix::spawn({"/bin/sleep", {"30"}, std::nullopt, std::nullopt});
  ASSERT_TRUE(other);
  bool called = false;
  other->asyncWaitForExit(io, [&] { called = true; });
  const pid_t pid = other->pid();
  other.reset();
  ::kill(pid, SIGKILL);
  io.restart();
  io.run_for(200ms);
  EXPECT_FALSE(called);
  posix::reapChildren();
}

TEST(Spawn, AReportChannelCarriesLinesAndOnlyLines) {
  asio::io_context io;
  // Writes to descriptor 3: "up", then "cov" and after 0.1 s "ered", a line of 300 zeros, and
  // "broken x".
  posix::SpawnRequest request{"/bin/sh",
                              {"-c", "exec >&3; printf 'up\\ncov'; sleep 0.1; printf 'ered\\n%0300d\\nbroken x\\n' 0"},
                              std::nullopt, std::nullopt};
  request.reportChannel = true;
  auto child = posix::spawn(request);
  ASSERT_TRUE(child);
  std::vector<std::string> lines;
  ASSERT_TRUE(child->watchReports(io, [&](std::string_view line) { lines.emplace_back(line); }));
  io.run_for(1s);
  // Split across writes, a line still arrives whole; an overlong one not at all.
  EXPECT_EQ(lines, (std::vector<std::string>{"up", "covered", "broken x"}));
  posix::reapChildren();

  // Started without one, it has none, and descriptor 3 is not open in it.
  auto plain = posix::spawn({"/bin/sh", {"-c", "echo x >&3"}, std::nullopt, std::nullopt});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->watchReports(io, [](std::string_view) {}));
  ASSERT_TRUE(plain->waitForExit(5s));
  posix::reapChildren();
}

// The machine's virtual terminals, given back as they were however the test ends.
class MachineTerminals {
 public:
  // original_ stays -1 when /dev/tty0 cannot be opened or queried, which makes the terminals
  // unusable for the test.
  MachineTerminals() {
    console_ = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    vt_stat state{};
    if (console_ >= 0 && ::ioctl(console_, VT_GETSTATE, &state) == 0) original_ = state.v_active;
  }
  // Unlocks first, then switches back only if another terminal is active.
  ~MachineTerminals() {
    if (console_ < 0) return;
    ::ioctl(console_, VT_UNLOCKSWITCH, 0);
    if (original_ > 0 && active() != original_) ::ioctl(console_, VT_ACTIVATE, original_);
    ::close(console_);
  }
  bool usable() const { return original_ > 0; }
  int original() const { return original_; }
  int active() const {
    vt_stat state{};
    return ::ioctl(console_, VT_GETSTATE, &state) == 0 ? state.v_active : -1;
  }

 private:
  int console_ = -1;
  int original_ = -1;
};

TEST(ConsoleSwitchLock, TheServicesOwnTerminalIsShownLockedAndLeftAgain) {
  MachineTerminals terminals;
  if (::geteuid() != 0 || !terminals.usable()) {
    GTEST_SKIP() << "no local VT (/dev/tty0 with VT_GETSTATE, as root): the X cover alone is used there";
  }
  auto lock = createConsoleSwitchLock(fs::path("/dev/tty0"));
  const auto error = lock->showOwnTerminal("Der Bildschirm ist gesperrt.");
  // The returned text explains why no own terminal could be shown.
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(lock->ownTerminal());
  // Must not be the session's terminal, and must be the one now active.
  EXPECT_NE(*lock->ownTerminal(), terminals.original());
  EXPECT_EQ(terminals.active(), *lock->ownTerminal());
  EXPECT_TRUE(lock->locked());

  // Another process, even one of root's like a display server, asks for the
  // session's terminal back: nothing changes.
  const pid_t student = ::fork();
  // The child tries to activate the session's terminal and leaves with _exit, so no cleanup of the
  // parent's copies runs in it.
  if (student == 0) {
    const int console = ::open("/dev/tty0", O_RDWR | O_NOCTTY);
    ::ioctl(console, VT_ACTIVATE, terminals.original());
    _exit(0);
  }
  ASSERT_GT(student, 0);
  ::waitpid(student, nullptr, 0);
  // Gives any switch time to happen before the active terminal is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(terminals.active(), *lock->ownTerminal()) << "the switch was not locked";

  lock->leaveOwnTerminal();
  // Leaving switches back to the session's terminal and releases the lock.
  EXPECT_EQ(terminals.active(), terminals.original());
  EXPECT_FALSE(lock->locked());
  EXPECT_FALSE(lock->ownTerminal());
}

TEST(Xauthority, TheStudentsFileIsReadOnlyWhenItIsSafeTo) {
  TempDir dir;
  const std::string cookie = posix::formatXauthority({{256, "pc", "0", "MIT-MAGIC-COOKIE-1", "0123456789abcdef"}});
  const auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  const std::string good = file("good", cookie);
  // One byte over the size limit.
  const std::string big = file("big", std::string(posix::kMaxXauthorityBytes + 1, 'x'));
  const std::string link = (dir.path() / "link").string();
  fs::create_symlink(good, link);
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const unsigned me = ::geteuid();
  struct Case {
    std::string path;
    unsigned owner;
    bool readable;
  };
  // owner is the account the file must belong to; a foreign owner is only accepted when the test
  // itself runs as root.
  const std::vector<Case> cases = {
      {good, me, true},
      {link, me, false},          // never followed
      {fifo, me, false},          // no waiting for a writer
      {"/dev/zero", me, false},   // no device
      {big, me, false},           // bounded
      {good, me + 1, me == 0},    // root's file counts as his; another account's does not
      {(dir.path() / "none").string(), me, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " owner " + std::to_string(c.owner));
    std::string why;
    const auto bytes = posix::readXauthorityFile(c.path, c.owner, why);
    EXPECT_EQ(bytes.has_value(), c.readable) << why;
    if (bytes) {
      EXPECT_EQ(*bytes, cookie);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(ConsoleSwitchLock, WhatIsNoVirtualTerminalSaysSoAndLocksNothing) {
  // /dev/null opens but takes no terminal request; the other path fails at open. Both error texts
  // must name the device.
  for (const char* device : {"/dev/null", "/nonexistent/tty0"}) {
    auto lock = createConsoleSwitchLock(fs::path(device));
    const auto error = lock->lock();
    ASSERT_TRUE(error) << device;
    EXPECT_NE(error->find(device), std::string::npos) << *error;
    EXPECT_FALSE(lock->locked());
    lock->unlock();  // harmless
  }
}

TEST(Xauthority, CookiesOfOneDisplayAreCopiedWhole) {
  // Cookie data with a NUL byte must survive whole; the entry with an empty address matches any
  // host's display 0.
  const std::vector<posix::XauthEntry> entries = {
      {256, "lehrer-pc", "0", "MIT-MAGIC-COOKIE-1", std::string("\x01\x02\x00\xff", 4)},
      {256, "lehrer-pc", "1", "MIT-MAGIC-COOKIE-1", "other"},
      {65535, "", "0", "MIT-MAGIC-COOKIE-1", "wild"},
  };
  const std::string bytes = posix::formatXauthority(entries);
  const auto parsed = posix::parseXauthority(bytes);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].data, entries[0].data);
  EXPECT_EQ((*parsed)[2].family, 65535);
  // Each spelling of display 0 yields the display 0 entry and the wildcard one, in file order;
  // display 1 never.
  for (const char* display : {":0", ":0.0", "lehrer-pc:0"}) {
    const auto mine = posix::entriesForDisplay(*parsed, display);
    ASSERT_EQ(mine.size(), 2u) << display;
    EXPECT_EQ(mine[1].data, "wild");
  }
  EXPECT_TRUE(posix::entriesForDisplay(*parsed, "nonsense").empty());
  // One byte missing makes the whole file unreadable.
  EXPECT_FALSE(posix::parseXauthority(bytes.substr(0, bytes.size() - 1)));
}

TEST(SessionLauncher, OwnSessionNeedsADisplay) {
  const char* saved = std::getenv("DISPLAY");
  const std::string savedDisplay = saved ? saved : "";
  const char* savedWayland = std::getenv("WAYLAND_DISPLAY");
  const std::string savedWaylandValue = savedWayland ? savedWayland : "";
  ::unsetenv("WAYLAND_DISPLAY");
  SessionOptions options;
  options.useOwnSession = true;
  auto launcher = createSessionLauncher(options);
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(launcher->interactiveSessionExists());
  EXPECT_EQ(launcher->launch("/bin/true", {}), nullptr);
  ::setenv("DISPLAY", ":97", 1);
  EXPECT_TRUE(launcher->interactiveSessionExists());
  auto child = launcher->launch("/bin/true", {});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->waitForExit(5s));
  // An own session names no user.
  EXPECT_EQ(launcher->sessionUserId(), std::nullopt);
  posix::reapChildren();
  // Restores the caller's DISPLAY and WAYLAND_DISPLAY.
  if (saved) ::setenv("DISPLAY", savedDisplay.c_str(), 1); else ::unsetenv("DISPLAY");
  if (savedWayland) ::setenv("WAYLAND_DISPLAY", savedWaylandValue.c_str(), 1);
}

TEST(ScreenshotSpool, TakesOnlyAPlainFileAndRemovesIt) {
  TempDir state;
  auto spool = createScreenshotSpool(state.path());
  const auto target = spool->prepare(std::nullopt);
  ASSERT_TRUE(target);
  struct stat info {};
  ASSERT_EQ(::lstat(target->parent_path().c_str(), &info), 0);
  // The spool folder is private to its owner.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(spool->collect(1000), std::nullopt);  // nothing written
  std::ofstream(*target, std::ios::binary) << "\xff\xd8picture";
  EXPECT_EQ(spool->collect(1000), std::string("\xff\xd8picture"));
  EXPECT_FALSE(fs::exists(*target));

  std::ofstream(*target, std::ios::binary) << "too long";
  // 8 bytes over a limit of 4: nothing is returned, and the file is still removed.
  EXPECT_EQ(spool->collect(4), std::nullopt);
  EXPECT_FALSE(fs::exists(*target));

  // A link to another file is never read.
  const auto secret = state.path() / "secret";
  std::ofstream(secret) << "secret";
  fs::create_symlink(secret, *target);
  EXPECT_EQ(spool->collect(1000), std::nullopt);
  EXPECT_EQ(slurp(secret), "secret");

  // A hard link to another file neither.
  ASSERT_TRUE(spool->prepare(std::nullopt));
  fs::create_hard_link(secret, *target);
  EXPECT_EQ(spool->collect(1000), std::nullopt);
  EXPECT_EQ(slurp(secret), "secret");
}

TEST(ScreenshotSpool, ReplacesAForeignOrLinkedFolder) {
  TempDir state;
  TempDir elsewhere;
  // The spool folder starts as a link to a folder elsewhere, whose contents must survive.
  fs::create_directory_symlink(elsewhere.path(), state.path() / "spool");
  std::ofstream(elsewhere.path() / "keep") << "x";
  auto spool = createScreenshotSpool(state.path());
  const auto target = spool->prepare(std::nullopt);
  ASSERT_TRUE(target);
  EXPECT_FALSE(fs::is_symlink(target->parent_path()));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep"));

  // A world-writable folder with a planted file must come back as 0700 and empty.
  fs::permissions(target->parent_path(), fs::perms::all);  // world-writable
  std::ofstream(*target) << "planted";
  ASSERT_TRUE(spool->prepare(std::nullopt));
  struct stat info {};
  ASSERT_EQ(::lstat(target->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(*target));  // old pictures never survive a new request
}

TEST(System, WireTextIsWindows1252) {
  EXPECT_EQ(toWireText("Grüße €"), "Gr\xfc\xdf" "e \x80");
  EXPECT_EQ(fromWireText("Gr\xfc\xdf" "e \x80"), "Grüße €");
  // The test binary itself must be found in executableDir.
  EXPECT_TRUE(fs::exists(executableDir() / "platform_test"));
}


TEST(ProgramLauncher, SplitsParametersLikeAShellWithoutOne) {
  using posix::splitWords;
  const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  -viewonly   host::5900 ", {"-viewonly", "host::5900"}},
      {"-password 'a b' \"c d\"", {"-password", "a b", "c d"}},
      {"x\\ y 'it''s' \"q\\\"uote\" \"\\n\"", {"x y", "its", "q\"uote", "\\n"}},
      {"$HOME `id` ; rm -rf /", {"$HOME", "`id`", ";", "rm", "-rf", "/"}},
      {"''", {""}},
  };
  for (const auto& c : cases) {
    const auto words = splitWords(c.text);
    ASSERT_TRUE(words) << c.text;
    EXPECT_EQ(*words, c.words) << c.text;
  }
  // An unterminated single quote refuses the whole text.
  EXPECT_FALSE(splitWords("'open"));
  // A quoted value always comes back as exactly that one word.
  for (const std::string value : {"demo1234", "mit Blank", "it's", "a\\b", "$HOME", "\"", "", "x'y\"z w"}) {
    const auto words = splitWords("-password " + quoteParameter(value) + " host::5900");
    ASSERT_TRUE(words) << value;
    EXPECT_EQ(*words, (std::vector<std::string>{"-password", value, "host::5900"})) << value;
  }
  EXPECT_EQ(quoteParameter("demo1234"), "demo1234");  // plain words stay as they are
  EXPECT_FALSE(splitWords("\"open"));
}

// A fake desktop handler records what it was asked to open and exits with
// the code the test chooses, like xdg-open does.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = environmentValue("PATH").value_or("");
    // A fake xdg-open, first on PATH, writes its arguments to "opened" and exits with
    // FAKE_XDG_EXIT, or 0 when unset.
    writeScript(dir_.path() / "xdg-open", "#!/bin/sh\necho \"$@\" > '" + (dir_.path() / "opened").string() +
                                              "'\nexit ${FAKE_XDG_EXIT:-0}\n");
    ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_XDG_EXIT");
  }
  static void writeScript(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }
  // Waits for a file the launched program writes.
  static std::string waitFor(const fs::path& path) {
    // Up to 500 × 10 ms = 5 s for the file to appear, then 20 ms more so its writing can finish.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return slurp(path);
  }

  TempDir dir_{"launcher_test"};
  std::string oldPath_;
  // A new launcher for each test of the fixture.
  std::unique_ptr<ProgramLauncher> launcher_ = createProgramLauncher();
};

TEST_F(LauncherTest, StartsAnExecutableWithItsWordsAndNoShell) {
  const auto out = dir_.path() / "args";
  writeScript(dir_.path() / "viewer", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + out.string() + "'\n");
  EXPECT_EQ(launcher_->open((dir_.path() / "viewer").string(), "-password 'a b' host::5900 $HOME;x"),
            kLaunchStarted);
  // Every word arrives on its own line; $HOME;x stays literal since no shell runs.
  EXPECT_EQ(waitFor(out), "[-password]\n[a b]\n[host::5900]\n[$HOME;x]\n");
  // Found on PATH by its bare name, too.
  fs::remove(out);
  EXPECT_EQ(launcher_->open("viewer", "0"), kLaunchStarted);
  EXPECT_EQ(waitFor(out), "[0]\n");
}

TEST_F(LauncherTest, DocumentsAndAddressesGoToTheDesktopHandler) {
  const auto page = dir_.path() / "index.htm";
  std::ofstream(page) << "<html></html>";
  // The page exists but is not executable, so it goes to the handler; open waits for the fake
  // handler's exit, so "opened" is already written.
  EXPECT_EQ(launcher_->open(page.string(), "0"), kLaunchStarted);
  EXPECT_EQ(slurp(dir_.path() / "opened"), page.string() + "\n");
  EXPECT_EQ(launcher_->open("https://example.org/saalwacht", "0"), kLaunchStarted);
  EXPECT_EQ(slurp(dir_.path() / "opened"), "https://example.org/saalwacht\n");
  ::setenv("FAKE_XDG_EXIT", "3", 1);
  // Exit code 3 of the handler means no association.
  EXPECT_EQ(launcher_->open(page.string(), "0"), kLaunchNoAssociation);
}

TEST_F(LauncherTest, FailuresGiveTheirResultAndGermanMessage) {
  const auto notExecutable = dir_.path() / "broken";
  // Executable but not a runnable format, so the start fails with ENOEXEC.
  writeScript(notExecutable, "\x7f" "ELF garbage");
  const struct {
    std::string file;
    int result;
    const char* message;
  } cases[] = {
      {(dir_.path() / "missing.htm").string(), kLaunchFileNotFound, "Die angegebene Datei wurde nicht gefunden !"},
      {(dir_.path() / "nofolder" / "index.htm").string(), kLaunchPathNotFound,
       "Der Pfad zur Datei wurde nicht gefunden !"},
      {"no-such-program-anywhere", kLaunchFileNotFound, "Die angegebene Datei wurde nicht gefunden !"},
      {notExecutable.string(), kLaunchBadFormat, "Die .EXE Datei ist ungültig oder beschädigt !"},
  };
  for (const auto& c : cases) {
    const int result = launcher_->open(c.file, "0");
    EXPECT_EQ(result, c.result) << c.file;
    EXPECT_EQ(launchFailureText(result), c.message) << c.file;
  }
  ::setenv("PATH", "/nonexistent", 1);
  const auto page = dir_.path() / "index.htm";
  std::ofstream(page) << "x";
  EXPECT_EQ(launchFailureText(launcher_->open(page.string(), "0")),
            "Der angegebene Dateityp ist auf Ihrem Computer keiner Anwendung zugeordnet !");
  EXPECT_EQ(launchFailureText(kLaunchStarted), "");
  EXPECT_EQ(launchFailureText(kLaunchNotAttempted), "");
  EXPECT_EQ(launchFailureText(26), "Dateizugriff wird vom Betriebssystem verweigert !");
  EXPECT_EQ(launchFailureText(8), "Datei konnte nicht geöffnet werden !");
}

TEST(EchoTest, LoopbackAnswersAndUnknownNamesDoNot) {
  auto echo = createEchoTest();
  // Skipped where neither socket kind may be opened.
  if (!echo->permitted()) GTEST_SKIP() << "no ICMP permission here";
  EXPECT_GE(echo->averageRoundTripMs("127.0.0.1"), 0);
  EXPECT_GE(echo->averageRoundTripMs("127.0.1.77"), 0);  // any loopback address answers
  EXPECT_GE(echo->averageRoundTripMs("localhost"), 0);
  // An unknown name and an empty one give -1.
  EXPECT_EQ(echo->averageRoundTripMs("no-such-pc.invalid"), -1);
  EXPECT_EQ(echo->averageRoundTripMs(""), -1);
}

TEST(QuitRequests, SignalsBecomeReadableBytes) {
  const int fd = quitRequestDescriptor();
  ASSERT_GE(fd, 0);
  // The same descriptor comes back on a second call.
  EXPECT_EQ(quitRequestDescriptor(), fd);  // installed once
  pollfd ready{fd, POLLIN, 0};
  // Nothing readable before a signal.
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  ::raise(SIGTERM);
  ::raise(SIGINT);
  EXPECT_EQ(::poll(&ready, 1, 1000), 1);
  // After draining, nothing is readable any more.
  drainQuitRequests(fd);
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
}

TEST(Version, OwnExecutableCarriesTheProjectVersion) {
  const auto self = fs::read_symlink("/proc/self/exe");
  const std::string version = fileVersionText(self);
  // Four dotted parts, beginning with the project's version; /bin/sh carries none and gives empty
  // text.
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
  EXPECT_EQ(version.rfind(SAALWACHT_VERSION, 0), 0u) << version;
  EXPECT_EQ(fileVersionText("/bin/sh"), "");
}

// The PC reports what the kernel's own list of links names as Ethernet-type
// links that are up, each with its address; down ones and loopback are not
// among them.
TEST(OwnInterfaces, AreTheLinksThatAreUpWithAnEthernetAddress) {
  std::set<std::string> expected;
  for (const auto& link : fs::directory_iterator("/sys/class/net")) {
    // Base 0 lets stoul read the hexadecimal "0x…" form of the flags file as well as decimal.
    const auto number = [&](const char* file) { return std::stoul(readFile(link.path() / file).value_or("0"), nullptr, 0); };
    const unsigned long flags = number("flags");
    // Type 1 links that are up and not loopback are the expected ones.
    if (number("type") != 1 || !(flags & IFF_UP) || (flags & IFF_LOOPBACK)) continue;
    std::string address = readFile(link.path() / "address").value_or("");
    expected.insert(address.substr(0, address.find('\n')));
  }
  std::set<std::string> reported;
  for (const auto& entry : ownInterfaces()) {
    reported.insert(protocol::hardwareAddressText(entry.hardware));
    for (const auto& address : entry.addresses) {
      // Only 4- or 16-byte addresses, and never the IPv4 loopback address.
      EXPECT_TRUE(address.size() == 4 || address.size() == 16);
      EXPECT_NE(address, std::string("\x7f\x00\x00\x01", 4));
    }
  }
  EXPECT_EQ(reported, expected);
}

// The owner of a loopback connection: our own, another user's (a child that
// gave up root, where the test runs as root), and none for a made-up pair.
TEST(LoopbackOwner, NamesTheUserWhoseSocketConnected) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto localPort = listener.local_endpoint().port();
  const auto ownerOfNext = [&](auto connect) {
    connect();
    asio::ip::tcp::socket accepted(io);
    listener.accept(accepted);
    // Looked up while the connecting socket is still open.
    return loopbackPeerOwner(localPort, accepted.remote_endpoint().port());
  };

  asio::ip::tcp::socket mine(io);
  EXPECT_EQ(ownerOfNext([&] { mine.connect(listener.local_endpoint()); }), ownUserId());
  // A made-up peer port belongs to no connection.
  EXPECT_EQ(loopbackPeerOwner(localPort, 1), std::nullopt);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to make";
  constexpr unsigned kNobody = 65534;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = -1;
  const auto owner = ownerOfNext([&] {
    child = ::fork();
    if (child == 0) {
      // Holds its connection until the parent has looked.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(localPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      char byte;
      (void)!::read(ready[0], &byte, 1);
      ::_exit(0);
    }
  });
  ::close(ready[0]);
  (void)!::write(ready[1], "x", 1);
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The connection of the child that gave up root belongs to nobody's account.
  EXPECT_EQ(owner, kNobody);
}

}  // namespace
}  // namespace saalwacht::platform
