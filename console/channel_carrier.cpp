#include "console/channel_carrier.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace saalwacht::console {

namespace {

// As much as one turn takes from either side: a thumbnail's update is
// smaller, a full screen of an unscaled server comes in some turns. Kept
// small, as 48 connections hold them all the time; a client only asks.
constexpr std::size_t kPcChunk = 16 * 1024;
constexpr std::size_t kClientChunk = 4 * 1024;
constexpr std::size_t kClientWrite = 256 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

class CarrierThread;

// One carried connection; lives on the carrier's thread but for stop(),
// which may come from any thread.
class CarriedConnection : public std::enable_shared_from_this<CarriedConnection> {
 public:
  CarriedConnection(CarrierThread& thread, int pc, int client, std::optional<crypto::SecureSession> session,
                    protocol::StreamId stream, std::string pending, ChannelCarrier::Hooks hooks,
                    std::shared_ptr<ChannelShortcut> shortcut)
      : thread_(thread),
        pc_{this, pc},
        client_{this, client},
        session_(std::move(session)),
        stream_(stream),
        pending_(std::move(pending)),
        hooks_(std::move(hooks)),
        shortcut_(std::move(shortcut)) {}
  ~CarriedConnection() {
    if (pc_.fd >= 0) ::close(pc_.fd);
    if (client_.fd >= 0) ::close(client_.fd);
  }

  // One of the two sockets, as epoll knows it.
  struct End {
    CarriedConnection* connection;
    int fd;
    std::uint32_t watching = 0;  // the events asked of epoll now
    bool registered = false;
  };

  // The carrier's thread:
  void start();
  void ready(End& end, std::uint32_t events);
  void end();
  // Any thread:
  void stop();
  // The client's thread, with the shortcut's mutex held.
  bool sendFromClient(std::string_view bytes);

 private:
  // The channel and the sockets' state are shared with the client's
  // shortcut, if there is one; the carrier holds this while it works.
  std::unique_lock<std::mutex> guard() {
    return shortcut_ ? std::unique_lock(shortcut_->mutex_) : std::unique_lock<std::mutex>();
  }
  void close();
  void fromPc(std::string_view bytes);
  void streamToClient();
  void pump();
  bool flush(End& to, std::string& bytes, std::size_t& sent);
  void flushClient();
  void flushPc();
  bool watch();
  bool watch(End& end, std::uint32_t wanted);
  template <typename Call>
  void notify(Call call) {
    std::lock_guard lock(hooksMutex_);
    if (!stopped_) call(hooks_);
  }
  void finish(ChannelCarrier::Outcome outcome);

  using Event = crypto::SecureSession::Event;

  CarrierThread& thread_;
  End pc_, client_;
  std::optional<crypto::SecureSession> session_;
  protocol::StreamId stream_;
  std::string pending_;
  std::mutex hooksMutex_;
  bool stopped_ = false;  // guarded by hooksMutex_
  ChannelCarrier::Hooks hooks_;
  std::shared_ptr<ChannelShortcut> shortcut_;

  // The carrier's thread, or the client's through the shortcut (see guard()).
  std::string toClient_, toPc_;  // what is being written, from *Sent_ on
  std::size_t clientSent_ = 0, pcSent_ = 0;
  std::vector<Event> events_;
  bool clientShut_ = false;
  bool through_ = false;
  bool done_ = false;
};

// The carrier's thread: one epoll set for every carried connection, woken
// for work from other threads through an eventfd. Started with the first
// carried connection, ended with the program.
class CarrierThread {
 public:
  CarrierThread() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "sw-channels");  // for top and the benchmark
  }
  ~CarrierThread() {
    post(nullptr);  // the end
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  // Runs `work` on this thread soon; nullptr ends the thread.
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  // This thread only.
  void add(const std::shared_ptr<CarriedConnection>& connection) { live_[connection.get()] = connection; }
  // Kept until the events at hand are through, which may still name it.
  void remove(CarriedConnection* connection) {
    const auto it = live_.find(connection);
    if (it == live_.end()) return;
    gone_.push_back(std::move(it->second));
    live_.erase(it);
  }
  bool watch(int fd, bool registered, std::uint32_t wanted, CarriedConnection::End* end) {
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = end;
    return ::epoll_ctl(epoll_, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0;
  }
  // Taken out before it is closed: a copy of the socket in a child that has
  // not yet run its program would keep it in the set, with its events
  // pointing at a connection that is gone.
  void unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

 private:
  void run() {
    std::array<epoll_event, 64> events{};
    std::vector<std::function<void()>> work;
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) return quit();  // no epoll set (out of descriptors): nothing is carried
      for (int i = 0; i < n; ++i) {
        auto* end = static_cast<CarriedConnection::End*>(events[i].data.ptr);
        if (end) {
          end->connection->ready(*end, events[i].events);
          continue;
        }
        std::uint64_t count;
        [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
        {
          std::lock_guard lock(mutex_);
          work.swap(posted_);
        }
        for (auto& w : work) {
          if (!w) return quit();
          w();
        }
        work.clear();
      }
      gone_.clear();
    }
  }
  void quit() {
    const auto live = std::move(live_);
    live_.clear();
    for (const auto& [connection, owner] : live) connection->end();
    gone_.clear();
  }

  int epoll_;
  int wake_;
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by mutex_
  std::unordered_map<CarriedConnection*, std::shared_ptr<CarriedConnection>> live_;
  std::vector<std::shared_ptr<CarriedConnection>> gone_;
  std::thread thread_;
};

namespace {
CarrierThread& carrierThread() {
  static CarrierThread thread;
  return thread;
}
}  // namespace

void CarriedConnection::start() {
  thread_.add(shared_from_this());
  const auto lock = guard();
  if (shortcut_) shortcut_->connection_ = this;
  // One carrier serves every seat: a socket that blocks would hold them all.
  for (const End* end : {&pc_, &client_}) ::fcntl(end->fd, F_SETFL, ::fcntl(end->fd, F_GETFL) | O_NONBLOCK);
  if (session_) {
    fromPc(std::exchange(pending_, {}));
    streamToClient();  // what came before the hand-over, if the handing side could not pass it on
    pump();            // what the handing side left queued (its stream's opening)
  } else {
    toClient_ = std::exchange(pending_, {});
    flushClient();
  }
  if (!done_ && !watch()) finish(ChannelCarrier::Outcome::Served);
}

void CarriedConnection::stop() {
  {
    std::lock_guard lock(hooksMutex_);
    stopped_ = true;
  }
  thread_.post([self = shared_from_this()] { self->end(); });
}

void CarriedConnection::end() {
  const auto lock = guard();
  close();
}

bool CarriedConnection::sendFromClient(std::string_view bytes) {
  if (done_ || !session_ || !toPc_.empty()) return false;
  auto& streams = session_->streams();
  if (streams.writable(stream_) < bytes.size()) return false;
  streams.write(stream_, bytes);
  toPc_ = session_->takeOutput();
  pcSent_ = 0;
  // A socket that fails here is the carrier's to end: epoll tells it. What
  // the socket did not take waits for its room, as the carrier's own does.
  if (flush(pc_, toPc_, pcSent_)) (void)watch();
  return true;
}

void CarriedConnection::ready(End& end, std::uint32_t events) {
  const auto lock = guard();
  if (done_) return;
  const bool fromThePc = &end == &pc_;
  if (events & EPOLLOUT) fromThePc ? flushPc() : flushClient();
  if (!done_ && (events & EPOLLIN)) {
    // One read per wake-up: epoll asks again while more is there.
    std::array<char, kPcChunk> buffer;
    std::size_t room = fromThePc ? kPcChunk : kClientChunk;
    if (!fromThePc && session_) room = std::min(room, session_->streams().writable(stream_));
    const ssize_t n = room == 0 ? -1 : ::read(end.fd, buffer.data(), room);
    const std::string_view bytes(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n == 0 || (n < 0 && room > 0 && !wouldBlock(errno))) {
      // The PC's connection broke off, or the thumbnail ended its own: so
      // does the other side.
      return finish(ChannelCarrier::Outcome::Served);
    } else if (n < 0) {
      // nothing after all
    } else if (fromThePc && session_) {
      fromPc(bytes);
    } else if (fromThePc) {
      toClient_.assign(bytes);
      clientSent_ = 0;
      flushClient();
    } else if (session_) {
      session_->streams().write(stream_, bytes);
      pump();
    } else {
      toPc_.assign(bytes);
      pcSent_ = 0;
      flushPc();
    }
  }
  // Gone both ways, or failed: nothing more will come or go.
  if (!done_ && (events & (EPOLLHUP | EPOLLERR))) return finish(ChannelCarrier::Outcome::Served);
  if (!done_ && !watch()) finish(ChannelCarrier::Outcome::Served);
}

void CarriedConnection::fromPc(std::string_view bytes) {
  if (bytes.empty() || done_) return;
  events_.clear();
  if (!session_->receive(bytes, events_)) return finish(ChannelCarrier::Outcome::Served);
  auto& streams = session_->streams();
  for (const auto& event : events_) {
    if (event.id == stream_) {
      if (event.kind == Event::Kind::Reset) {
        return finish(through_ ? ChannelCarrier::Outcome::Served : ChannelCarrier::Outcome::Declined);
      }
      continue;
    }
    // Nothing else is asked on this channel: what the PC opens is refused,
    // what it sends on it is let go.
    if (event.kind == Event::Kind::Opened) {
      streams.reset(event.id);
    } else {
      streams.read(event.id);
    }
  }
  streamToClient();
  pump();
}

void CarriedConnection::streamToClient() {
  if (done_ || clientSent_ < toClient_.size()) return;
  auto& streams = session_->streams();
  toClient_ = streams.read(stream_, kClientWrite);
  clientSent_ = 0;
  if (toClient_.empty()) {
    if (streams.peerFinished(stream_) && streams.readable(stream_) == 0 && !clientShut_) {
      // The PC's VNC server ended the connection: so does the client's.
      clientShut_ = true;
      ::shutdown(client_.fd, SHUT_WR);
    }
    return;
  }
  flushClient();
  pump();  // what was read is granted back to the PC
}

// Writes what it can of `bytes` from `sent` on; false when the connection failed.
bool CarriedConnection::flush(End& to, std::string& bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    const ssize_t n = ::send(to.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (wouldBlock(errno)) return true;  // epoll tells when it takes more
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  bytes.clear();
  sent = 0;
  return true;
}

void CarriedConnection::flushClient() {
  if (done_) return;
  const bool had = !toClient_.empty();
  if (!flush(client_, toClient_, clientSent_)) return finish(ChannelCarrier::Outcome::Served);
  if (!had || !toClient_.empty()) return;
  if (!through_) {
    through_ = true;
    notify([](ChannelCarrier::Hooks& hooks) {
      if (hooks.through) hooks.through();
    });
  }
  if (session_) streamToClient();
}

void CarriedConnection::flushPc() {
  if (done_) return;
  if (!flush(pc_, toPc_, pcSent_)) return finish(ChannelCarrier::Outcome::Served);
  if (toPc_.empty() && session_) pump();
}

void CarriedConnection::pump() {
  if (done_ || !toPc_.empty()) return;
  toPc_ = session_->takeOutput();
  pcSent_ = 0;
  if (!toPc_.empty()) flushPc();
}

// What each side is watched for follows what is waiting: a socket that
// takes no more is watched for room, a side whose bytes cannot go on yet
// is not read.
bool CarriedConnection::watch() {
  const bool clientBusy = !toClient_.empty();
  const bool pcBusy = !toPc_.empty();
  std::uint32_t pc = pcBusy ? std::uint32_t{EPOLLOUT} : 0;
  // A channel is read all the time (the PC's credit and ends come that
  // way); an open PC's bytes wait while the client's are still going out.
  if (session_ || !clientBusy) pc |= EPOLLIN;
  std::uint32_t client = clientBusy ? std::uint32_t{EPOLLOUT} : 0;
  const bool clientMayGo = session_ ? session_->streams().writable(stream_) > 0 : !pcBusy;
  if (clientMayGo) client |= EPOLLIN;
  return watch(pc_, pc) && watch(client_, client);
}

bool CarriedConnection::watch(End& end, std::uint32_t wanted) {
  if (end.registered && wanted == end.watching) return true;
  // A side asked nothing stays registered (epoll still reports its hang-up
  // and errors), so that it needs no new registration later.
  if (!thread_.watch(end.fd, end.registered, wanted, &end)) return false;
  end.registered = true;
  end.watching = wanted;
  return true;
}

void CarriedConnection::finish(ChannelCarrier::Outcome outcome) {
  if (done_) return;
  close();
  notify([&](ChannelCarrier::Hooks& hooks) {
    if (hooks.ended) hooks.ended(outcome);
  });
}

void CarriedConnection::close() {
  if (done_) return;
  done_ = true;
  if (shortcut_) shortcut_->connection_ = nullptr;
  for (End* end : {&pc_, &client_}) {
    if (end->fd < 0) continue;
    if (end->registered) thread_.unwatch(end->fd);
    ::close(std::exchange(end->fd, -1));
  }
  thread_.remove(this);
}

bool ChannelShortcut::send(int clientSocket, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!connection_) return false;
  // What the client wrote to its socket before must reach the stream first.
  int unread = 0;
  if (::ioctl(clientSocket, SIOCOUTQ, &unread) != 0 || unread != 0) return false;
  return connection_->sendFromClient(bytes);
}

void ChannelCarrier::Handle::stop() {
  if (connection_) std::exchange(connection_, nullptr)->stop();
}

std::unique_ptr<ChannelCarrier::Handle> ChannelCarrier::carry(int pc, int client,
                                                              std::optional<crypto::SecureSession> session,
                                                              protocol::StreamId stream, std::string pending,
                                                              Hooks hooks,
                                                              std::shared_ptr<ChannelShortcut> shortcut) {
  auto& thread = carrierThread();
  auto connection = std::make_shared<CarriedConnection>(thread, pc, client, std::move(session), stream,
                                                        std::move(pending), std::move(hooks), std::move(shortcut));
  thread.post([connection] { connection->start(); });
  return std::make_unique<Handle>(connection);
}

}  // namespace saalwacht::console
