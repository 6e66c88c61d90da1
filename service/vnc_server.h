#pragma once
// The PC's own VNC server, which the thumbnails and the teacher's viewer
// reach only through the service's channel. On Linux the service starts
// x11vnc in the student's session as the helper account, listening on a unix
// socket in a folder only that account and root may open, with fresh
// passwords at each start (a full one and a view-only one); it is started
// again when it ends and ended with the service. On Windows the PC's own VNC
// server on 127.0.0.1:5900 is used as it is and authenticates the console
// itself. Service thread only.

#include <asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/session.h"

namespace saalwacht::service {

// One connection to the VNC server, for one stream.
struct VncLink {
  asio::generic::stream_protocol::socket socket;
  // The password the service answers the server with; nothing when the
  // bytes go through as they are and the console authenticates itself.
  std::optional<std::string> password;
};

class VncServer {
 public:
  enum class Access { ViewOnly, FullControl };
  // Called once on the service thread: a connected link, or nothing when
  // the server cannot be reached (no session, it does not start).
  using Connected = std::function<void(std::optional<VncLink>)>;

  virtual ~VncServer() = default;
  // Starts the server unless it runs, and connects to it.
  virtual void connect(Access access, Connected done) = 0;
  // Ends the server; pending connects are dropped without being called.
  virtual void stop() = 0;
};

struct VncServerParts {
  asio::io_context& io;
  platform::SessionLauncher& launcher;
  // Linux: the folder the socket goes in is made here ("vnc").
  std::filesystem::path runtimeDir;
  std::filesystem::path program = "/usr/bin/x11vnc";
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

std::unique_ptr<VncServer> createVncServer(VncServerParts parts);

// Linux: makes `folder` (in the runtime folder) the private folder of the
// account helpers run as, where the VNC programs' sockets lie; that
// account's user and group, or nothing (logged) when it cannot be made so.
std::optional<std::pair<unsigned, unsigned>> prepareVncFolder(const std::filesystem::path& folder,
                                                              platform::SessionLauncher& launcher,
                                                              const std::function<void(const std::string&)>& log);

}  // namespace saalwacht::service
