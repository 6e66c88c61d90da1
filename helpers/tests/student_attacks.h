#pragma once
// What a student's own X clients can do against the blank screen, shared by
// the end-to-end tests and the benchmark, and a watcher that samples the
// screen every 20 ms on a connection of its own to tell how much of the
// time it was free.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace saalwacht::helpers_test {

// Every window whose WM_CLASS contains `needle`, mapped or not, anywhere in
// the tree (a reparented one too, and in the Composite overlay window).
std::vector<Window> windowsOfClass(Display* display, const std::string& needle);

// True if any pixel of the root window is not black.
bool screenFree(Display* display);

// Samples the screen on its own thread and X connection, every `period`.
class FreeScreenWatch {
 public:
  explicit FreeScreenWatch(std::string displayName, std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~FreeScreenWatch();
  FreeScreenWatch(const FreeScreenWatch&) = delete;
  FreeScreenWatch& operator=(const FreeScreenWatch&) = delete;

  // A sample taken elsewhere (e.g. by a client that holds the server).
  void record(bool free);
  // Stops sampling; the figures below then stay as they are.
  void stop();

  std::size_t samples() const;
  std::size_t freeSamples() const;
  double freeShare() const;
  // The longest time from a free sample to the next black one (or the end).
  std::chrono::milliseconds longestFree() const;
  bool lastFree() const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    bool free;
  };
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A second XInput 2 master device pair, made over its own connection and
// removed again (its slaves float) when this goes.
class SecondMaster {
 public:
  SecondMaster(const std::string& displayName, const std::string& name);
  ~SecondMaster();
  SecondMaster(const SecondMaster&) = delete;
  SecondMaster& operator=(const SecondMaster&) = delete;

  // The new master keyboard's device id, if it was made.
  std::optional<int> keyboard() const { return keyboard_; }
  // Tries to grab the new master keyboard: true if another client holds it.
  bool keyboardHeldByOther() const;

 private:
  struct Connection;
  Connection* c_ = nullptr;
  std::optional<int> keyboard_;
};

// A program of the student's that holds keyboard and pointer (core grabs on
// the root window), on a connection of its own.
class StudentGrab {
 public:
  explicit StudentGrab(const std::string& displayName);
  ~StudentGrab();
  StudentGrab(const StudentGrab&) = delete;
  StudentGrab& operator=(const StudentGrab&) = delete;

  bool held() const { return held_; }
  // The keyboards (not the server's test devices, which are bound to their
  // master and belong to whoever sends through them) whose keys reach this
  // program: their master is free or held by it.
  std::vector<std::string> keyboardsReachingIt() const;

 private:
  struct Connection;
  Connection* c_ = nullptr;
  bool held_ = false;
};

// The names of the master keyboards, as the server lists them.
std::vector<std::string> masterKeyboards(const std::string& displayName);

// Runs `args` (a program found on PATH) on the display and waits; its exit status.
int runOnDisplay(const std::string& displayName, const std::vector<std::string>& args);

}  // namespace saalwacht::helpers_test
