#include "console/channel_carrier.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/write.hpp>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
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

// The carrier's thread: started with the first carried connection, ended
// with the program.
class CarrierThread {
 public:
  CarrierThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    ::pthread_setname_np(thread_.native_handle(), "sw-channels");  // for top and the benchmark
  }
  ~CarrierThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

CarrierThread& carrierThread() {
  static CarrierThread thread;
  return thread;
}

}  // namespace

// One carried connection; lives on the carrier's thread but for stop(),
// which may come from any thread.
class CarriedConnection : public std::enable_shared_from_this<CarriedConnection> {
 public:
  CarriedConnection(asio::io_context& io, int pc, int client, std::optional<crypto::SecureSession> session,
                    protocol::StreamId stream, std::string pending, ChannelCarrier::Hooks hooks)
      : pc_(io, pc),
        client_(io, client),
        session_(std::move(session)),
        stream_(stream),
        pending_(std::move(pending)),
        hooks_(std::move(hooks)) {}

  void start() {
    asio::error_code ignored;
    pc_.non_blocking(true, ignored);
    client_.non_blocking(true, ignored);
    if (session_) {
      fromPc(std::exchange(pending_, {}));
      pump();  // what the handing side left queued (its stream's opening)
    } else if (!pending_.empty()) {
      toClient(std::exchange(pending_, {}));
    }
    readPc();
    readClient();
  }

  void stop() {
    {
      std::lock_guard lock(hooksMutex_);
      stopped_ = true;
    }
    asio::post(pc_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  // Reads once `from` has something: a wait and one read per wake-up,
  // where an asynchronous read would first try a read that finds nothing.
  template <typename Handler>
  void readWhenReady(asio::posix::stream_descriptor& from, asio::mutable_buffer into, Handler handler) {
    from.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this(), &from, into, handler = std::move(handler)](
                        const asio::error_code& error) mutable {
                      if (error || self->done_) return handler(error, 0);
                      asio::error_code readError;
                      const std::size_t n = from.read_some(into, readError);
                      if (readError == asio::error::would_block || readError == asio::error::try_again) {
                        return self->readWhenReady(from, into, std::move(handler));
                      }
                      handler(readError, n);
                    });
  }

  // ---- from the PC ----
  void readPc() {
    if (done_ || pcReading_ || (!session_ && clientWriting_)) return;
    pcReading_ = true;
    readWhenReady(pc_, asio::buffer(pcIn_), [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
      self->pcReading_ = false;
      if (self->done_) return;
      if (error) return self->finish(ChannelCarrier::Outcome::Served);
      const std::string_view bytes(self->pcIn_.data(), n);
      if (self->session_) {
        self->fromPc(bytes);
      } else {
        self->toClient(std::string(bytes));
      }
      self->readPc();
    });
  }

  void fromPc(std::string_view bytes) {
    if (bytes.empty()) return;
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
    readClient();  // the PC may have granted room again
  }

  // ---- to the client ----
  void streamToClient() {
    if (done_ || clientWriting_) return;
    auto& streams = session_->streams();
    std::string bytes = streams.read(stream_, kClientWrite);
    if (bytes.empty()) {
      if (streams.peerFinished(stream_) && streams.readable(stream_) == 0 && !clientShut_) {
        // The PC's VNC server ended the connection: so does the client's.
        clientShut_ = true;
        ::shutdown(client_.native_handle(), SHUT_WR);
      }
      return;
    }
    toClient(std::move(bytes));
    pump();  // what was read is granted back to the PC
  }

  void toClient(std::string bytes) {
    if (done_ || bytes.empty()) return;
    clientWriting_ = true;
    toClient_ = std::move(bytes);
    asio::async_write(client_, asio::buffer(toClient_),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        self->clientWriting_ = false;
                        if (self->done_) return;
                        if (error) return self->finish(ChannelCarrier::Outcome::Served);
                        if (!self->through_) {
                          self->through_ = true;
                          self->notify([&](ChannelCarrier::Hooks& hooks) {
                            if (hooks.through) hooks.through();
                          });
                        }
                        if (self->session_) {
                          self->streamToClient();
                        } else {
                          self->readPc();
                        }
                      });
  }

  // ---- from the client ----
  void readClient() {
    if (done_ || clientReading_) return;
    std::size_t room = kClientChunk;
    if (session_) {
      room = std::min(room, session_->streams().writable(stream_));
      if (room == 0) return;  // taken up again once the PC has taken some
    } else if (pcWriting_) {
      return;
    }
    clientReading_ = true;
    readWhenReady(client_, asio::buffer(clientIn_.data(), room),
                            [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
                              self->clientReading_ = false;
                              if (self->done_) return;
                              // The thumbnail ended its connection: so does the PC's.
                              if (error) return self->finish(ChannelCarrier::Outcome::Served);
                              const std::string_view bytes(self->clientIn_.data(), n);
                              if (self->session_) {
                                self->session_->streams().write(self->stream_, bytes);
                                self->pump();
                              } else {
                                self->toPc(std::string(bytes));
                              }
                              self->readClient();
                            });
  }

  // ---- to the PC ----
  void pump() {
    if (done_ || pcWriting_) return;
    std::string out = session_->takeOutput();
    if (out.empty()) return;
    toPc(std::move(out));
  }

  void toPc(std::string bytes) {
    pcWriting_ = true;
    toPc_ = std::move(bytes);
    asio::async_write(pc_, asio::buffer(toPc_), [self = shared_from_this()](const asio::error_code& error, std::size_t) {
      self->pcWriting_ = false;
      if (self->done_) return;
      if (error) return self->finish(ChannelCarrier::Outcome::Served);
      if (self->session_) self->pump();
      self->readClient();  // the streams' buffer has room again
    });
  }

  // ---- ending ----
  template <typename Call>
  void notify(Call call) {
    std::lock_guard lock(hooksMutex_);
    if (!stopped_) call(hooks_);
  }

  void finish(ChannelCarrier::Outcome outcome) {
    if (done_) return;
    close();
    notify([&](ChannelCarrier::Hooks& hooks) {
      if (hooks.ended) hooks.ended(outcome);
    });
  }

  void close() {
    done_ = true;
    asio::error_code ignored;
    pc_.close(ignored);
    client_.close(ignored);
  }

  using Event = crypto::SecureSession::Event;

  asio::posix::stream_descriptor pc_;
  asio::posix::stream_descriptor client_;
  std::optional<crypto::SecureSession> session_;
  protocol::StreamId stream_;
  std::string pending_;
  std::mutex hooksMutex_;
  bool stopped_ = false;  // guarded by hooksMutex_
  ChannelCarrier::Hooks hooks_;

  // The carrier's thread only, from here on.
  std::array<char, kPcChunk> pcIn_{};
  std::array<char, kClientChunk> clientIn_{};
  std::string toClient_, toPc_;  // what is being written
  std::vector<Event> events_;
  bool pcReading_ = false, clientReading_ = false;
  bool pcWriting_ = false, clientWriting_ = false;
  bool clientShut_ = false;
  bool through_ = false;
  bool done_ = false;
};

void ChannelCarrier::Handle::stop() {
  if (connection_) std::exchange(connection_, nullptr)->stop();
}

std::unique_ptr<ChannelCarrier::Handle> ChannelCarrier::carry(int pc, int client,
                                                              std::optional<crypto::SecureSession> session,
                                                              protocol::StreamId stream, std::string pending,
                                                              Hooks hooks) {
  auto& io = carrierThread().io();
  auto connection = std::make_shared<CarriedConnection>(io, pc, client, std::move(session), stream,
                                                        std::move(pending), std::move(hooks));
  asio::post(io, [connection] { connection->start(); });
  return std::make_unique<Handle>(connection);
}

}  // namespace saalwacht::console
