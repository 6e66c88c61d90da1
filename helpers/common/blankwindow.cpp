#include "blankwindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#if QT_CONFIG(xcb)
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#endif

namespace saalwacht::helpers {

namespace {
// While another client holds the keyboard or the mouse, the grab is tried
// again this often; the X server says nothing when it lets go.
constexpr int kGrabRetryMs = 100;
// The master device pair the blanker makes when the student holds the core
// pair's grab.
constexpr const char* kOwnMaster = "swdkl";

#if QT_CONFIG(xcb)
// Qt's X connection, where the platform is X11; other platforms (offscreen
// among them) may offer the interface without a live connection behind it.
xcb_connection_t* x11Connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// Adds `mask` to what this client hears of `window`, keeping Qt's own.
void listen(xcb_connection_t* c, xcb_window_t window, uint32_t mask) {
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  if (!attributes) return;
  const uint32_t events = attributes->your_event_mask | mask;
  free(attributes);
  xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
}

bool grabbed(uint8_t status) { return status == XCB_GRAB_STATUS_SUCCESS; }

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  const xcb_atom_t result = reply ? reply->atom : XCB_NONE;
  free(reply);
  return result;
}

bool viewable(xcb_connection_t* c, xcb_window_t window) {
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  const bool result = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  free(a);
  return result;
}

xcb_window_t parentOf(xcb_connection_t* c, xcb_window_t window) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
  const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
  free(tree);
  return parent;
}

bool shaped(xcb_connection_t* c, xcb_window_t window) {
  xcb_shape_query_extents_reply_t* extents =
      xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, window), nullptr);
  const bool result = extents && (extents->bounding_shaped || extents->clip_shaped);
  free(extents);
  return result;
}

// Whether a viewable child of `parent` is stacked above the topmost of
// `targets`; empty when the server lists no children. A target it does not
// list (it hides the overlay window while that is on top) has nothing above.
std::optional<bool> coveredAmong(xcb_connection_t* c, xcb_window_t parent, const std::vector<xcb_window_t>& targets) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int n = xcb_query_tree_children_length(tree);
  int top = n;
  for (int i = n; i-- > 0 && top == n;) {
    if (std::find(targets.begin(), targets.end(), children[i]) != targets.end()) top = i;
  }
  bool covered = false;
  for (int i = top + 1; i < n && !covered; ++i) covered = viewable(c, children[i]);
  free(tree);
  return covered;
}

// A request on a window that another client may have destroyed meanwhile:
// its error is of no interest (and would only be printed by Qt).
void quietly(xcb_connection_t* c, xcb_void_cookie_t cookie) { xcb_discard_reply(c, cookie.sequence); }

// The pixel at (x, y) of the screen as the server shows it, black or not.
bool blackAt(xcb_connection_t* c, xcb_window_t root, const QPoint& p) {
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(p.x()), static_cast<int16_t>(p.y()), 1, 1,
                       ~0u),
      nullptr);
  if (!image) return false;
  const uint8_t* data = xcb_get_image_data(image);
  const int length = xcb_get_image_data_length(image);
  // Depth 24 and 32 carry the colour in the low three bytes.
  bool black = length > 0;
  for (int i = 0; i < length && i < 3; ++i) black = black && data[i] == 0;
  free(image);
  return black;
}
#endif

// Qt writes X requests out only when it next handles X events; without this
// a raise could wait in the buffer while another window stays on top.
void flushToDisplay() {
#if QT_CONFIG(xcb)
  if (xcb_connection_t* c = x11Connection()) xcb_flush(c);
#endif
}

#if QT_CONFIG(xcb)
void addOwnMaster(xcb_connection_t* c) {
  const std::size_t nameLength = std::strlen(kOwnMaster);
  std::vector<uint8_t> change(sizeof(xcb_input_add_master_t) + ((nameLength + 3) & ~std::size_t{3}), 0);
  auto* add = reinterpret_cast<xcb_input_add_master_t*>(change.data());
  add->type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
  add->len = static_cast<uint16_t>(change.size() / 4);
  add->name_len = static_cast<uint16_t>(nameLength);
  add->send_core = 1;
  add->enable = 1;
  std::memcpy(change.data() + sizeof(xcb_input_add_master_t), kOwnMaster, nameLength);
  xcb_input_xi_change_hierarchy(c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data()));
}

// Our master pair goes, its devices back to the core pair (always 2 and 3),
// so that the desktop is as it was. One left by a killed blanker is taken
// over by the next and removed by it.
void removeOwnMaster(xcb_connection_t* c) {
  xcb_input_xi_query_device_reply_t* devices =
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr);
  if (!devices) return;
  const std::string name = std::string(kOwnMaster) + " keyboard";
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
    if (it.data->type != XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD ||
        name != std::string(xcb_input_xi_device_info_name(it.data),
                             static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data))))
      continue;
    xcb_input_remove_master_t remove{};
    remove.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_REMOVE_MASTER;
    remove.len = sizeof remove / 4;
    remove.deviceid = it.data->deviceid;
    remove.return_mode = XCB_INPUT_CHANGE_MODE_ATTACH;
    remove.return_pointer = 2;
    remove.return_keyboard = 3;
    xcb_input_xi_change_hierarchy(c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(&remove));
  }
  free(devices);
  xcb_flush(c);
}
#endif

}  // namespace

#if QT_CONFIG(xcb)
// Keeps the overlay and the blank windows mapped and on top, on a thread and
// X connection of its own: it answers the moment the server reports a blow,
// while the event loop may still be taking the grabs again after the last
// one (several round trips), and it has nothing else to do. A second client
// cannot be killed through a window: it owns none.
class CoverKeeper {
 public:
  CoverKeeper() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_) || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
  }

  ~CoverKeeper() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      [[maybe_unused]] const auto n = ::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    xcb_disconnect(c_);
  }

  CoverKeeper(const CoverKeeper&) = delete;
  CoverKeeper& operator=(const CoverKeeper&) = delete;

  void watch(xcb_window_t overlay, std::vector<xcb_window_t> windows) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nextOverlay_ = overlay;
      nextWindows_ = std::move(windows);
      changed_ = true;
    }
    [[maybe_unused]] const auto n = ::write(wake_[1], "x", 1);
  }

 private:
  void run() {
    xcb_window_t overlay = XCB_NONE;
    std::vector<xcb_window_t> windows;
    for (;;) {
      // What the server reported: answered in one go, a burst once.
      bool raise = false;
      std::vector<xcb_window_t> unmapped;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        const int type = event->response_type & 0x7f;
        if (type == XCB_UNMAP_NOTIFY) {
          const auto window = reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window;
          if (window == overlay || std::find(windows.begin(), windows.end(), window) != windows.end())
            unmapped.push_back(window);
        } else if (type == XCB_VISIBILITY_NOTIFY) {
          // The others lie below the first, which covers as much.
          const auto* v = reinterpret_cast<xcb_visibility_notify_event_t*>(event);
          raise = raise || (!windows.empty() && v->window == windows.front() && v->state != XCB_VISIBILITY_UNOBSCURED);
        }
        free(event);  // errors too: a window gone is the event loop's to answer
      }
      if (raise || !unmapped.empty()) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        if (raise) {
          if (overlay) xcb_configure_window(c_, overlay, XCB_CONFIG_WINDOW_STACK_MODE, &above);
          xcb_configure_window(c_, windows.front(), XCB_CONFIG_WINDOW_STACK_MODE, &above);
        }
        for (xcb_window_t w : unmapped) xcb_map_window(c_, w);
        xcb_flush(c_);
      }
      if (xcb_connection_has_error(c_)) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) {
        char drain[16];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (changed_) {
          changed_ = false;
          overlay = nextOverlay_;
          windows = nextWindows_;
          const uint32_t overlayEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          const uint32_t windowEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_VISIBILITY_CHANGE;
          if (overlay) xcb_change_window_attributes(c_, overlay, XCB_CW_EVENT_MASK, &overlayEvents);
          for (xcb_window_t w : windows) xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &windowEvents);
          xcb_flush(c_);
        }
      }
    }
  }

  xcb_connection_t* c_ = nullptr;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  bool stop_ = false;
  bool changed_ = false;
  xcb_window_t nextOverlay_ = XCB_NONE;
  std::vector<xcb_window_t> nextWindows_;
  std::thread thread_;
};
#else
class CoverKeeper {};
#endif

BlankWindow::BlankWindow(QScreen* screen) : screen_(screen) {
  // Bypassing the window manager keeps it from decorating, moving or
  // focusing anything else; the flag also keeps the window above others.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                 Qt::X11BypassWindowManagerHint);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  setAutoFillBackground(true);
  setCursor(Qt::BlankCursor);
  setFocusPolicy(Qt::StrongFocus);
  setScreen(screen);
  fitToScreen();
}

QRect BlankWindow::area() const { return area_.isValid() ? area_ : screen_->geometry(); }

void BlankWindow::setArea(const QRect& area) {
  area_ = area;
  fitToScreen();
}

void BlankWindow::fitToScreen() { setGeometry(area()); }

void BlankWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
}

void BlankWindow::closeEvent(QCloseEvent* event) {
  if (closeAllowed_)
    event->accept();
  else
    event->ignore();
}

void BlankWindow::keyPressEvent(QKeyEvent* event) { event->accept(); }

void BlankWindow::keyReleaseEvent(QKeyEvent* event) { event->accept(); }

bool BlankWindow::event(QEvent* event) {
  // Swallow shortcuts too, so no key combination reaches any action.
  if (event->type() == QEvent::ShortcutOverride) {
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

ScreenBlanker::ScreenBlanker(QObject* parent) : QObject(parent) {
  grabRetry_.setInterval(kGrabRetryMs);
  grabRetry_.setSingleShot(true);
  connect(&grabRetry_, &QTimer::timeout, this, &ScreenBlanker::enforce);
  enforceSoon_.setInterval(0);
  enforceSoon_.setSingleShot(true);
  connect(&enforceSoon_, &QTimer::timeout, this, &ScreenBlanker::enforce);
}

ScreenBlanker::~ScreenBlanker() {
  release();
  qDeleteAll(windows_);
}

void ScreenBlanker::start() {
  released_ = false;
  QGuiApplication::setOverrideCursor(Qt::BlankCursor);
  connect(qGuiApp, &QGuiApplication::screenAdded, this, &ScreenBlanker::cover);
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, &ScreenBlanker::uncover);
  readDesktopArea();
  for (QScreen* screen : QGuiApplication::screens()) cover(screen);
  qGuiApp->installNativeEventFilter(this);
  watchX11();
  enforce();
}

void ScreenBlanker::release() {
  if (released_) return;
  released_ = true;
  grabRetry_.stop();
  enforceSoon_.stop();
  qGuiApp->removeNativeEventFilter(this);
  disconnect(qGuiApp, nullptr, this, nullptr);
  for (BlankWindow* window : windows_) {
    window->allowClose();
    if (QWindow* handle = window->windowHandle()) {
      handle->setKeyboardGrabEnabled(false);
      handle->setMouseGrabEnabled(false);
    }
  }
  keyboardGrabbed_ = mouseGrabbed_ = false;
  keeper_.reset();
#if QT_CONFIG(xcb)
  if (xcb_connection_t* c = x11Connection()) {
    if (overlay_) {
      // Out before the overlay goes with the last hold on it, which would
      // take the windows along behind Qt's back; a compositor that still
      // holds it finds it as it was.
      for (BlankWindow* window : windows_) {
        const QRect area = window->area();
        quietly(c, xcb_reparent_window_checked(c, static_cast<xcb_window_t>(window->winId()), rootWindow(c),
                                               static_cast<int16_t>(area.x()), static_cast<int16_t>(area.y())));
      }
      const uint32_t none = XCB_BACK_PIXMAP_NONE;
      quietly(c, xcb_change_window_attributes_checked(c, overlay_, XCB_CW_BACK_PIXMAP, &none));
      for (; overlayHolds_ > 0; --overlayHolds_) xcb_composite_release_overlay_window(c, rootWindow(c));
      overlay_ = 0;
      xcb_flush(c);
    }
    if (inputOpcode_ >= 0) removeOwnMaster(c);
  }
#endif
  if (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
}

void ScreenBlanker::cover(QScreen* screen) {
  for (BlankWindow* window : windows_)
    if (window->coveredScreen() == screen) return;
  auto* window = new BlankWindow(screen);
  if (desktop_.isValid()) window->setArea(desktop_);
  connect(screen, &QScreen::geometryChanged, window, &BlankWindow::fitToScreen);
  windows_.append(window);
  window->show();
  window->raise();
  if (!released_) {
    watchX11();
    enforce();
  }
}

void ScreenBlanker::uncover(QScreen* screen) {
  for (qsizetype i = 0; i < windows_.size(); ++i) {
    if (windows_[i]->coveredScreen() == screen) {
      BlankWindow* window = windows_.takeAt(i);
      window->allowClose();
      delete window;
      // The grab may have been on that window; take it again elsewhere.
      keyboardGrabbed_ = mouseGrabbed_ = false;
      keepWatching();
      enforce();
      return;
    }
  }
}

// Hears of what other clients do to our windows (unmap, move, cover,
// destroy, reparent, reshape, properties) and of every window that appears
// or moves on the screen, and of input devices coming and going.
void ScreenBlanker::watchX11() {
#if QT_CONFIG(xcb)
  xcb_connection_t* c = x11Connection();
  if (!c) return;
  if (!opacityAtom_) opacityAtom_ = atom(c, "_NET_WM_WINDOW_OPACITY");
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  shapeEventBase_ = shape && shape->present ? shape->first_event : -1;
  if (!overlay_) takeOverlay();
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
  inputOpcode_ = input && input->present ? input->major_opcode : -1;
  const uint32_t black = xcb_setup_roots_iterator(xcb_get_setup(c)).data->black_pixel;
  for (BlankWindow* window : windows_) {
    const auto id = static_cast<xcb_window_t>(window->winId());
    // The server paints black at once, before Qt has drawn anything.
    xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXEL, &black);
    listen(c, id, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (shapeEventBase_ >= 0) xcb_shape_select_input(c, id, 1);
  }
  listen(c, rootWindow(c), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  if (inputOpcode_ >= 0) {
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } hierarchy = {{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    xcb_input_xi_select_events(c, rootWindow(c), 1, &hierarchy.head);
  }
  placeWindows();
  keepWatching();
  xcb_flush(c);
#endif
}

void ScreenBlanker::keepWatching() {
#if QT_CONFIG(xcb)
  if (released_ || !x11Connection()) return;
  if (!keeper_) keeper_ = std::make_unique<CoverKeeper>();
  std::vector<xcb_window_t> ids;
  for (BlankWindow* window : windows_) ids.push_back(static_cast<xcb_window_t>(window->winId()));
  keeper_->watch(overlay_, std::move(ids));
#endif
}

void ScreenBlanker::takeOverlay() {
#if QT_CONFIG(xcb)
  xcb_connection_t* c = x11Connection();
  if (!c || composite_ == 0) return;
  if (composite_ < 0) {
    // The overlay window came with Composite 0.3.
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    xcb_composite_query_version_reply_t* version =
        composite && composite->present
            ? xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr)
            : nullptr;
    composite_ = version && (version->major_version > 0 || version->minor_version >= 3) ? 1 : 0;
    free(version);
    if (!composite_) return;
  }
  xcb_composite_get_overlay_window_reply_t* reply =
      xcb_composite_get_overlay_window_reply(c, xcb_composite_get_overlay_window(c, rootWindow(c)), nullptr);
  overlay_ = reply ? reply->overlay_win : XCB_NONE;
  free(reply);
  if (!overlay_) return;
  ++overlayHolds_;
  // Black of its own: a blank window unmapped, moved or destroyed in it
  // uncovers nothing.
  const uint32_t black = xcb_setup_roots_iterator(xcb_get_setup(c)).data->black_pixel;
  xcb_change_window_attributes(c, overlay_, XCB_CW_BACK_PIXEL, &black);
  xcb_clear_area(c, 0, overlay_, 0, 0, 0, 0);
  listen(c, overlay_, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
  if (shapeEventBase_ >= 0) xcb_shape_select_input(c, overlay_, 1);
#endif
}

unsigned ScreenBlanker::coverParent() const {
#if QT_CONFIG(xcb)
  if (overlay_) return overlay_;
  if (xcb_connection_t* c = x11Connection()) return rootWindow(c);
#endif
  return 0;
}

void ScreenBlanker::placeWindows() {
#if QT_CONFIG(xcb)
  xcb_connection_t* c = x11Connection();
  if (!c) return;
  const xcb_window_t parent = coverParent();
  for (BlankWindow* window : windows_) {
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (parentOf(c, id) == parent) continue;
    const QRect area = window->area();
    quietly(c, xcb_reparent_window_checked(c, id, parent, static_cast<int16_t>(area.x()), static_cast<int16_t>(area.y())));
    // Reparenting unmaps it for a moment, which ends its grabs.
    keyboardGrabbed_ = mouseGrabbed_ = false;
  }
  xcb_flush(c);
#endif
}

// The root window's area, and the points that must read black: its corners
// and centre and the centre of every CRTC (every monitor really lit).
void ScreenBlanker::readDesktopArea() {
#if QT_CONFIG(xcb)
  xcb_connection_t* c = x11Connection();
  if (!c) return;
  const xcb_window_t root = rootWindow(c);
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr);
  if (!g) return;
  desktop_ = QRect(0, 0, g->width, g->height);
  free(g);
  samplePoints_ = {desktop_.topLeft(), desktop_.topRight(), desktop_.bottomLeft(), desktop_.bottomRight(),
                   desktop_.center()};
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    xcb_randr_get_screen_resources_current_reply_t* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    if (resources) {
      const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
      const int n = xcb_randr_get_screen_resources_current_crtcs_length(resources);
      for (int i = 0; i < n && i < 16; ++i) {
        xcb_randr_get_crtc_info_reply_t* crtc =
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr);
        if (crtc && crtc->mode != XCB_NONE && crtc->width > 0 && crtc->height > 0) {
          const QPoint centre(crtc->x + crtc->width / 2, crtc->y + crtc->height / 2);
          if (desktop_.contains(centre)) samplePoints_.append(centre);
        }
        free(crtc);
      }
      free(resources);
    }
  }
  for (BlankWindow* window : windows_) window->setArea(desktop_);
#endif
}

bool ScreenBlanker::isOurs(unsigned window) const {
  for (BlankWindow* w : windows_) {
    if (static_cast<unsigned>(w->winId()) == window) return true;
  }
  return false;
}

// A window of ours destroyed by another client: Qt still holds its dead
// handle, so the widget goes and a new one covers its screen.
void ScreenBlanker::recreate(unsigned window) {
  for (qsizetype i = 0; i < windows_.size(); ++i) {
    if (static_cast<unsigned>(windows_[i]->winId()) != window) continue;
    BlankWindow* dead = windows_.takeAt(i);
    QScreen* screen = dead->coveredScreen();
    dead->allowClose();
    dead->deleteLater();
    keyboardGrabbed_ = mouseGrabbed_ = false;
    cover(screen);
    return;
  }
}

bool ScreenBlanker::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
#if QT_CONFIG(xcb)
  if (released_ || eventType != "xcb_generic_event_t") return false;
  xcb_connection_t* c = x11Connection();
  if (!c) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const int type = event->response_type & 0x7f;
  bool defend = false;
  switch (type) {
    case XCB_UNMAP_NOTIFY:
      if (const auto window = reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window;
          isOurs(window) || (overlay_ && window == overlay_)) {
        // An unviewable window loses its grabs.
        keyboardGrabbed_ = mouseGrabbed_ = false;
        defend = true;
      }
      break;
    case XCB_DESTROY_NOTIFY: {
      const auto window = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
      if (isOurs(window)) {
        recreate(window);
        defend = true;
      } else if (overlay_ && window == overlay_) {
        // Our windows went with it (and were made anew); the server makes a
        // new overlay for the next client that asks.
        overlay_ = 0;
        keyboardGrabbed_ = mouseGrabbed_ = false;
        watchX11();
        defend = true;
      }
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      const bool moved = overlay_ && e->window == overlay_ ? e->parent != rootWindow(c)
                                                           : isOurs(e->window) && e->parent != coverParent();
      if (moved) {
        quietly(c, xcb_reparent_window_checked(c, e->window, e->window == overlay_ ? rootWindow(c) : coverParent(), 0, 0));
        keyboardGrabbed_ = mouseGrabbed_ = false;
        defend = true;
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (e->atom == opacityAtom_ && e->state == XCB_PROPERTY_NEW_VALUE && isOurs(e->window)) {
        xcb_delete_property(c, e->window, opacityAtom_);
        xcb_flush(c);
      }
      break;
    }
    case XCB_VISIBILITY_NOTIFY: {
      const auto* v = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
      defend = isOurs(v->window) && v->state != XCB_VISIBILITY_UNOBSCURED &&
               (!desktop_.isValid() || v->window == static_cast<unsigned>(windows_.first()->winId()));
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      // Ours moved or resized by someone else, another window restacked, or
      // the root window itself changed size.
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (e->window == rootWindow(c)) {
        readDesktopArea();
        defend = true;
      } else if (overlay_ && e->window == overlay_) {
        // Its place in the stack shows in our windows' visibility.
        defend = desktop_.isValid() && (e->x != desktop_.x() || e->y != desktop_.y() ||
                                        e->width != desktop_.width() || e->height != desktop_.height());
      } else if (isOurs(e->window)) {
        for (BlankWindow* w : windows_) {
          const QRect area = w->area();
          defend = defend || (static_cast<unsigned>(w->winId()) == e->window &&
                              (e->x != area.x() || e->y != area.y() || e->width != area.width() ||
                               e->height != area.height()));
        }
      } else {
        defend = true;
      }
      break;
    }
    case XCB_MAP_NOTIFY: {
      const auto window = reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
      defend = !isOurs(window) && !(overlay_ && window == overlay_);
      break;
    }
    case XCB_CIRCULATE_NOTIFY:
      defend = true;
      break;
    case XCB_GE_GENERIC: {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
      if (inputOpcode_ >= 0 && ge->extension == inputOpcode_ && ge->event_type == XCB_INPUT_HIERARCHY) {
        // A master device added (or ours taken away): grab them all again.
        keyboardGrabbed_ = mouseGrabbed_ = false;
        defend = true;
      }
      break;
    }
    default:
      if (shapeEventBase_ >= 0 && type == shapeEventBase_ + XCB_SHAPE_NOTIFY) {
        const auto* e = reinterpret_cast<const xcb_shape_notify_event_t*>(event);
        if (isOurs(e->affected_window) && e->shaped) {
          for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_CLIP, XCB_SHAPE_SK_INPUT}) {
            xcb_shape_mask(c, XCB_SHAPE_SO_SET, kind, e->affected_window, 0, 0, XCB_NONE);
          }
          xcb_flush(c);
        } else if (overlay_ && e->affected_window == overlay_ && e->shaped && e->shape_kind != XCB_SHAPE_SK_INPUT) {
          // Its input shape is a compositor's to set; what it shows is ours.
          quietly(c, xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, e->shape_kind, overlay_, 0, 0, XCB_NONE));
          xcb_flush(c);
        }
      }
      break;
  }
  if (defend) enforceSoon();
#else
  Q_UNUSED(eventType);
  Q_UNUSED(message);
#endif
  return false;  // Qt keeps its own view of every event
}

void ScreenBlanker::enforceSoon() {
  if (!enforceSoon_.isActive()) enforceSoon_.start();
}

void ScreenBlanker::enforce() {
  if (released_ || windows_.isEmpty()) return;
#if QT_CONFIG(xcb)
  if (xcb_connection_t* c = x11Connection()) {
    if (overlay_) {
      // Whatever it was, it may have gone meanwhile: its DestroyNotify brings a new one.
      const uint32_t values[] = {static_cast<uint32_t>(desktop_.x()), static_cast<uint32_t>(desktop_.y()),
                                 static_cast<uint32_t>(desktop_.width()), static_cast<uint32_t>(desktop_.height()),
                                 XCB_STACK_MODE_ABOVE};
      if (desktop_.isValid()) {
        quietly(c, xcb_configure_window_checked(c, overlay_,
                                                XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                                    XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                                                values));
      } else {
        quietly(c, xcb_configure_window_checked(c, overlay_, XCB_CONFIG_WINDOW_STACK_MODE, &values[4]));
      }
      quietly(c, xcb_map_window_checked(c, overlay_));
    }
    // Straight to the server: Qt still believes an unmapped window is shown.
    // Where each covers the whole desktop, only the first goes on top: raising
    // each in turn would cover the first for a moment, which reads as an attack.
    for (BlankWindow* window : windows_) {
      const auto id = static_cast<xcb_window_t>(window->winId());
      const QRect area = window->area();
      const uint32_t values[] = {static_cast<uint32_t>(area.x()), static_cast<uint32_t>(area.y()),
                                 static_cast<uint32_t>(area.width()), static_cast<uint32_t>(area.height()),
                                 XCB_STACK_MODE_ABOVE};
      const bool onTop = window == windows_.first() || !desktop_.isValid();
      xcb_configure_window(c, id,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT | (onTop ? XCB_CONFIG_WINDOW_STACK_MODE : 0),
                           values);
      xcb_map_window(c, id);
    }
    // A grab is a round trip: only when one is not held, so that a raise
    // war costs the blanker no more than a restack.
    if (!keyboardGrabbed_ || !mouseGrabbed_ || borrowing_) grab();
    xcb_flush(c);
    return;
  }
#endif
  // Without X11 (offscreen): what Qt can do.
  for (BlankWindow* window : windows_) {
    if (!window->isVisible()) window->show();
    window->raise();
  }
  QWindow* grabber = windows_.first()->windowHandle();
  if (!grabber) return;
  keyboardGrabbed_ = grabber->setKeyboardGrabEnabled(true);
  mouseGrabbed_ = grabber->setMouseGrabEnabled(true);
  windows_.first()->activateWindow();
  flushToDisplay();
}

// Grabs the keyboard and pointer of every master device (XI2), so that a
// second master the student made types into nothing either; without XI2,
// the core keyboard and pointer. A master whose grab another client holds
// (taken before the blank) keeps it: no client can break another's grab.
// Its keyboards and mice are moved to a master pair of the blanker's own,
// which it holds, so what is typed reaches the blanker. Only the server's
// test devices cannot be moved; they belong to the student's own programs.
void ScreenBlanker::grab() {
#if QT_CONFIG(xcb)
  xcb_connection_t* c = x11Connection();
  if (!c) return;
  const auto grabber = static_cast<xcb_window_t>(windows_.first()->winId());
  bool keyboard = true, pointer = true;
  bool viaInput = false;
  if (inputOpcode_ >= 0) {
    xcb_input_xi_query_device_reply_t* devices =
        xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    if (devices) {
      struct Device {
        xcb_input_device_id_t id, attachment;
        uint16_t type;
        std::string name;
      };
      std::vector<Device> all;
      for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
        all.push_back({it.data->deviceid, it.data->attachment, it.data->type,
                       std::string(xcb_input_xi_device_info_name(it.data),
                                   static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)))});
      }
      free(devices);
      struct Grab {
        xcb_input_xi_grab_device_cookie_t cookie;
        xcb_input_device_id_t id;
        bool isKeyboard;
      };
      std::vector<Grab> grabs;
      xcb_input_device_id_t ownKeyboard = 0, ownPointer = 0;
      for (const Device& device : all) {
        const bool isKeyboard = device.type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD;
        if (!isKeyboard && device.type != XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) continue;
        if (device.name == std::string(kOwnMaster) + (isKeyboard ? " keyboard" : " pointer"))
          (isKeyboard ? ownKeyboard : ownPointer) = device.id;
        const uint32_t mask = isKeyboard ? (XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE)
                                         : (XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
                                            XCB_INPUT_XI_EVENT_MASK_MOTION);
        grabs.push_back({xcb_input_xi_grab_device(c, grabber, XCB_CURRENT_TIME, XCB_NONE, device.id,
                                                  XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 1, 1,
                                                  &mask),
                         device.id, isKeyboard});
      }
      viaInput = !grabs.empty();
      std::vector<xcb_input_device_id_t> refused;  // held by another client
      bool ownHeld = ownKeyboard && ownPointer;
      // Refused for another reason: our window unmapped for a moment (the
      // blow of a fight). Tried again, but no devices move for it: each move
      // costs every client a rescan of the devices, which during a fight
      // kept the blanker from answering anything else.
      bool failed = false;
      for (const Grab& g : grabs) {
        xcb_input_xi_grab_device_reply_t* reply = xcb_input_xi_grab_device_reply(c, g.cookie, nullptr);
        const bool ok = reply && grabbed(reply->status);
        const bool held = reply && (reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED || reply->status == XCB_GRAB_STATUS_FROZEN);
        free(reply);
        if (held) refused.push_back(g.id);
        failed = failed || (!ok && !held);
        if (!ok && (g.id == ownKeyboard || g.id == ownPointer)) ownHeld = false;
      }
      if (failed) {
        keyboardGrabbed_ = mouseGrabbed_ = false;
        grabRetry_.start();
        return;
      }
      // Lent devices go back as soon as the student lets go (or when a
      // killed blanker left its pair behind).
      if (refused.empty() && ownKeyboard) removeOwnMaster(c);
      borrowing_ = !refused.empty();
      if (!refused.empty() && !ownKeyboard && !ownPointer) {
        // The new pair shows up in a hierarchy event, which brings us back here.
        addOwnMaster(c);
        keyboard = pointer = false;
      } else if (!refused.empty()) {
        std::vector<uint8_t> changes;
        for (const Device& slave : all) {
          const bool isKeyboard = slave.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD;
          if (!isKeyboard && slave.type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER) continue;
          if (std::find(refused.begin(), refused.end(), slave.attachment) == refused.end()) continue;
          if (slave.name.find("XTEST") != std::string::npos) continue;  // bound to its master for good
          xcb_input_attach_slave_t attach{};
          attach.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE;
          attach.len = sizeof attach / 4;
          attach.deviceid = slave.id;
          attach.master = isKeyboard ? ownKeyboard : ownPointer;
          const auto* bytes = reinterpret_cast<const uint8_t*>(&attach);
          changes.insert(changes.end(), bytes, bytes + sizeof attach);
        }
        if (!changes.empty()) {
          xcb_input_xi_change_hierarchy(c, static_cast<uint8_t>(changes.size() / sizeof(xcb_input_attach_slave_t)),
                                        reinterpret_cast<const xcb_input_hierarchy_change_t*>(changes.data()));
        }
        // What reaches a refused master now comes from test devices only.
        keyboard = pointer = ownHeld;
      }
    }
  }
  if (!viaInput) {
    auto k = xcb_grab_keyboard(c, 1, grabber, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    auto p = xcb_grab_pointer(c, 1, grabber, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, grabber, XCB_NONE,
                              XCB_CURRENT_TIME);
    xcb_grab_keyboard_reply_t* kr = xcb_grab_keyboard_reply(c, k, nullptr);
    xcb_grab_pointer_reply_t* pr = xcb_grab_pointer_reply(c, p, nullptr);
    keyboard = kr && grabbed(kr->status);
    pointer = pr && grabbed(pr->status);
    free(kr);
    free(pr);
  }
  keyboardGrabbed_ = keyboard;
  mouseGrabbed_ = pointer;
  if (!keyboardGrabbed_ || !mouseGrabbed_ || borrowing_) grabRetry_.start();
#endif
}

QString ScreenBlanker::checkCover() {
  if (released_) return QStringLiteral("released");
  if (windows_.isEmpty()) return QStringLiteral("no window");
#if QT_CONFIG(xcb)
  if (xcb_connection_t* c = x11Connection()) {
    const xcb_window_t root = rootWindow(c);
    const xcb_window_t parent = coverParent();
    std::vector<xcb_window_t> ours;
    for (BlankWindow* window : windows_) {
      const auto id = static_cast<xcb_window_t>(window->winId());
      ours.push_back(id);
      const xcb_window_t up = parentOf(c, id);
      if (up == XCB_NONE) return QStringLiteral("window gone");
      if (up != parent) return overlay_ ? QStringLiteral("window not in the overlay") : QStringLiteral("window not on the root");
      if (!viewable(c, id)) return QStringLiteral("window not shown");
      if (shapeEventBase_ >= 0 && shaped(c, id)) return QStringLiteral("window shaped");
      xcb_get_property_reply_t* opacity =
          xcb_get_property_reply(c, xcb_get_property(c, 0, id, opacityAtom_, XCB_ATOM_ANY, 0, 0), nullptr);
      const bool seeThrough = opacity && opacity->type != XCB_NONE;
      free(opacity);
      if (seeThrough) return QStringLiteral("window made see-through");
    }
    if (overlay_) {
      const xcb_window_t up = parentOf(c, overlay_);
      if (up == XCB_NONE) return QStringLiteral("overlay gone");
      if (up != root) return QStringLiteral("overlay not on the root");
      if (!viewable(c, overlay_)) return QStringLiteral("overlay not shown");
      if (shapeEventBase_ >= 0 && shaped(c, overlay_)) return QStringLiteral("overlay shaped");
      const std::optional<bool> overlayCovered = coveredAmong(c, root, {overlay_});
      if (!overlayCovered) return QStringLiteral("no window list");
      if (*overlayCovered) return QStringLiteral("another window on top");
    }
    // Nothing viewable above the topmost of ours.
    const std::optional<bool> covered = coveredAmong(c, parent, ours);
    if (!covered) return QStringLiteral("no window list");
    if (*covered) return QStringLiteral("another window on top");
    if (!keyboardGrabbed_ || !mouseGrabbed_) return QStringLiteral("input not grabbed");
    for (const QPoint& point : samplePoints_) {
      if (!blackAt(c, root, point)) return QStringLiteral("screen not black");
    }
    return {};
  }
#endif
  for (BlankWindow* window : windows_) {
    if (!window->isVisible()) return QStringLiteral("window not shown");
  }
  return {};
}

}  // namespace saalwacht::helpers
