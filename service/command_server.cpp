#include "service/command_server.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "crypto/secure_session.h"
#include "crypto/vnc_auth.h"
#include "crypto/signing.h"
#include "platform/system.h"
#include "protocol/channel_commands.h"
#include "protocol/rfb_proxy.h"
#include "protocol/signed_link.h"

namespace saalwacht::service {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::CommandCode;

// The largest command a proof may carry: a message text and its code.
constexpr std::size_t kMaxCommandBytes = protocol::kMaxMessageTextBytes + 2;

std::shared_ptr<const std::string> text(std::string_view bytes) {
  return std::make_shared<const std::string>(bytes);
}

// What one PC holds: an IPv4 address, or an IPv6 /64, in which a PC may take
// as many addresses as it likes.
asio::ip::address sourceOf(const asio::ip::address& peer) {
  if (!peer.is_v6()) return peer;
  auto bytes = peer.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace

// One console connection. Its first bytes say what it speaks: a channel
// (crypto/secure_session.h) starts with a zero byte, the length of its first
// message, which no command starts with; the proven form greets with "50";
// anything else is the plain form. In the plain form a message is what one read
// delivers, with two exceptions that keep commands whole: a read of a single
// character waits for the next (or for the end of the connection), and a
// message text (code 30) is collected until the console closes the
// connection, because it always closes right after sending and a long text
// may arrive in several pieces. A greeting ("50") asks for the proven form.
class CommandServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(CommandServer& server, asio::ip::tcp::socket socket, asio::ip::address peer)
      : server_(server), socket_(std::move(socket)), peer_(std::move(peer)), source_(sourceOf(peer_)),
        deadline_(server.io_), started_(Clock::now()) {}

  void start() {
    // Where proofs are needed the console greets at once; whoever does not
    // frees his place soon.
    expireAt(started_ + (keysRequired() ? server_.limits_.proofTime : server_.limits_.commandTime));
    read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    asio::error_code ignored;
    for (auto& [id, vnc] : vncStreams_) {
      if (vnc->socket) vnc->socket->close(ignored);
    }
    vncStreams_.clear();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // A screenshot under way on it: such a connection is not dropped for room.
  bool holdsScreenshot() const { return exchange_->capturing || exchange_->picture || !outgoing_.empty(); }
  bool proven() const { return mode_ == Mode::Proven || (mode_ == Mode::Channel && session_->channel().open()); }
  const asio::ip::address& peer() const { return peer_; }
  const asio::ip::address& source() const { return source_; }
  Clock::time_point started() const { return started_; }

  // A console that does not know the stream refuses it; an older one
  // learns nothing, as before.
  void tellBlankState(const std::string& state, bool pump = true) {
    if (mode_ != Mode::Channel || closed_ || !session_->channel().open()) return;
    auto& mux = session_->streams();
    const auto id = mux.open(protocol::StreamPurpose::BlankState);
    if (!id) return;
    mux.write(*id, state);
    mux.finish(*id);
    if (pump) pumpChannel();
  }

 private:
  enum class Mode { Undecided, Plain, AwaitingProof, Proven, Channel };

  // A channel keeps reading: its streams bound what the peer makes us hold,
  // and it must read the peer's credit to go on sending.
  bool replyPending() const { return mode_ != Mode::Channel && (exchange_->capturing || !outgoing_.empty()); }

  // Once a key folder is configured, always: an empty one refuses everything.
  bool keysRequired() const { return server_.access_.keys != nullptr; }

  void expireAt(Clock::time_point when) {
    deadline_.expires_at(when);
    auto self = shared_from_this();
    deadline_.async_wait([this, self](const asio::error_code& error) {
      if (error || closed_) return;
      // A thumbnail of a screen that does not change carries nothing for
      // long, and still needs the channel.
      if (mode_ == Mode::Channel && !vncStreams_.empty()) {
        expireAt(Clock::now() + server_.limits_.channelIdle);
        return;
      }
      ++server_.counters_.timedOut;
      finish();
    });
  }

  // A screenshot exchange may take long, but not stand still.
  void progressed() {
    if (screenshotActive_) expireAt(Clock::now() + server_.limits_.exchangeStall);
  }

  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [this, self](const asio::error_code& error, std::size_t n) {
      if (closed_) return;
      if (!error) {
        progressed();
        if (proven() && mode_ == Mode::Channel) expireAt(Clock::now() + server_.limits_.channelIdle);
        received(std::string_view(buffer_.data(), n));
        if (closed_) return;
        // While a reply is under way nothing more is read: a peer that keeps
        // asking only fills its own buffers, never ours.
        if (replyPending()) {
          readPaused_ = true;
        } else {
          read();
        }
        return;
      }
      if (error == asio::error::eof) {
        if (session_) session_->peerClosed();
        endOfInput();
      } else {
        finish();  // a broken connection is dropped; the server serves on
      }
    });
  }

  void received(std::string_view bytes) {
    if (refusing_) return;
    switch (mode_) {
      case Mode::Undecided:
        decide(bytes);
        break;
      case Mode::Plain:
        plainReceived(bytes);
        break;
      case Mode::AwaitingProof:
        proofReceived(bytes);
        break;
      case Mode::Proven:
        provenReceived(bytes);
        break;
      case Mode::Channel:
        channelReceived(bytes);
        break;
    }
  }

  void decide(std::string_view bytes) {
    pending_.append(bytes.substr(0, kMaxCommandBytes + protocol::kSignedHeaderBytes - pending_.size()));
    if (pending_.size() < 2) return;
    if (pending_[0] == '\0') return channelOpening();
    if (protocol::readCodeNumber(pending_) == protocol::kGreetingCode) {
      if (pending_.size() < protocol::kGreeting.size()) return;
      std::string rest = pending_.substr(protocol::kGreeting.size());
      pending_.clear();
      if (keysRequired()) {
        challenge_ = crypto::randomBytes(protocol::kChallengeBytes);
        mode_ = Mode::AwaitingProof;
        expireAt(Clock::now() + server_.limits_.proofTime);
        send(text(protocol::encodeChallenge(challenge_)));
      } else {
        mode_ = Mode::Plain;
        send(text(protocol::kOpenReply));
      }
      if (!rest.empty()) received(rest);
      return;
    }
    if (keysRequired()) return refuse();
    mode_ = Mode::Plain;
    std::string first = std::move(pending_);
    pending_.clear();
    plainReceived(first);
  }

  void plainReceived(std::string_view bytes) {
    if (collectingText_) {
      const std::size_t room = kMaxCommandBytes - pending_.size();
      pending_.append(bytes.substr(0, room));
      return;
    }
    pending_.append(bytes);
    if (pending_.size() < 2) return;
    if (protocol::readCodeNumber(pending_) == static_cast<int>(CommandCode::Message)) {
      collectingText_ = true;
      pending_.resize(std::min(pending_.size(), kMaxCommandBytes));
      expireAt(started_ + server_.limits_.messageTime);
      return;
    }
    std::string message = std::move(pending_);
    pending_.clear();
    dispatch(message);
  }

  void proofReceived(std::string_view bytes) {
    pending_.append(bytes.substr(0, kMaxCommandBytes + protocol::kSignedHeaderBytes - pending_.size()));
    const auto parsed = protocol::parseSignedCommand(pending_, kMaxCommandBytes);
    using Status = protocol::SignedParse::Status;
    if (parsed.status == Status::Invalid) return refuse();
    // The proof's time holds for a message text too: it is part of what is
    // proven, and a peer without a key could otherwise announce one and sit.
    if (parsed.status == Status::NeedMore) return;
    const auto& proof = parsed.command;
    const crypto::PublicKey* key = server_.access_.keys ? server_.access_.keys->find(proof.key) : nullptr;
    const bool genuine =
        key && crypto::verify(key->bytes, protocol::signedData(challenge_, proof.command), proof.signature);
    // A challenge answers one proof only.
    challenge_.clear();
    if (!genuine) return refuse();
    std::string rest = pending_.substr(protocol::kSignedHeaderBytes + proof.command.size());
    pending_.clear();
    mode_ = Mode::Proven;
    server_.earnEviction(source_);
    expireAt(Clock::now() + server_.limits_.commandTime);
    send(text(protocol::kAcceptedReply));
    const auto command = protocol::parseCommand(proof.command);
    // A proof carries one command that starts something; the picture's
    // "41" and "42" follow on the proven connection.
    if (command && command->code != CommandCode::SendPicture && command->code != CommandCode::EndScreenshot) {
      run(*command);
    }
    if (!rest.empty() && !closed_) provenReceived(rest);
  }

  void provenReceived(std::string_view bytes) {
    pending_.append(bytes.substr(0, 16));
    while (pending_.size() >= 2) {
      const auto command = protocol::parseCommand(pending_.substr(0, 2));
      pending_.erase(0, 2);
      if (command && (command->code == CommandCode::SendPicture || command->code == CommandCode::EndScreenshot)) {
        run(*command);
      }
    }
  }

  // A console that opens a channel. An open PC answers as it answers the
  // greeting ("52": plain commands, please) once the opening is all in; a
  // secured PC proves itself.
  void channelOpening() {
    if (!keysRequired()) {
      const std::size_t length = 2 + ((static_cast<std::uint8_t>(pending_[0]) << 8) | static_cast<std::uint8_t>(pending_[1]));
      if (pending_.size() < length) return;
      std::string rest = pending_.substr(length);
      pending_.clear();
      mode_ = Mode::Plain;
      send(text(protocol::kOpenReply));
      if (!rest.empty()) plainReceived(rest);
      return;
    }
    if (!server_.access_.ownKey) return refuse();
    mode_ = Mode::Channel;
    session_.emplace(crypto::SecureSession::pc(*server_.access_.ownKey, server_.access_.keys->all()));
    std::string opening = std::move(pending_);
    pending_.clear();
    channelReceived(opening);
  }

  void channelReceived(std::string_view bytes) {
    const bool wasOpen = session_->channel().open();
    std::vector<crypto::SecureSession::Event> events;
    const bool ok = session_->receive(bytes, events);
    if (!wasOpen && session_->channel().open()) {
      server_.earnEviction(source_);
      expireAt(Clock::now() + server_.limits_.channelIdle);
      reportInterfaces();
      if (server_.blankState_) tellBlankState(*server_.blankState_, false);
    }
    for (const auto& event : events) streamEvent(event);
    if (!ok) {
      refusing_ = true;
      server_.refused(Refusal::Command, peer_);
      closeAfterWrite_ = true;
      std::string refusal = session_->takeOutput();
      if (!refusal.empty()) {
        send(text(refusal));
      } else if (outgoing_.empty()) {
        finish();
      }
      return;
    }
    pumpChannel();
  }

  // Once per channel, as soon as it is proven. A console that does not know
  // the stream refuses it, and that is all.
  void reportInterfaces() {
    if (!server_.interfaces_) return;
    const std::string report = protocol::encodeInterfacesReport(server_.interfaces_());
    auto& mux = session_->streams();
    const auto id = report.empty() ? std::nullopt : mux.open(protocol::StreamPurpose::Interfaces);
    if (!id) return;
    mux.write(*id, report);
    mux.finish(*id);
  }

  struct ChannelStream {
    protocol::StreamPurpose purpose;
    std::string request{};
    std::shared_ptr<ExchangeState> exchange = std::make_shared<ExchangeState>();
    std::string answer{};  // not yet taken by the stream
    bool started = false;
    bool answered = false;  // finish the stream once `answer` is taken
  };

  void streamEvent(const crypto::SecureSession::Event& event) {
    auto& mux = session_->streams();
    using Kind = crypto::SecureSession::Event::Kind;
    using protocol::StreamPurpose;
    switch (event.kind) {
      case Kind::Opened:
        if (event.purpose == StreamPurpose::Command || event.purpose == StreamPurpose::Screenshot) {
          channelStreams_.emplace(event.id, ChannelStream{event.purpose});
        } else if ((event.purpose == StreamPurpose::VncThumbnail || event.purpose == StreamPurpose::VncViewer) &&
                   server_.vnc_) {
          openVnc(event.id, event.purpose == StreamPurpose::VncViewer ? VncServer::Access::FullControl
                                                                      : VncServer::Access::ViewOnly);
        } else if (const auto shown = server_.teacherScreens_.find(event.purpose);
                   shown != server_.teacherScreens_.end()) {
          openTeacherScreen(event.id, shown->second);
        } else {
          mux.reset(event.id);  // not served here
        }
        return;
      case Kind::Readable:
      case Kind::Finished: {
        if (vncStreams_.count(event.id)) return;  // relayed as the VNC server takes it
        const auto it = channelStreams_.find(event.id);
        if (it == channelStreams_.end()) {
          mux.read(event.id);  // the console's end of our report: nothing to take
          return;
        }
        it->second.request += mux.read(event.id);
        if (it->second.request.size() > kMaxCommandBytes) {
          mux.reset(event.id);
          channelStreams_.erase(it);
          return;
        }
        if (event.kind == Kind::Finished && !it->second.started) runStream(event.id, it->second);
        return;
      }
      case Kind::Reset: {
        if (const auto vnc = vncStreams_.find(event.id); vnc != vncStreams_.end()) {
          endVnc(vnc);
          return;
        }
        const auto it = channelStreams_.find(event.id);
        if (it == channelStreams_.end()) return;
        // The teacher gave the picture up: it goes as on "42".
        if (it->second.purpose == StreamPurpose::Screenshot) {
          server_.handler_({CommandCode::EndScreenshot, {}}, it->second.exchange, [](auto) {});
        }
        channelStreams_.erase(it);
        return;
      }
    }
  }

  void runStream(protocol::StreamId id, ChannelStream& stream) {
    stream.started = true;
    const auto command = protocol::parseCommand(stream.request);
    const bool screenshot = stream.purpose == protocol::StreamPurpose::Screenshot;
    const bool fits = command && (screenshot ? command->code == CommandCode::ScreenshotRequest
                                             : command->code != CommandCode::ScreenshotRequest &&
                                                   command->code != CommandCode::SendPicture &&
                                                   command->code != CommandCode::EndScreenshot);
    if (!fits) {
      session_->streams().reset(id);
      channelStreams_.erase(id);
      return;
    }
    server_.earnEviction(source_);
    if (!screenshot) {
      server_.handler_(*command, stream.exchange, [](auto) {});
      stream.answer = protocol::kCarriedOut;
      stream.answered = true;
      return;
    }
    // The size text announces the picture; on a stream the picture follows
    // at once, with its size in front.
    std::weak_ptr<Connection> weak = shared_from_this();
    auto exchange = stream.exchange;
    server_.handler_(*command, exchange, [weak, id, exchange](std::shared_ptr<const std::string>) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->server_.handler_({CommandCode::SendPicture, {}}, exchange, [weak, id](std::shared_ptr<const std::string> picture) {
        auto self = weak.lock();
        if (!self || self->closed_ || !picture) return;
        const auto it = self->channelStreams_.find(id);
        if (it == self->channelStreams_.end()) return;
        it->second.answer = protocol::encodePictureHeader(static_cast<std::uint32_t>(picture->size())) + *picture;
        it->second.answered = true;
        self->pumpChannel();
      });
    });
  }

  // Hands the streams' answers on as they take them, and writes what the
  // channel has to send while nothing else is being written.
  void pumpChannel() {
    if (!session_ || closed_) return;
    auto& mux = session_->streams();
    for (auto it = vncStreams_.begin(); it != vncStreams_.end();) {
      auto next = std::next(it);
      pumpVnc(it);
      it = next;
    }
    for (auto it = channelStreams_.begin(); it != channelStreams_.end();) {
      auto& [id, stream] = *it;
      if (!mux.exists(id)) {
        it = channelStreams_.erase(it);
        continue;
      }
      if (!stream.answer.empty()) stream.answer.erase(0, mux.write(id, stream.answer));
      if (stream.answered && stream.answer.empty()) {
        mux.finish(id);
        if (stream.purpose == protocol::StreamPurpose::Screenshot) {
          server_.handler_({CommandCode::EndScreenshot, {}}, stream.exchange, [](auto) {});
        }
        it = channelStreams_.erase(it);
        continue;
      }
      ++it;
    }
    if (!outgoing_.empty()) return;  // the write under way pumps again when done
    std::string out = session_->takeOutput();
    if (!out.empty()) send(text(out));
  }

  // ---- VNC streams: the console's VNC bytes to and from the PC's own server,
  // or the teacher's screen to the PC's receiver ----

  struct VncStream {
    std::optional<asio::generic::stream_protocol::socket> socket;  // once connected
    std::optional<protocol::RfbProxy> proxy;  // where the service authenticates
    std::string toStream;   // from the server, not yet taken by the stream
    std::string toSocket;   // from the console, not yet written
    std::string writing;    // under way to the server
    std::vector<char> buffer = std::vector<char>(16 * 1024);
    bool reading = false;
    bool serverEnded = false;
    // The teacher's screen: the receiver, shown while this holds it, and whose
    // end the console learns as a reset (not a server's orderly end).
    std::shared_ptr<void> viewer;
  };
  using VncStreams = std::map<protocol::StreamId, std::shared_ptr<VncStream>>;

  void openVnc(protocol::StreamId id, VncServer::Access access) {
    auto vnc = std::make_shared<VncStream>();
    vncStreams_.emplace(id, vnc);
    server_.vnc_(access, vncConnected(id, vnc));
  }

  void openTeacherScreen(protocol::StreamId id, const TeacherScreenConnect& connect) {
    auto vnc = std::make_shared<VncStream>();
    vncStreams_.emplace(id, vnc);
    auto viewer = connect(vncConnected(id, vnc));
    // A receiver that failed at once has reset the stream already.
    vnc->viewer = viewer ? std::move(viewer) : std::make_shared<int>();
  }

  VncServer::Connected vncConnected(protocol::StreamId id, const std::shared_ptr<VncStream>& vnc) {
    std::weak_ptr<Connection> weak = shared_from_this();
    return [weak, id, vnc](std::optional<VncLink> link) {
      auto self = weak.lock();
      // A stream reset meanwhile: the link closes as it goes.
      if (!self || self->closed_) return;
      const auto it = self->vncStreams_.find(id);
      if (it == self->vncStreams_.end() || it->second != vnc) return;
      if (!link) {
        self->session_->streams().reset(id);
        self->endVnc(it);
        self->pumpChannel();
        return;
      }
      vnc->socket.emplace(std::move(link->socket));
      if (link->password) {
        vnc->proxy.emplace(protocol::RfbProxy::Options{
            [password = *link->password](const std::array<std::uint8_t, 16>& challenge) {
              return crypto::vncAuthResponse(password, challenge);
            },
            false});
        vnc->toStream += vnc->proxy->takeToClient();
      }
      self->pumpChannel();
    };
  }

  void endVnc(VncStreams::iterator it) {
    asio::error_code ignored;
    if (it->second->socket) it->second->socket->close(ignored);
    vncStreams_.erase(it);
  }

  // Moves what each side can take now: into the stream only what it takes,
  // from the server again only once that is all taken, and from the stream
  // only what the last write to the server left room for. So a slow side
  // stops only its own stream, and the stream's credit stops the console.
  void pumpVnc(VncStreams::iterator it) {
    auto& mux = session_->streams();
    const auto id = it->first;
    auto vnc = it->second;
    if (!mux.exists(id)) return endVnc(it);
    if (!vnc->socket) return;  // still connecting; the console's bytes wait in the stream
    if (vnc->toSocket.empty() && vnc->writing.empty() && mux.readable(id) > 0) {
      const std::string bytes = mux.read(id, vnc->buffer.size());
      if (vnc->proxy) {
        vnc->proxy->fromClient(bytes);
        vnc->toSocket += vnc->proxy->takeToServer();
        vnc->toStream += vnc->proxy->takeToClient();
      } else {
        vnc->toSocket = bytes;
      }
    }
    // After the console's bytes: the proxy may have answered them.
    if (!vnc->toStream.empty()) vnc->toStream.erase(0, mux.write(id, vnc->toStream));
    if (vnc->proxy && vnc->proxy->state() == protocol::RfbProxy::State::Failed) {
      if (!loggedVncFailure_) server_.log_("a VNC stream ended: " + vnc->proxy->failure());
      loggedVncFailure_ = true;
      mux.finish(id);
      return endVnc(it);
    }
    if (vnc->serverEnded && vnc->toStream.empty()) {
      if (vnc->viewer) {
        mux.reset(id);
      } else {
        mux.finish(id);
      }
      return endVnc(it);
    }
    if (mux.peerFinished(id) && mux.readable(id) == 0 && vnc->toSocket.empty() && vnc->writing.empty()) {
      // The console is done with it.
      mux.finish(id);
      return endVnc(it);
    }
    std::weak_ptr<Connection> weak = shared_from_this();
    if (vnc->writing.empty() && !vnc->toSocket.empty()) {
      vnc->writing = std::move(vnc->toSocket);
      vnc->toSocket.clear();
      asio::async_write(*vnc->socket, asio::buffer(vnc->writing), [weak, vnc](const asio::error_code& error, std::size_t) {
        auto self = weak.lock();
        if (!self || self->closed_ || !vnc->socket) return;
        vnc->writing.clear();
        if (error) vnc->serverEnded = true;
        self->pumpChannel();
      });
    }
    if (vnc->toStream.empty() && !vnc->reading && !vnc->serverEnded) {
      vnc->reading = true;
      vnc->socket->async_read_some(asio::buffer(vnc->buffer), [weak, vnc](const asio::error_code& error, std::size_t n) {
        auto self = weak.lock();
        if (!self || self->closed_ || !vnc->socket) return;
        vnc->reading = false;
        if (error) {
          vnc->serverEnded = true;
        } else if (vnc->proxy) {
          vnc->proxy->fromServer(std::string_view(vnc->buffer.data(), n));
          vnc->toStream += vnc->proxy->takeToClient();
          vnc->toSocket += vnc->proxy->takeToServer();
        } else {
          vnc->toStream.append(vnc->buffer.data(), n);
        }
        self->pumpChannel();
      });
    }
  }

  void refuse() {
    refusing_ = true;
    pending_.clear();
    server_.refused(Refusal::Command, peer_);
    closeAfterWrite_ = true;
    send(text(protocol::kRefusedReply));
  }

  void endOfInput() {
    inputEnded_ = true;
    if (!pending_.empty() && mode_ == Mode::Plain) {
      std::string message = std::move(pending_);
      pending_.clear();
      dispatch(message);
    } else if (!pending_.empty() && mode_ == Mode::Undecided && !keysRequired()) {
      // A lone character that the console closed after.
      std::string message = std::move(pending_);
      pending_.clear();
      mode_ = Mode::Plain;
      dispatch(message);
    }
    if (!closed_ && outgoing_.empty()) finish();
  }

  void dispatch(const std::string& message) {
    collectingText_ = false;
    const auto command = protocol::parseCommand(message);
    if (!command) return;
    server_.earnEviction(source_);
    run(*command);
  }

  void run(const protocol::Command& command) {
    switch (command.code) {
      case CommandCode::ScreenshotRequest:
        // One picture at a time per connection, however often it asks (and
        // reading waits while a reply is under way).
        if (exchange_->capturing) return;
        screenshotActive_ = true;
        progressed();
        break;
      case CommandCode::EndScreenshot:
        if (screenshotActive_) {
          screenshotActive_ = false;
          expireAt(Clock::now() + server_.limits_.commandTime);
        }
        break;
      default:
        break;
    }
    std::weak_ptr<Connection> weak = shared_from_this();
    server_.handler_(command, exchange_, [weak](std::shared_ptr<const std::string> bytes) {
      auto self = weak.lock();
      if (!self || self->closed_ || !bytes) return;
      self->progressed();
      self->send(std::move(bytes));
    });
  }

  void send(std::shared_ptr<const std::string> data) {
    outgoing_.push_back(std::move(data));
    if (outgoing_.size() == 1) writeNext();
  }

  void writeNext() {
    auto self = shared_from_this();
    const auto& data = outgoing_.front();
    asio::async_write(socket_, asio::buffer(*data), [this, self](const asio::error_code& error, std::size_t) {
      if (closed_) return;
      if (error) {
        finish();
        return;
      }
      outgoing_.pop_front();
      progressed();
      if (!outgoing_.empty()) {
        writeNext();
      } else if (inputEnded_ || closeAfterWrite_) {
        finish();
      } else if (mode_ == Mode::Channel) {
        pumpChannel();
      } else if (readPaused_ && !replyPending()) {
        readPaused_ = false;
        read();
      }
    });
  }

  void finish() {
    close();
    server_.remove(this);
  }

  CommandServer& server_;
  asio::ip::tcp::socket socket_;
  asio::ip::address peer_;
  asio::ip::address source_;
  asio::steady_timer deadline_;
  Clock::time_point started_;
  std::array<char, 16 * 1024> buffer_{};
  Mode mode_ = Mode::Undecided;
  std::string pending_;
  std::string challenge_;
  bool collectingText_ = false;
  bool screenshotActive_ = false;
  bool refusing_ = false;
  bool inputEnded_ = false;
  bool closeAfterWrite_ = false;
  bool readPaused_ = false;
  bool closed_ = false;
  std::deque<std::shared_ptr<const std::string>> outgoing_;
  std::shared_ptr<ExchangeState> exchange_ = std::make_shared<ExchangeState>();
  std::optional<crypto::SecureSession> session_;
  std::map<protocol::StreamId, ChannelStream> channelStreams_;
  VncStreams vncStreams_;
  bool loggedVncFailure_ = false;
};

namespace {

std::vector<asio::ip::tcp::acceptor> listeningOn(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) {
  std::vector<asio::ip::tcp::acceptor> listening;
  auto& acceptor = listening.emplace_back(io);
  acceptor.open(endpoint.protocol());
  // No other program may bind the port beside us and take the teacher's commands.
  platform::prepareListeningSocket(static_cast<std::uintptr_t>(acceptor.native_handle()));
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind(endpoint);
  acceptor.listen();
  return listening;
}

}  // namespace

CommandServer::CommandServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, Handler handler,
                             DisconnectHandler onDisconnect, ServerAccess access, ServerLimits limits, Log log)
    : CommandServer(io, listeningOn(io, endpoint), std::move(handler), std::move(onDisconnect), access, limits,
                    std::move(log)) {}

CommandServer::CommandServer(asio::io_context& io, std::vector<asio::ip::tcp::acceptor> listening, Handler handler,
                             DisconnectHandler onDisconnect, ServerAccess access, ServerLimits limits, Log log)
    : io_(io),
      handler_(std::move(handler)),
      onDisconnect_(std::move(onDisconnect)),
      access_(access),
      limits_(limits),
      log_(std::move(log)),
      sourceReports_(io, limits.refusalReport, log_,
                     [seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.refusalReport).count()](
                         std::size_t count, const std::string& last) {
                       return "closed " + std::to_string(count) + " more connections from sources that are not " +
                              "allowed in " + std::to_string(seconds) + " s (the last from " + last + ")";
                     }),
      commandReports_(io, limits.refusalReport, log_,
                      [seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.refusalReport).count()](
                          std::size_t count, const std::string& last) {
                        return "refused " + std::to_string(count) + " more commands not proven by a trusted console in " +
                               std::to_string(seconds) + " s (the last from " + last + ")";
                      }),
      turnedAwayReports_(io, limits.refusalReport, log_,
                         [seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.refusalReport).count()](
                             std::size_t count, const std::string& last) {
                           return "turned away " + std::to_string(count) + " more connections in " +
                                  std::to_string(seconds) + " s, all places being taken (the last from " + last + ")";
                         }),
      disconnectReports_(io, limits.refusalReport, log_,
                         [seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.refusalReport).count()](
                             std::size_t count, const std::string&) {
                           return std::to_string(count) + " more connections closed in " + std::to_string(seconds) +
                                  " s";
                         }),
      acceptFailures_(io, limits.refusalReport, log_,
                      [seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.refusalReport).count()](
                          std::size_t count, const std::string& last) {
                        return "accept failed " + std::to_string(count) + " more times in " + std::to_string(seconds) +
                               " s (" + last + ")";
                      }) {
  for (auto& acceptor : listening) listeners_.push_back({std::move(acceptor), asio::steady_timer(io)});
  for (auto& listener : listeners_) accept(listener);
}

asio::ip::tcp::endpoint CommandServer::localEndpoint() const {
  return listeners_.empty() ? asio::ip::tcp::endpoint{} : listeners_.front().acceptor.local_endpoint();
}

std::vector<asio::ip::tcp::endpoint> CommandServer::localEndpoints() const {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& listener : listeners_) endpoints.push_back(listener.acceptor.local_endpoint());
  return endpoints;
}

CommandServer::~CommandServer() { stop(); }

void CommandServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  for (auto& listener : listeners_) {
    listener.acceptor.close(ignored);
    listener.retry.cancel();
  }
  for (auto* report : {&sourceReports_, &commandReports_, &turnedAwayReports_, &disconnectReports_, &acceptFailures_}) {
    report->cancel();
  }
  auto connections = std::move(connections_);
  for (auto& connection : connections) connection->close();
}

void CommandServer::accept(Listener& listener) {
  listener.acceptor.async_accept([this, &listener](const asio::error_code& error, asio::ip::tcp::socket socket) {
    if (stopped_ || error == asio::error::operation_aborted) return;
    if (error) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      if (acceptFailures_.note(error.message())) log_("accept failed: " + error.message());
      listener.retry.expires_after(std::chrono::milliseconds(200));
      listener.retry.async_wait([this, &listener](const asio::error_code& e) {
        if (!e && !stopped_) accept(listener);
      });
      return;
    }
    asio::error_code ignored;
    const auto peer = normalized(socket.remote_endpoint(ignored).address());
    if (access_.sources && !access_.sources->allows(peer)) {
      // Closed before a byte is read: nothing of it reaches the service.
      socket.close(ignored);
      refused(Refusal::Source, peer);
    } else if (!makeRoom(sourceOf(peer))) {
      socket.close(ignored);
      ++counters_.turnedAway;
      if (turnedAwayReports_.note(peer.to_string())) {
        log_("turned away a connection from " + peer.to_string() + ": all places are taken");
      }
    } else {
      auto connection = std::make_shared<Connection>(*this, std::move(socket), peer);
      connections_.push_back(connection);
      connection->start();
    }
    accept(listener);
  });
}

// Makes a place for a newcomer from `source`. Proven connections and those
// with a screenshot under way are never pushed out. A source at its share
// gives up its own oldest; otherwise, when all places are taken, the oldest
// of the source that holds the most goes, another source's only while the
// newcomer's source may still push out others. The newcomer always gets the
// place: a flood cannot hold the console's connection while it proves itself.
bool CommandServer::makeRoom(const asio::ip::address& source) {
  std::map<asio::ip::address, std::size_t> perSource;
  for (const auto& c : connections_) {
    if (!c->proven() && !c->holdsScreenshot()) ++perSource[c->source()];
  }
  auto evictOldestOf = [&](const asio::ip::address& from) {
    for (const auto& c : connections_) {  // oldest first
      if (c->source() == from && !c->proven() && !c->holdsScreenshot()) {
        ++counters_.dropped;
        auto victim = c;
        victim->close();
        remove(victim.get());
        return;
      }
    }
  };
  if (perSource[source] >= limits_.maxPerSource) {
    evictOldestOf(source);
    return true;
  }
  if (connections_.size() < limits_.maxConnections) return true;
  // Among sources holding as many, one that keeps pushing others out (its
  // eviction tokens run low) goes first, and only then the oldest: when a
  // flood spreads over so many addresses that each holds one place, the
  // oldest of all is soon the console's connection, waiting for its proof.
  // A source that pushed out one or two lately (the console's own, to get in)
  // counts as quiet.
  const auto now = Clock::now();
  auto pushing = [&](const asio::ip::address& from) {
    const auto it = buckets_.find(from);
    if (it == buckets_.end()) return false;
    const double seconds = std::chrono::duration<double>(now - it->second.filled).count();
    const double tokens = it->second.tokens + seconds * limits_.evictionsPerSecond;
    return tokens < limits_.evictionReserve - 2;
  };
  const asio::ip::address* biggest = nullptr;
  std::size_t most = 0;
  bool mostPushing = false;
  Clock::time_point oldest{};
  for (const auto& c : connections_) {
    if (c->proven() || c->holdsScreenshot()) continue;
    const std::size_t held = perSource[c->source()];
    const bool isPushing = pushing(c->source());
    if (!biggest || held > most ||
        (held == most && (isPushing > mostPushing || (isPushing == mostPushing && c->started() < oldest)))) {
      biggest = &c->source();
      most = held;
      mostPushing = isPushing;
      oldest = c->started();
    }
  }
  if (!biggest) return false;
  if (*biggest != source && !takeEviction(source)) return false;
  const asio::ip::address victim = *biggest;
  evictOldestOf(victim);
  return true;
}

bool CommandServer::takeEviction(const asio::ip::address& source) {
  const auto now = Clock::now();
  // Forgotten buckets are full ones: a flood of addresses cannot grow the map.
  if (buckets_.size() > 4096) {
    const auto full = std::chrono::duration<double>(limits_.evictionReserve / limits_.evictionsPerSecond);
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.filled > full; });
  }
  auto [it, fresh] = buckets_.try_emplace(source, Bucket{limits_.evictionReserve, now});
  auto& bucket = it->second;
  if (!fresh) {
    const double seconds = std::chrono::duration<double>(now - bucket.filled).count();
    bucket.tokens = std::min(limits_.evictionReserve, bucket.tokens + seconds * limits_.evictionsPerSecond);
    bucket.filled = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void CommandServer::earnEviction(const asio::ip::address& source) {
  const auto it = buckets_.find(source);
  if (it != buckets_.end()) it->second.tokens = std::min(limits_.evictionReserve, it->second.tokens + 1);
}

void CommandServer::tellBlankState(std::optional<unsigned> beaten) {
  const std::string state = protocol::encodeBlankState(beaten);
  // A console that connects while the blank does not hold is told at once;
  // "held" needs no telling to a console that heard nothing before.
  blankState_ = beaten ? std::optional<std::string>(state) : std::nullopt;
  for (const auto& c : connections_) c->tellBlankState(state);
}

void CommandServer::remove(Connection* connection) {
  const auto it = std::find_if(connections_.begin(), connections_.end(),
                               [connection](const auto& c) { return c.get() == connection; });
  if (it == connections_.end()) return;
  connections_.erase(it);
  if (disconnectReports_.note({})) onDisconnect_();
}

void CommandServer::refused(Refusal kind, const asio::ip::address& peer) {
  if (kind == Refusal::Source) {
    ++counters_.refusedSources;
    if (sourceReports_.note(peer.to_string())) {
      log_("closed a connection from " + peer.to_string() + ": not an allowed source");
    }
  } else {
    ++counters_.refusedCommands;
    if (commandReports_.note(peer.to_string())) {
      log_("refused a command from " + peer.to_string() + ": not proven by a trusted console");
    }
  }
}

}  // namespace saalwacht::service
