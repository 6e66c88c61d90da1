/*
 * Test tools that look at a display from outside: finding windows by class, checking whether the
 * screen shows any non-black pixel, and sampling that on a thread of its own with statistics over
 * the samples. SecondMaster adds an XInput master device and asks whether its keyboard is grabbed
 * by someone else; StudentGrab takes the core keyboard and pointer grabs and lists the physical
 * keyboards whose master could still be grabbed. Each of these two owns an xcb connection opened
 * in its constructor and closed in its destructor. FreeScreenWatch shares its sample list between
 * the sampling thread and its readers under one mutex.
 */
#include "student_attacks.h"

#include "x11_test_util.h"

#include <X11/Xutil.h>
#include <xcb/xinput.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace saalwacht::helpers_test {

using namespace std::chrono;

// Walks the whole window tree depth first. The class is lower-cased and searched for needle as a
// substring, so needle must be lower case: "swempf" matches a class "Swempf", while a needle with
// capitals never matches.
std::vector<Window> windowsOfClass(Display* display, const std::string& needle) {
  std::vector<Window> found;
  std::function<void(Window)> walk = [&](Window parent) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned n = 0;
    // A failed query leaves that window's subtree out of the walk.
    if (!XQueryTree(display, parent, &root, &up, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      XClassHint hint{};
      if (XGetClassHint(display, children[i], &hint)) {
        std::string name = hint.res_class ? hint.res_class : "";
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (name.find(needle) != std::string::npos) found.push_back(children[i]);
        // XGetClassHint allocates both strings; both are freed here.
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      walk(children[i]);
    }
    if (children) XFree(children);
  };
  walk(DefaultRootWindow(display));
  // The server leaves the overlay window out of the root's children while it is on top.
  if (const Window overlay = compositeOverlay(display)) walk(overlay);
  return found;
}

bool screenFree(Display* display) {
  const int screen = DefaultScreen(display);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                            static_cast<unsigned>(DisplayHeight(display, screen)), AllPlanes, ZPixmap);
  if (!image) return true;  // nothing read is nothing proven black
  bool free = false;
  // The 32-bit path reads the rows directly; rows are stepped by bytes_per_line, which can be
  // larger than width times 4.
  if (image->bits_per_pixel == 32) {
    // The colour sits in the low 24 bits; the rest is padding.
    for (int y = 0; y < image->height && !free; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
      for (int x = 0; x < image->width; ++x) {
        // The first pixel with a non-zero colour stops both loops. Example: 0xff000000 is black
        // with padding set, 0x00000001 is not black.
        if (row[x] & 0xffffffu) {
          free = true;
          break;
        }
      }
    }
  } else {
    // Other pixel sizes go through XGetPixel, where any non-zero pixel value counts as not black.
    for (int y = 0; y < image->height && !free; ++y)
      for (int x = 0; x < image->width && !free; ++x) free = XGetPixel(image, x, y) != 0;
  }
  XDestroyImage(image);
  return free;
}

// The thread opens a display connection that only it uses; if that fails it ends at once and
// records no samples, so freeShare gives 0.
FreeScreenWatch::FreeScreenWatch(std::string displayName, milliseconds period) {
  thread_ = std::thread([this, displayName = std::move(displayName), period] {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return;
    // Samples follow a fixed schedule: with a period of 50 ms they fall at 0, 50, 100 ms and so
    // on.
    auto next = steady_clock::now();
    while (running_) {
      record(screenFree(display));
      next += period;
      // A sample that came late (a held server) is not made up for.
      next = std::max(next, steady_clock::now());
      std::this_thread::sleep_until(next);
    }
    XCloseDisplay(display);
  });
}

FreeScreenWatch::~FreeScreenWatch() { stop(); }

void FreeScreenWatch::record(bool free) {
  std::lock_guard lock(mutex_);
  // running_ is checked under the lock, so a screen read still in progress when stop runs adds no
  // sample after stop has cleared it.
  if (running_) samples_.push_back({steady_clock::now(), free});
}

// The flag is cleared under the lock before join; join then waits for the thread's current sleep
// and screen read. A second call finds the thread no longer joinable and does nothing.
void FreeScreenWatch::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    thread_.join();
  }
}

std::size_t FreeScreenWatch::samples() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::size_t FreeScreenWatch::freeSamples() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(samples_.begin(), samples_.end(), [](const Sample& s) { return s.free; }));
}

double FreeScreenWatch::freeShare() const {
  const std::size_t all = samples();
  // With no samples the share is 0.0 rather than a division by zero.
  return all ? static_cast<double>(freeSamples()) / static_cast<double>(all) : 0.0;
}

// A free stretch runs from the first free sample of a run to the first black sample after it.
// Example: free at 0 ms, free at 50 ms, black at 100 ms gives 100 ms.
milliseconds FreeScreenWatch::longestFree() const {
  std::lock_guard lock(mutex_);
  std::vector<Sample> sorted = samples_;
  std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
  milliseconds longest{0};
  std::optional<steady_clock::time_point> since;
  for (const Sample& s : sorted) {
    if (s.free && !since) since = s.at;
    if (!s.free && since) {
      longest = std::max(longest, duration_cast<milliseconds>(s.at - *since));
      since.reset();
    }
  }
  // A run still free at the end counts up to the last sample, so a lone free sample at the end
  // counts as 0 ms.
  if (since && !sorted.empty()) longest = std::max(longest, duration_cast<milliseconds>(sorted.back().at - *since));
  return longest;
}

bool FreeScreenWatch::lastFree() const {
  std::lock_guard lock(mutex_);
  // No samples count as not free.
  return !samples_.empty() && samples_.back().free;
}

// The xcb connection and the root window of its first screen.
struct SecondMaster::Connection {
  xcb_connection_t* xcb = nullptr;
  xcb_window_t root = 0;
};

struct StudentGrab::Connection {
  xcb_connection_t* xcb = nullptr;
  xcb_window_t root = 0;
};

namespace {

// The device id of the master keyboard called `name`, if there is one.
std::optional<int> masterKeyboard(xcb_connection_t* c, const std::string& name) {
  // ALL_MASTER lists master pointers too; the type test keeps keyboards only. With repeated names
  // the last match wins.
  xcb_input_xi_query_device_reply_t* devices =
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr);
  if (!devices) return std::nullopt;
  std::optional<int> found;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
    const std::string deviceName(xcb_input_xi_device_info_name(it.data),
                                 static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD && deviceName == name) found = it.data->deviceid;
  }
  free(devices);
  return found;
}

}  // namespace

// Connects, needs an XI 2.2 version reply, then adds a master called name; the server names its
// keyboard name plus " keyboard", which is then looked up. If any step fails, keyboard_ stays
// empty and keyboardHeldByOther reports false.
SecondMaster::SecondMaster(const std::string& displayName, const std::string& name) : c_(new Connection) {
  c_->xcb = xcb_connect(displayName.c_str(), nullptr);
  // xcb_connect returns a connection even on failure; the destructor still disconnects it.
  if (xcb_connection_has_error(c_->xcb)) return;
  c_->root = xcb_setup_roots_iterator(xcb_get_setup(c_->xcb)).data->root;
  xcb_input_xi_query_version_reply_t* version =
      xcb_input_xi_query_version_reply(c_->xcb, xcb_input_xi_query_version(c_->xcb, 2, 2), nullptr);
  if (!version) return;
  free(version);
  // An "add master" change: its header, then the name padded to 4 bytes.
  std::vector<uint8_t> change(sizeof(xcb_input_add_master_t) + ((name.size() + 3) & ~std::size_t{3}), 0);
  auto* add = reinterpret_cast<xcb_input_add_master_t*>(change.data());
  add->type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
  add->len = static_cast<uint16_t>(change.size() / 4);
  add->name_len = static_cast<uint16_t>(name.size());
  add->send_core = 1;
  add->enable = 1;
  std::memcpy(change.data() + sizeof(xcb_input_add_master_t), name.data(), name.size());
  // The checked request is waited for, so the new master exists before the device query below.
  xcb_request_check(c_->xcb, xcb_input_xi_change_hierarchy_checked(
                                 c_->xcb, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data())));
  keyboard_ = masterKeyboard(c_->xcb, name + " keyboard");
}

SecondMaster::~SecondMaster() {
  if (keyboard_) {
    xcb_input_remove_master_t remove{};
    remove.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_REMOVE_MASTER;
    remove.len = sizeof remove / 4;
    remove.deviceid = static_cast<xcb_input_device_id_t>(*keyboard_);
    // Physical devices attached to the removed master become floating instead of moving to another
    // master.
    remove.return_mode = XCB_INPUT_CHANGE_MODE_FLOAT;
    xcb_request_check(c_->xcb, xcb_input_xi_change_hierarchy_checked(
                                   c_->xcb, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(&remove)));
  }
  if (c_->xcb) xcb_disconnect(c_->xcb);
  delete c_;
}

// Probes by grabbing: success means no one held the keyboard, and the grab is dropped at once;
// AlreadyGrabbed or Frozen means another client holds it. No reply counts as InvalidTime, giving
// false.
bool SecondMaster::keyboardHeldByOther() const {
  if (!keyboard_) return false;
  const uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
  xcb_input_xi_grab_device_reply_t* reply = xcb_input_xi_grab_device_reply(
      c_->xcb,
      xcb_input_xi_grab_device(c_->xcb, c_->root, XCB_CURRENT_TIME, XCB_NONE, static_cast<xcb_input_device_id_t>(*keyboard_),
                               XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask),
      nullptr);
  const int status = reply ? reply->status : int{XCB_GRAB_STATUS_INVALID_TIME};
  free(reply);
  if (status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_input_xi_ungrab_device(c_->xcb, XCB_CURRENT_TIME, static_cast<xcb_input_device_id_t>(*keyboard_));
    // The ungrab has no reply, so it is flushed; otherwise it could stay in the buffer and the
    // keyboard would remain grabbed by the test.
    xcb_flush(c_->xcb);
  }
  return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

// Takes the core keyboard and pointer grabs on the root; the version query result is discarded,
// but sending it lets this connection make the XI2 requests later.
StudentGrab::StudentGrab(const std::string& displayName) : c_(new Connection) {
  c_->xcb = xcb_connect(displayName.c_str(), nullptr);
  if (xcb_connection_has_error(c_->xcb)) return;
  c_->root = xcb_setup_roots_iterator(xcb_get_setup(c_->xcb)).data->root;
  free(xcb_input_xi_query_version_reply(c_->xcb, xcb_input_xi_query_version(c_->xcb, 2, 2), nullptr));
  xcb_grab_keyboard_reply_t* k = xcb_grab_keyboard_reply(
      c_->xcb, xcb_grab_keyboard(c_->xcb, 0, c_->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  xcb_grab_pointer_reply_t* p = xcb_grab_pointer_reply(
      c_->xcb,
      xcb_grab_pointer(c_->xcb, 0, c_->root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                       XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  // held_ is true only when both grabs succeeded; a grab held by another client makes it false.
  held_ = k && p && k->status == XCB_GRAB_STATUS_SUCCESS && p->status == XCB_GRAB_STATUS_SUCCESS;
  free(k);
  free(p);
}

StudentGrab::~StudentGrab() {
  if (c_->xcb) xcb_disconnect(c_->xcb);
  delete c_;
}

// For each physical keyboard except XTEST devices, tries an XI grab of the master it is attached
// to; a grab that succeeds means this client could take that keyboard's keys, so its name is
// listed.
std::vector<std::string> StudentGrab::keyboardsReachingIt() const {
  std::vector<std::string> reaching;
  xcb_input_xi_query_device_reply_t* devices =
      xcb_input_xi_query_device_reply(c_->xcb, xcb_input_xi_query_device(c_->xcb, XCB_INPUT_DEVICE_ALL), nullptr);
  // A device list that cannot be read gives one entry, so the result is not empty.
  if (!devices) return {"(no device list)"};
  // The core grabs hold the pair of this client's pointer; the server
  // refuses an XInput grab of it even to the client that holds it.
  xcb_input_device_id_t coreKeyboard = 0;
  xcb_input_xi_get_client_pointer_reply_t* client =
      xcb_input_xi_get_client_pointer_reply(c_->xcb, xcb_input_xi_get_client_pointer(c_->xcb, XCB_NONE), nullptr);
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
    // For a master device, attachment holds its paired master, here the keyboard paired with this
    // client's pointer.
    if (client && it.data->deviceid == client->deviceid) coreKeyboard = it.data->attachment;
  }
  free(client);
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
    const std::string name(xcb_input_xi_device_info_name(it.data),
                           static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if (it.data->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD || name.find("XTEST") != std::string::npos) continue;
    if (held_ && it.data->attachment == coreKeyboard) {
      reaching.push_back(name);
      continue;
    }
    const uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
    xcb_input_xi_grab_device_reply_t* reply = xcb_input_xi_grab_device_reply(
        c_->xcb,
        xcb_input_xi_grab_device(c_->xcb, c_->root, XCB_CURRENT_TIME, XCB_NONE, it.data->attachment,
                                 XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask),
        nullptr);
    if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
      reaching.push_back(name);
      xcb_input_xi_ungrab_device(c_->xcb, XCB_CURRENT_TIME, it.data->attachment);
    }
    free(reply);
  }
  free(devices);
  return reaching;
}

// Opens a connection of its own and returns the names of all master keyboards, including any that
// SecondMaster added.
std::vector<std::string> masterKeyboards(const std::string& displayName) {
  std::vector<std::string> names;
  xcb_connection_t* c = xcb_connect(displayName.c_str(), nullptr);
  free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  xcb_input_xi_query_device_reply_t* devices =
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr);
  if (devices) {
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
      if (it.data->type != XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) continue;
      names.emplace_back(xcb_input_xi_device_info_name(it.data),
                         static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    }
    free(devices);
  }
  xcb_disconnect(c);
  return names;
}

// Forks and runs args with execvp, which searches PATH for args[0]; DISPLAY is set in the child
// only. Blocks until the child ends and returns its exit status, 127 when exec failed, and -1 when
// fork or wait failed or the child died by a signal.
int runOnDisplay(const std::string& displayName, const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("DISPLAY", displayName.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  if (child < 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace saalwacht::helpers_test
