#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <set>

#include "platform/posix/launcher_posix.h"
#include "service/teacher_screen.h"

namespace saalwacht::service {

namespace {

// The receiver needs a moment to reach the display and connect.
constexpr auto kConnectPatience = std::chrono::seconds(20);
// How long a receiver asked to end may tidy up before it is killed.
constexpr auto kEndPatience = std::chrono::seconds(2);

class ReceiverTeacherScreen final : public TeacherScreen, public std::enable_shared_from_this<ReceiverTeacherScreen> {
 public:
  explicit ReceiverTeacherScreen(TeacherScreenParts parts)
      : parts_(std::move(parts)), folder_(parts_.runtimeDir / "vnc") {}
  ~ReceiverTeacherScreen() override {
    if (current_ && current_->process) current_->process->terminate();
    for (auto& ending : ending_) ending.process->terminate();
    if (current_) ::unlink(socketPath().c_str());
  }

  std::shared_ptr<void> show(const TeacherScreenReceiver& receiver, VncServer::Connected done) override {
    end();
    const unsigned id = ++lastId_;
    auto holder = std::make_shared<Holder>(weak_from_this(), id);
    const auto owner = prepareVncFolder(folder_, parts_.launcher, parts_.log);
    if (!owner || !parts_.launcher.interactiveSessionExists()) {
      done(std::nullopt);
      return holder;
    }
    auto showing = std::make_unique<Showing>(id, parts_.io, uid_t(owner->first), receiver.what, std::move(done));
    if (!listen(*showing, gid_t(owner->second))) {
      showing->done(std::nullopt);
      return holder;
    }
    auto arguments = receiver.arguments;
    arguments.push_back(socketPath().string());
    showing->process = parts_.launcher.launch(receiver.program, arguments);
    if (!showing->process) {
      if (warnedStart_.insert(receiver.program).second) {
        parts_.log(receiver.what + " " + receiver.program.string() + " cannot be started");
      }
      ::unlink(socketPath().c_str());
      showing->done(std::nullopt);
      return holder;
    }
    warnedStart_.erase(receiver.program);
    current_ = std::move(showing);
    auto weak = weak_from_this();
    current_->process->asyncWaitForExit(parts_.io, [weak, id] {
      if (auto self = weak.lock()) self->receiverEnded(id);
    });
    current_->giveUp.expires_after(kConnectPatience);
    current_->giveUp.async_wait([weak, id](const asio::error_code& error) {
      auto self = weak.lock();
      if (error || !self || !self->isCurrent(id)) return;
      self->parts_.log(self->current_->what + " did not connect in time");
      self->end();
    });
    accept(id);
    return holder;
  }

  void end() override {
    if (!current_) return;
    auto showing = std::move(current_);
    ::unlink(socketPath().c_str());
    // Told later: its stream's end may come back here.
    if (showing->done) asio::post(parts_.io, [done = std::move(showing->done)] { done(std::nullopt); });
    if (!showing->process || !showing->process->requestEnd()) return;
    auto& ending = ending_.emplace_back(Ending{std::move(showing->process), asio::steady_timer(parts_.io)});
    auto weak = weak_from_this();
    const auto it = std::prev(ending_.end());
    ending.process->asyncWaitForExit(parts_.io, [weak, it] {
      if (auto self = weak.lock()) {
        it->timer.cancel();
        self->ending_.erase(it);
      }
    });
    ending.timer.expires_after(kEndPatience);
    ending.timer.async_wait([weak, it](const asio::error_code& error) {
      auto self = weak.lock();
      if (error || !self) return;
      it->process->terminate();
      self->ending_.erase(it);
    });
  }

 private:
  struct Showing {
    Showing(unsigned id, asio::io_context& io, uid_t receiverUid, std::string what, VncServer::Connected done)
        : id(id), acceptor(io), giveUp(io), receiverUid(receiverUid), what(std::move(what)), done(std::move(done)) {}
    unsigned id;
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer giveUp;
    uid_t receiverUid;
    std::string what;
    VncServer::Connected done;  // until the receiver has connected
    std::unique_ptr<platform::LaunchedProcess> process;
  };
  struct Ending {
    std::unique_ptr<platform::LaunchedProcess> process;
    asio::steady_timer timer;
  };
  // Ends its receiver when the stream that showed it lets go.
  struct Holder {
    Holder(std::weak_ptr<ReceiverTeacherScreen> screen, unsigned id) : screen(std::move(screen)), id(id) {}
    ~Holder() {
      if (auto self = screen.lock(); self && self->isCurrent(id)) self->end();
    }
    std::weak_ptr<ReceiverTeacherScreen> screen;
    unsigned id;
  };

  std::filesystem::path socketPath() const { return folder_ / "teacher-screen"; }
  bool isCurrent(unsigned id) const { return current_ && current_->id == id; }

  // A fresh socket, which only the receiver's account may reach (the folder
  // is its own) and connect to.
  bool listen(Showing& showing, gid_t gid) {
    ::unlink(socketPath().c_str());
    asio::error_code error;
    showing.acceptor.open(asio::local::stream_protocol(), error);
    if (!error) showing.acceptor.bind(asio::local::stream_protocol::endpoint(socketPath().string()), error);
    if (!error && (::chown(socketPath().c_str(), showing.receiverUid, gid) != 0 ||
                   ::chmod(socketPath().c_str(), 0600) != 0)) {
      error = asio::error_code(errno, asio::system_category());
    }
    if (!error) showing.acceptor.listen(1, error);
    if (error) {
      parts_.log(showing.what + "'s socket " + socketPath().string() + ": " + error.message());
      ::unlink(socketPath().c_str());
      return false;
    }
    return true;
  }

  void accept(unsigned id) {
    auto socket = std::make_shared<asio::generic::stream_protocol::socket>(parts_.io);
    auto weak = weak_from_this();
    current_->acceptor.async_accept(*socket, [weak, id, socket](const asio::error_code& error) {
      auto self = weak.lock();
      if (!self || !self->isCurrent(id) || error == asio::error::operation_aborted) return;
      if (error) {
        self->parts_.log(self->current_->what + "'s socket: " + error.message());
        self->end();
        return;
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
          peer.uid != self->current_->receiverUid) {
        self->parts_.log("refused a connection to " + self->current_->what + "'s socket from user " +
                         std::to_string(peer.uid));
        self->accept(id);
        return;
      }
      // One connection: nobody else gets in after the receiver.
      auto& showing = *self->current_;
      asio::error_code ignored;
      showing.acceptor.close(ignored);
      showing.giveUp.cancel();
      ::unlink(self->socketPath().c_str());
      auto done = std::move(showing.done);
      showing.done = nullptr;
      done(VncLink{std::move(*socket), std::nullopt});
    });
  }

  void receiverEnded(unsigned id) {
    if (!isCurrent(id)) return;
    // Once connected its socket closes too, and that ends the stream.
    if (current_->done) parts_.log(current_->what + " ended before it connected");
    current_->process.reset();
    end();
  }

  TeacherScreenParts parts_;
  std::filesystem::path folder_;
  std::unique_ptr<Showing> current_;
  std::list<Ending> ending_;
  unsigned lastId_ = 0;
  std::set<std::filesystem::path> warnedStart_;  // told once until it starts again
};

}  // namespace

std::shared_ptr<TeacherScreen> createTeacherScreen(TeacherScreenParts parts) {
  return std::make_shared<ReceiverTeacherScreen>(std::move(parts));
}

namespace {

std::filesystem::path viewerProgram(const std::optional<std::filesystem::path>& configured) {
  if (configured && configured->is_absolute()) return *configured;
  const std::vector<std::string> names =
      configured ? std::vector<std::string>{configured->string()} : std::vector<std::string>{"xtigervncviewer", "vncviewer"};
  for (const auto& name : names) {
    if (auto found = platform::posix::findOnPath(name); found && found->is_absolute()) return *found;
  }
  return names.front();
}

}  // namespace

TeacherScreenReceiver teacherScreenViewer(const std::optional<std::filesystem::path>& configured) {
  // View only and always full screen; no menu key (its menu could end the
  // viewer or leave full screen) and no dialogs: a fault ends the viewer,
  // which ends the stream, and the console learns of it.
  return {"the VNC viewer",
          viewerProgram(configured),
          {"-ViewOnly", "-FullScreen", "-Shared", "-AlertOnFatalError=0", "-ReconnectOnError=0", "-MenuKey="}};
}

std::optional<TeacherScreenReceiver> teacherStreamReceiver(const std::filesystem::path& program) {
  return TeacherScreenReceiver{"the stream receiver", program, {"--socket"}};
}

}  // namespace saalwacht::service
