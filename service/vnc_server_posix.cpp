#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <list>

#include "crypto/signing.h"
#include "service/vnc_server.h"

namespace saalwacht::service {

namespace {

using Clock = std::chrono::steady_clock;

// x11vnc needs a moment to reach the display and open its socket.
constexpr auto kConnectPatience = std::chrono::seconds(10);
constexpr auto kConnectRetry = std::chrono::milliseconds(100);
// A server that ends this soon after its start ended by itself (no display):
// it is started again only more slowly.
constexpr auto kQuickEnd = std::chrono::seconds(5);

// VNC authentication uses a password's first 8 characters; these are random.
std::string randomPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  const std::string bytes = crypto::randomBytes(8);
  std::string password;
  for (const char byte : bytes) password += kAlphabet[std::uint8_t(byte) % (sizeof(kAlphabet) - 1)];
  return password;
}

class X11VncServer final : public VncServer {
 public:
  explicit X11VncServer(VncServerParts parts)
      : parts_(std::move(parts)), folder_(parts_.runtimeDir / "vnc"), restart_(parts_.io) {}
  ~X11VncServer() override { stop(); }

  void connect(Access access, Connected done) override {
    stopped_ = false;
    if (!running() && !start()) {
      done(std::nullopt);
      return;
    }
    auto request = std::make_shared<Request>(Request{access, std::move(done), Clock::now() + kConnectPatience,
                                                     asio::steady_timer(parts_.io), generation_});
    requests_.push_back(request);
    attempt(request);
  }

  void stop() override {
    stopped_ = true;
    restart_.cancel();
    for (auto& request : requests_) request->retry.cancel();
    requests_.clear();
    ++generation_;
    // Asked, not killed: x11vnc then gives back its shared memory segments,
    // which a killed one leaves behind until the machine has none left.
    if (process_) process_->requestEnd();
    process_.reset();
    ::unlink(socketPath().c_str());
  }

 private:
  struct Request {
    Access access;
    Connected done;
    Clock::time_point giveUp;
    asio::steady_timer retry;
    unsigned generation;
  };

  std::filesystem::path socketPath() const { return folder_ / "socket"; }
  bool running() const { return process_ && !process_->hasExited(); }

  std::optional<std::pair<unsigned, unsigned>> prepareFolder() {
    return prepareVncFolder(folder_, parts_.launcher, parts_.log);
  }

  // Written where x11vnc alone may read it; it removes the file once read.
  bool writePasswords(const std::filesystem::path& file, uid_t uid, gid_t gid) {
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = fullPassword_ + "\n__BEGIN_VIEWONLY__\n" + viewPassword_ + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!ok) ::unlink(file.c_str());
    return ok;
  }

  bool start() {
    restart_.cancel();
    process_.reset();
    if (!parts_.launcher.interactiveSessionExists()) return false;
    const auto owner = prepareFolder();
    if (!owner) return false;
    fullPassword_ = randomPassword();
    do {
      viewPassword_ = randomPassword();
    } while (viewPassword_ == fullPassword_);
    const auto passwords = folder_ / "passwords";
    if (!writePasswords(passwords, uid_t(owner->first), gid_t(owner->second))) {
      parts_.log("the VNC server's passwords cannot be written in " + folder_.string());
      return false;
    }
    ::unlink(socketPath().c_str());
    // No TCP port at all (IPv6 included), no remote control or reverse
    // connections through X properties, which any client of the display
    // could set, and no commands run on a peer's behalf.
    process_ = parts_.launcher.launch(
        parts_.program, {"-rfbport", "0", "-rfbportv6", "0", "-no6", "-unixsock", socketPath().string(),
                         "-passwdfile", "rm:" + passwords.string(), "-forever", "-shared", "-norc", "-noremote",
                         "-novncconnect", "-nocmds", "-nolookup", "-q"});
    if (!process_) {
      ::unlink(passwords.c_str());
      if (!warnedStart_) parts_.log("the VNC server " + parts_.program.string() + " cannot be started");
      warnedStart_ = true;
      return false;
    }
    warnedStart_ = false;
    startedAt_ = Clock::now();
    const unsigned generation = ++generation_;
    process_->asyncWaitForExit(parts_.io, [this, generation] { ended(generation); });
    return true;
  }

  void ended(unsigned generation) {
    if (generation != generation_ || stopped_) return;
    process_.reset();
    ::unlink(socketPath().c_str());
    const bool quick = Clock::now() - startedAt_ < kQuickEnd;
    quickEnds_ = quick ? quickEnds_ + 1 : 0;
    if (quickEnds_ <= 1) parts_.log("the VNC server ended; it is started again");
    // Without a session there is nothing to show; the next stream starts it.
    if (!parts_.launcher.interactiveSessionExists()) return;
    restart_.expires_after(std::chrono::seconds(std::min(quickEnds_ * 2, 30)));
    restart_.async_wait([this](const asio::error_code& error) {
      if (!error && !stopped_ && !running()) start();
    });
  }

  void attempt(const std::shared_ptr<Request>& request) {
    auto socket = std::make_shared<asio::generic::stream_protocol::socket>(parts_.io);
    const asio::generic::stream_protocol::endpoint endpoint{asio::local::stream_protocol::endpoint(socketPath().string())};
    socket->async_connect(endpoint, [this, request, socket](const asio::error_code& error) {
      if (error == asio::error::operation_aborted || !isPending(request)) return;
      if (!error) {
        finish(request, VncLink{std::move(*socket), request->access == Access::FullControl ? fullPassword_
                                                                                             : viewPassword_});
        return;
      }
      // Not listening yet; a server that ended meanwhile is the restart's
      // business, and the console's next stream finds the new one.
      if (!running() || Clock::now() >= request->giveUp) {
        if (running()) parts_.log("the VNC server does not answer on " + socketPath().string());
        finish(request, std::nullopt);
        return;
      }
      request->retry.expires_after(kConnectRetry);
      request->retry.async_wait([this, request](const asio::error_code& e) {
        if (!e && isPending(request)) attempt(request);
      });
    });
  }

  bool isPending(const std::shared_ptr<Request>& request) const {
    return std::find(requests_.begin(), requests_.end(), request) != requests_.end();
  }

  void finish(const std::shared_ptr<Request>& request, std::optional<VncLink> link) {
    requests_.remove(request);
    request->done(std::move(link));
  }

  VncServerParts parts_;
  std::filesystem::path folder_;
  asio::steady_timer restart_;
  std::unique_ptr<platform::LaunchedProcess> process_;
  std::string fullPassword_, viewPassword_;
  std::list<std::shared_ptr<Request>> requests_;
  Clock::time_point startedAt_{};
  unsigned generation_ = 0;
  int quickEnds_ = 0;
  bool stopped_ = false;
  bool warnedStart_ = false;
};

}  // namespace

// The folder only the account helpers run as (and root) may open: the
// sockets and, for a moment, x11vnc's passwords lie in it.
std::optional<std::pair<unsigned, unsigned>> prepareVncFolder(const std::filesystem::path& folder,
                                                              platform::SessionLauncher& launcher,
                                                              const std::function<void(const std::string&)>& log) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (const auto helper = launcher.sessionUserId()) {
    const passwd* account = ::getpwuid(*helper);
    if (!account) return std::nullopt;
    uid = account->pw_uid;
    gid = account->pw_gid;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    log("the VNC folder " + folder.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  const bool ok = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
                  (info.st_uid == uid || ::fchown(fd, uid, gid) == 0) && ::fchmod(fd, 0700) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    log("the VNC folder " + folder.string() + " cannot be made its own");
    return std::nullopt;
  }
  return std::pair<unsigned, unsigned>{uid, gid};
}

std::unique_ptr<VncServer> createVncServer(VncServerParts parts) {
  return std::make_unique<X11VncServer>(std::move(parts));
}

}  // namespace saalwacht::service
