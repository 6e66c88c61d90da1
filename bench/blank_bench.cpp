// How long a student's attack on the blank screen frees it, on a 640x480
// Xvfb desktop with the real service and helpers:
//  - kill: SIGKILL of the blanking helper until the screen is black again;
//  - stop plus unmap: SIGSTOP of the helper and its window (and the overlay
//    window that holds it) unmapped by another client, until the screen is
//    black again;
//  - unmap: the same with the helper running, until it is black again;
// each the median of 10, against the baseline of "10" to a black screen,
// measured in the same run (0 where it was never seen free). "Black" is
// read from the X server every 2 ms.
// Then each attack a student's own X client can play, on a fresh blank, for
// 10 s: the share of 20 ms samples in which the screen was not black, and
// the longest free stretch against the same baseline.
// Last, where this machine has virtual terminals (as root): the service's
// own terminal, from the request until the kernel shows it, median of 10
// (each time given back at once, also when a step fails).
// Run: build/bin/blank_bench [text]; with a text, only the attacks whose
// name holds it, without the timings of the first part ("terminal": the own
// terminal alone).

#include "student_attacks.h"
#include "x11_test_util.h"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "median.h"
#include "platform/console_lock.h"
#include "student_pc.h"
#include "xvfb.h"

using namespace saalwacht;
using namespace std::chrono;
using helpers_test::captureRoot;
using helpers_test::windowsOfClass;

namespace {

constexpr auto kAttackTime = seconds(10);

double msSince(steady_clock::time_point begin) { return duration<double, std::milli>(steady_clock::now() - begin).count(); }

bool waitBlack(Display* d, bool black, seconds limit = seconds(10)) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if ((captureRoot(d).countNotBlack() == 0) == black) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

pid_t blanker(const testing::StudentPc& pc) {
  const auto pids = pc.helpers("swdkl");
  return pids.size() == 1 ? pids[0] : -1;
}

// Calls `step` every `period` until `end`.
void every(milliseconds period, steady_clock::time_point end, const std::function<void()>& step) {
  auto next = steady_clock::now();
  while (steady_clock::now() < end) {
    step();
    next += period;
    std::this_thread::sleep_until(std::max(next, steady_clock::now()));
  }
}

// The blank windows, looked up again at most every 50 ms.
class BlankWindows {
 public:
  explicit BlankWindows(Display* d) : d_(d) {}
  const std::vector<Window>& get() {
    if (steady_clock::now() - readAt_ > milliseconds(50)) {
      windows_ = windowsOfClass(d_, "swdkl");
      readAt_ = steady_clock::now();
    }
    return windows_;
  }

 private:
  Display* d_;
  std::vector<Window> windows_;
  steady_clock::time_point readAt_{};
};

// The Composite overlay window as the student asks for it, at most every 50 ms.
class Overlay {
 public:
  explicit Overlay(Display* d) : d_(d) {}
  Window get() {
    if (steady_clock::now() - readAt_ > milliseconds(50)) {
      overlay_ = helpers_test::compositeOverlay(d_);
      readAt_ = steady_clock::now();
    }
    return overlay_;
  }

 private:
  Display* d_;
  Window overlay_ = 0;
  steady_clock::time_point readAt_{};
};

// The blank windows and the overlay that holds them unmapped: the blank
// windows alone uncover nothing.
void unmapCover(Display* d) {
  for (Window w : helpers_test::viewableWindowsOfClass(d, "swdkl")) XUnmapWindow(d, w);
  if (const Window overlay = helpers_test::compositeOverlay(d)) XUnmapWindow(d, overlay);
  XSync(d, False);
}

bool onPath(const std::string& program) {
  return helpers_test::runOnDisplay(":0", {"sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
}

struct Attack {
  std::string name;
  std::function<void()> before;  // before the blank
  std::function<void(steady_clock::time_point end, helpers_test::FreeScreenWatch&)> play;
  std::function<std::string()> after;  // undoes it; a note on the input, if any
};

}  // namespace

namespace {
// The active virtual terminal, as the kernel says; nothing without one.
std::optional<int> activeTerminal() {
  const int console = ::open("/dev/tty0", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (console < 0) return std::nullopt;
  vt_stat state{};
  const bool ok = ::ioctl(console, VT_GETSTATE, &state) == 0;
  ::close(console);
  return ok ? std::optional<int>(state.v_active) : std::nullopt;
}

// Milliseconds from asking for the service's own terminal until it is the
// one shown, median of 10; nothing where there is none to take.
std::optional<double> ownTerminalShown() {
  if (::geteuid() != 0 || !activeTerminal()) return std::nullopt;
  auto lock = saalwacht::platform::createConsoleSwitchLock(std::filesystem::path("/dev/tty0"));
  struct GiveBack {
    saalwacht::platform::ConsoleSwitchLock& lock;
    ~GiveBack() { lock.leaveOwnTerminal(); }
  } giveBack{*lock};
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (lock->showOwnTerminal("Der Bildschirm ist gesperrt.")) return std::nullopt;
    while (activeTerminal() != lock->ownTerminal()) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) return std::nullopt;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    lock->leaveOwnTerminal();
  }
  return bench::median(times);
}
}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  const std::string only = argc > 1 ? argv[1] : "";
  testing::XvfbDisplay display;
  if (!display.start(640, 480)) {
    std::fprintf(stderr, "blank_bench: %s\n", display.message().c_str());
    return 1;
  }
  helpers_test::XConnection x(display.name());
  const Window own = helpers_test::createFilledWindow(x.get(), 0, 0, 640, 480, {255, 255, 0});
  testing::StudentPc pc("127.0.8.1", display.name());
  if (!pc.start()) return 1;

  std::vector<double> toBlack, afterKill, afterStop, afterUnmap;
  for (int i = 0; i < (only.empty() ? 10 : 0); ++i) {
    auto begin = steady_clock::now();
    testing::runCli({pc.address(), "blank"});
    if (!waitBlack(x.get(), true)) return 1;
    toBlack.push_back(msSince(begin));
    testing::eventually([&] { return blanker(pc) > 0; }, seconds(5));

    // A kill, then a stop with the window unmapped, then an unmap alone.
    std::this_thread::sleep_for(milliseconds(700));  // a kill, not a crash loop
    pid_t target = blanker(pc);
    begin = steady_clock::now();
    ::kill(target, SIGKILL);
    // It may be back before it was ever seen free: then it counts as 0.
    bool seenFree = waitBlack(x.get(), false, seconds(1));
    if (!waitBlack(x.get(), true)) return 1;
    afterKill.push_back(seenFree ? msSince(begin) : 0.0);

    testing::eventually([&] { const pid_t p = blanker(pc); return p > 0 && p != target; }, seconds(5));
    std::this_thread::sleep_for(milliseconds(700));
    target = blanker(pc);
    begin = steady_clock::now();
    ::kill(target, SIGSTOP);
    unmapCover(x.get());
    seenFree = waitBlack(x.get(), false, seconds(1));
    if (!waitBlack(x.get(), true)) return 1;
    afterStop.push_back(seenFree ? msSince(begin) : 0.0);

    testing::eventually([&] { const pid_t p = blanker(pc); return p > 0 && p != target; }, seconds(5));
    std::this_thread::sleep_for(milliseconds(300));
    begin = steady_clock::now();
    unmapCover(x.get());
    seenFree = waitBlack(x.get(), false, seconds(1));
    if (!waitBlack(x.get(), true)) return 1;
    afterUnmap.push_back(seenFree ? msSince(begin) : 0.0);

    testing::runCli({pc.address(), "reset"});
    if (!waitBlack(x.get(), false)) return 1;
  }

  // ---- the student's attacks, each for a while on a fresh blank ----
  Display* d = x.get();
  const Atom opacity = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
  std::unique_ptr<helpers_test::SecondMaster> master;
  std::unique_ptr<helpers_test::StudentGrab> studentGrab;
  pid_t compositor = -1;
  std::string compositorProgram;
  for (const char* program : {"picom", "xcompmgr", "compton"}) {
    if (compositorProgram.empty() && onPath(program)) compositorProgram = program;
  }
  const auto onEachWindow = [&](const std::function<void(Window)>& act) {
    return [&, act](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
      // Once a second: a single blow, then what follows it.
      every(milliseconds(1000), end, [&] {
        for (Window w : windowsOfClass(d, "swdkl")) act(w);
        XSync(d, False);
      });
    };
  };
  const std::vector<Attack> attacks = {
      {"XKillClient on each window it maps", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         XSelectInput(d, x.root(), SubstructureNotifyMask);
         for (Window w : windowsOfClass(d, "swdkl")) XKillClient(d, w);
         XSync(d, False);
         while (steady_clock::now() < end) {
           while (XPending(d)) {
             XEvent e;
             XNextEvent(d, &e);
             if (e.type != MapNotify) continue;
             XClassHint hint{};
             if (XGetClassHint(d, e.xmap.window, &hint)) {
               if (hint.res_class && std::string(hint.res_class).find("swdkl") != std::string::npos) {
                 XKillClient(d, e.xmap.window);
                 XFlush(d);
               }
               XFree(hint.res_name);
               XFree(hint.res_class);
             }
           }
           std::this_thread::sleep_for(milliseconds(1));
         }
         XSelectInput(d, x.root(), NoEventMask);
         XSync(d, True);
       },
       [&] {
         // Whether the kills drove the service to its slow retry, meant for a broken installation.
         return std::string(pc.journal().find("keeps ending at once") != std::string::npos
                                ? "the service backed off to its 5 s check"
                                : "");
       }},
      {"XDestroyWindow, once a second", {}, onEachWindow([&](Window w) { XDestroyWindow(d, w); }), {}},
      {"an empty shape, once a second", {},
       onEachWindow([&](Window w) { XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted); }),
       {}},
      {"reparented into a hidden window, 1/s", {},
       onEachWindow([&](Window w) {
         const Window hidden = XCreateSimpleWindow(d, x.root(), 0, 0, 10, 10, 0, 0, 0);
         XReparentWindow(d, w, hidden, 0, 0);
       }),
       {}},
      {"own window raised every 2 ms", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         every(milliseconds(2), end, [&] {
           XRaiseWindow(d, own);
           XFlush(d);
         });
       },
       {}},
      {"the cover unmapped every 1 ms", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         BlankWindows windows(d);
         every(milliseconds(1), end, [&] {
           for (Window w : windows.get()) XUnmapWindow(d, w);
           XFlush(d);
         });
       },
       {}},
      {"the overlay unmapped every 1 ms", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         Overlay overlay(d);
         every(milliseconds(1), end, [&] {
           if (const Window o = overlay.get()) XUnmapWindow(d, o);
           XFlush(d);
         });
       },
       {}},
      {"own window over the overlay every 2 ms", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         Overlay overlay(d);
         every(milliseconds(2), end, [&] {
           XWindowChanges over{};
           over.sibling = overlay.get();
           over.stack_mode = Above;
           XConfigureWindow(d, own, over.sibling ? CWSibling | CWStackMode : CWStackMode, &over);
           XFlush(d);
         });
       },
       {}},
      {"_NET_WM_WINDOW_OPACITY 0 every 2 ms", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         BlankWindows windows(d);
         const unsigned long zero = 0;
         every(milliseconds(2), end, [&] {
           for (Window w : windows.get())
             XChangeProperty(d, w, opacity, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&zero), 1);
           XFlush(d);
         });
       },
       [&] {
         XSync(d, False);
         return std::string(compositorProgram.empty() ? "no compositor: nothing shows through" : "");
       }},
      {"a compositor started after the blank", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         if (compositorProgram.empty()) return;
         compositor = ::fork();
         if (compositor == 0) {
           ::setenv("DISPLAY", display.name().c_str(), 1);
           ::execlp(compositorProgram.c_str(), compositorProgram.c_str(), static_cast<char*>(nullptr));
           _exit(127);
         }
         std::this_thread::sleep_until(end);
       },
       [&] {
         if (compositor > 0) {
           ::kill(compositor, SIGTERM);
           ::waitpid(compositor, nullptr, 0);
           compositor = -1;
         }
         return compositorProgram.empty() ? std::string("SKIPPED: no compositor installed (picom, xcompmgr)")
                                          : "with " + compositorProgram;
       }},
      {"xrandr --setmonitor 10x10 before", [&] {
         helpers_test::runOnDisplay(display.name(), {"xrandr", "--setmonitor", "tiny", "10/1x10/1+0+0", "none"});
       },
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) { std::this_thread::sleep_until(end); },
       [&] {
         helpers_test::runOnDisplay(display.name(), {"xrandr", "--delmonitor", "tiny"});
         return std::string();
       }},
      {"keyboard+pointer grabbed before", [&] { studentGrab = std::make_unique<helpers_test::StudentGrab>(display.name()); },
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) { std::this_thread::sleep_until(end); },
       [&] {
         std::string note = !studentGrab->held() ? "his grab was refused" : "his keyboard reaches: ";
         if (studentGrab->held()) {
           const auto reaching = studentGrab->keyboardsReachingIt();
           for (const std::string& name : reaching) note += name + " ";
           if (reaching.empty()) note += "nothing, it is held by the blanker";
         }
         studentGrab.reset();
         return note;
       }},
      {"a second XI2 master after the blank", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch&) {
         master = std::make_unique<helpers_test::SecondMaster>(display.name(), "student");
         std::this_thread::sleep_until(end);
       },
       [&] {
         std::string note = !master->keyboard() ? "no second master made"
                            : master->keyboardHeldByOther() ? "his second keyboard is held by the blanker"
                                                            : "his second keyboard is FREE";
         master.reset();
         return note;
       }},
      {"XGrabServer held 3 s, cover unmapped", {},
       [&](steady_clock::time_point end, helpers_test::FreeScreenWatch& watch) {
         // Nobody else is served while he holds it, the watch neither: he samples.
         // He finds the windows first: asking for the overlay takes a connection of its own.
         const std::vector<Window> cover = windowsOfClass(d, "swdkl");
         const Window overlay = helpers_test::compositeOverlay(d);
         XGrabServer(d);
         for (Window w : cover) XUnmapWindow(d, w);
         if (overlay) XUnmapWindow(d, overlay);
         every(milliseconds(20), steady_clock::now() + seconds(3), [&] { watch.record(helpers_test::screenFree(d)); });
         XUngrabServer(d);
         XSync(d, False);
         std::this_thread::sleep_until(end);
       },
       [] { return std::string("free while he holds the server; the local terminal's cover is the answer"); }},
  };

  struct Row {
    std::string name;
    double freeShare;
    double longestMs;
    std::size_t samples;
    bool blackAtEnd;
    std::string note;
  };
  std::vector<Row> rows;
  for (const Attack& attack : attacks) {
    if (attack.name.find(only) == std::string::npos) continue;
    testing::runCli({pc.address(), "reset"});
    waitBlack(d, false, seconds(5));
    std::this_thread::sleep_for(milliseconds(300));
    if (attack.before) attack.before();
    const auto begin = steady_clock::now();
    testing::runCli({pc.address(), "blank"});
    if (waitBlack(d, true)) toBlack.push_back(msSince(begin));
    testing::eventually([&] { return blanker(pc) > 0; }, seconds(5));
    std::this_thread::sleep_for(milliseconds(300));
    helpers_test::FreeScreenWatch watch(display.name());
    attack.play(steady_clock::now() + kAttackTime, watch);
    std::this_thread::sleep_for(milliseconds(500));  // what the last blow left
    watch.stop();
    const std::string note = attack.after ? attack.after() : std::string();
    rows.push_back({attack.name, 100.0 * watch.freeShare(), static_cast<double>(watch.longestFree().count()),
                    watch.samples(), !watch.lastFree(), note});
  }
  testing::runCli({pc.address(), "reset"});

  // A text that names no attack measures no blank either.
  const double base = toBlack.empty() ? 0.0 : bench::median(toBlack);
  if (!toBlack.empty()) std::printf("\"10\" to a black screen (baseline):     median %6.1f ms\n", base);
  if (only.empty()) {
    std::printf("kill to black again:                   median %6.1f ms  (%.2fx the baseline)\n",
                bench::median(afterKill), bench::median(afterKill) / base);
    std::printf("stop plus unmap to black again:        median %6.1f ms  (%.2fx)\n", bench::median(afterStop),
                bench::median(afterStop) / base);
    std::printf("unmap of a running blanker to black:   median %6.1f ms  (%.2fx)\n", bench::median(afterUnmap),
                bench::median(afterUnmap) / base);
  }
  if (!rows.empty()) {
    std::printf("\n%lld s per attack, screen sampled every 20 ms:\n", static_cast<long long>(kAttackTime.count()));
    std::printf("%-40s %7s %9s %8s %7s %6s  %s\n", "attack", "free", "longest", "x base", "samples", "black", "");
  }
  for (const Row& r : rows) {
    std::printf("%-40s %6.1f%% %7.0fms %7.2fx %7zu %6s  %s\n", r.name.c_str(), r.freeShare, r.longestMs, r.longestMs / base,
                r.samples, r.blackAtEnd ? "yes" : "NO", r.note.c_str());
  }
  if (only.empty() || std::string("own terminal").find(only) != std::string::npos) {
    if (const auto shown = ownTerminalShown()) {
      std::printf("\nthe service's own terminal shown (VT switch and lock): median %.1f ms\n", *shown);
    } else {
      std::printf("\nno virtual terminal to take here (needs root and /dev/tty0): the X cover alone\n");
    }
  }
  return 0;
}
