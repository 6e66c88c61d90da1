/*
 * Sends one command to many hosts at once on a single asio io_context, where each host gets a
 * HostTask that writes into its own HostResult and is kept alive only by the `self` pointers its
 * pending handlers capture. A task resolves the host and connects, optionally from a chosen local
 * address. With a console key it opens a secure channel, sends the command on one stream and
 * checks the answer. Without a key it drives the older ClientLink protocol, and settle turns the
 * link's outcome into the result. Timers bound connecting, the screenshot exchange and the
 * greeting, and fail and finish set done_, which each handler checks first so late callbacks do
 * nothing.
 */
#include "cli/command_client.h"

#include <asio.hpp>
#include <filesystem>
#include <memory>

#include "crypto/secure_session.h"
#include "platform/system.h"
#include "protocol/channel_commands.h"
#include "protocol/signed_link.h"

namespace saalwacht::cli {

namespace {

using asio::ip::tcp;
using protocol::ClientLink;
using Event = crypto::SecureSession::Event;

// Maps the usual asio errors to short user messages. Any other error falls back to asio's own
// message text.
std::string describe(const asio::error_code& error) {
  if (error == asio::error::connection_refused) return "connection refused (is kursdienst running?)";
  if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
      error == asio::error::no_data) {
    return "unknown host";
  }
  if (error == asio::error::eof || error == asio::error::connection_reset) return "the service closed the connection";
  return error.message();
}

class HostTask : public std::enable_shared_from_this<HostTask> {
 public:
  // Request and result are held by reference, so both must outlive io.run in sendToHosts. command_
  // is declared before link_ and so is built first; link_ is constructed from it.
  HostTask(asio::io_context& io, const CommandRequest& request, HostResult& result)
      : request_(request),
        result_(result),
        resolver_(io),
        socket_(io),
        timer_(io),
        greetingTimer_(io),
        command_(protocol::encodeCommand(request.code, platform::toWireText(protocol::withCrLf(request.text)))),
        link_(command_, std::nullopt) {}

  // shared_from_this needs the task to be owned by a shared_ptr, as sendToHosts arranges. The
  // pinned key is looked up before connecting so that the channel and greeting logic can refuse
  // plain answers. The connect timer is not cancelled on connect, so for non-screenshot commands
  // it bounds the whole exchange.
  void start() {
    auto self = shared_from_this();
    if (request_.knownPcs) pinnedKey_ = request_.knownPcs->find(result_.host);
    armTimer(request_.connectTimeout, "no answer (timed out while connecting)");
    resolver_.async_resolve(result_.host, std::to_string(request_.port),
                            [this, self](const asio::error_code& error, tcp::resolver::results_type endpoints) {
                              if (error) return fail(describe(error));
                              if (request_.source) return connectFrom(*request_.source, endpoints);
                              asio::async_connect(socket_, endpoints,
                                                  [this, self](const asio::error_code& e, const tcp::endpoint&) {
                                                    if (e) return fail(describe(e));
                                                    connected();
                                                  });
                            });
  }

 private:
  // Connects from a chosen local address: to the first address of the host
  // in the same family.
  void connectFrom(const std::string& source, const tcp::resolver::results_type& endpoints) {
    asio::error_code error;
    const auto local = asio::ip::make_address(source, error);
    if (error) return fail("--from " + source + ": not an address");
    for (const auto& entry : endpoints) {
      if (entry.endpoint().address().is_v4() != local.is_v4()) continue;
      socket_.open(entry.endpoint().protocol(), error);
      if (!error) socket_.bind({local, 0}, error);
      if (error) return fail("--from " + source + ": " + error.message());
      auto self = shared_from_this();
      socket_.async_connect(entry.endpoint(), [this, self](const asio::error_code& e) {
        if (e) return fail(describe(e));
        connected();
      });
      return;
    }
    fail("no address of the host fits --from " + source);
  }

  // expires_after cancels any earlier wait, whose handler then sees an error and returns. So the
  // latest call replaces the timeout and its message.
  void armTimer(std::chrono::milliseconds timeout, std::string message) {
    auto self = shared_from_this();
    timer_.expires_after(timeout);
    timer_.async_wait([this, self, message = std::move(message)](const asio::error_code& error) {
      if (error || done_) return;
      fail(message);
    });
  }

  // For screenshots the exchange timeout replaces the connect timeout. The greeting timer fails a
  // channel opening that got no answer, ignores an already answered channel or a link past its
  // greeting, and otherwise lets the older link decide unless a key is pinned.
  void connected() {
    if (link_.screenshot()) armTimer(request_.exchangeTimeout, "no answer (timed out during the screenshot)");
    auto self = shared_from_this();
    greetingTimer_.expires_after(request_.greetingTimeout);
    greetingTimer_.async_wait([this, self](const asio::error_code& error) {
      if (error || done_) return;
      if (session_ && hello_) {
        // Only an open PC that says so gets the plain command.
        return fail(pinnedKey_ ? notSecured("did not answer the channel's opening")
                               : "no answer to the channel's opening (timed out)");
      }
      if (session_ || !link_.greeting()) return;
      if (pinnedKey_) return fail(notSecured("did not answer the greeting"));
      apply(link_.onGreetingTimeout());
    });
    if (request_.key) {
      openChannel();
    } else {
      apply(link_.start());
    }
    readMore();
  }

  // ---- the channel ----

  void openChannel() {
    // The session is created with the console key and the pinned key, if any. hello_ stays set
    // until the PC's first bytes arrive.
    session_.emplace(crypto::SecureSession::console(*request_.key, pinnedKey_));
    hello_ = true;
    send(session_->start());
  }

  std::string notSecured(const std::string& what) const {
    return "its key is pinned in " + request_.knownPcs->file().string() + ", but it " + what + ": not commanded";
  }

  // wasOpen is read before receive so that the key is pinned only when this data opened the
  // channel on first contact. The command is sent once (sent_) as soon as the session is open,
  // then pending output is pumped.
  void channelData(std::string_view bytes) {
    // The older forms answer in digits: "52" from an open service, "54" from
    // a secured one that takes no channel.
    if (hello_ && !bytes.empty() && bytes[0] != '\0') return notChannel(bytes);
    hello_ = false;
    greetingTimer_.cancel();
    const bool wasOpen = session_->open();
    std::vector<Event> events;
    const bool ok = session_->receive(bytes, events);
    const auto& channel = session_->channel();
    if (!wasOpen && channel.open() && channel.firstContact() && channel.peerKey()) pin(*channel.peerKey());
    if (!ok) return channelFailed();
    streamEvents(events);
    if (done_) return;
    if (session_->open() && !stream_ && !sent_) sendOnChannel();
    pump();
  }

  // With a pinned key any plain answer fails. Otherwise the session is dropped and the bytes go to
  // the older link if they begin with a known reply or are still shorter than two bytes, as when a
  // single byte arrived first.
  void notChannel(std::string_view bytes) {
    greetingTimer_.cancel();
    hello_ = false;
    if (pinnedKey_) return fail(notSecured("answered without proving it"));
    session_.reset();
    if (bytes.substr(0, 2) == protocol::kRefusedReply || bytes.substr(0, 2) == protocol::kOpenReply ||
        bytes.size() < 2) {
      return apply(link_.onData(bytes));
    }
    fail("the service answered something that makes no sense");
  }

  // Only Refused and (via settle) KeyRequired set result_.refused. Truncated and Exhausted read as
  // the service closing the connection.
  void channelFailed() {
    using Failure = crypto::Channel::Failure;
    const auto& channel = session_->channel();
    switch (session_->failure()) {
      case Failure::Refused:
        result_.refused = true;
        return fail("not a trusted console: the PC refuses its commands");
      case Failure::KeyChanged: {
        const std::string file = request_.knownPcs ? request_.knownPcs->file().string() : std::string("the known PCs");
        std::string text = "the PC proved another key than the one pinned for it in " + file;
        if (channel.pinned() && channel.peerKey()) {
          text += " (pinned " + crypto::fingerprint(*channel.pinned()) + ", now " +
                  crypto::fingerprint(*channel.peerKey()) + ")";
        }
        return fail(text + ": not commanded; if it was set up anew, remove its line there");
      }
      case Failure::Truncated:
      case Failure::Exhausted:
        return fail("the service closed the connection");
      default:
        return fail("the PC did not prove itself: " + session_->failureText());
    }
  }

  // The fingerprint is always recorded, but the file is written only with knownPcs. A failure to
  // create the directory is ignored, and pin's own problem ends up in pinProblem.
  void pin(const crypto::PublicKeyBytes& key) {
    result_.pinned = crypto::fingerprint(key);
    if (!request_.knownPcs) return;
    std::error_code ignored;
    std::filesystem::create_directories(request_.knownPcs->file().parent_path(), ignored);
    result_.pinProblem = request_.knownPcs->pin(result_.host, key);
  }

  // The command is written whole and the stream finished at once, so the PC sees the command's end
  // without waiting for more.
  void sendOnChannel() {
    auto& streams = session_->streams();
    stream_ = streams.open(link_.screenshot() ? protocol::StreamPurpose::Screenshot : protocol::StreamPurpose::Command);
    if (!stream_) return fail("the channel took no stream");
    sent_ = true;
    streams.write(*stream_, command_);
    streams.finish(*stream_);
  }

  // Events on streams the PC opened are reset, and other foreign data is read and discarded. Our
  // stream's bytes accumulate in answer_ and are checked on every event. For example, a header
  // saying 1000 fails as soon as answer_ exceeds the header plus 1000 bytes, and at Finished it
  // must be exactly that long.
  void streamEvents(const std::vector<Event>& events) {
    auto& streams = session_->streams();
    const bool screenshot = link_.screenshot();
    for (const Event& event : events) {
      if (done_) return;
      if (!stream_ || event.id != *stream_) {
        // What the PC tells on streams of its own is not for us.
        if (event.kind == Event::Kind::Opened) {
          streams.reset(event.id);
        } else {
          streams.read(event.id);
        }
        continue;
      }
      if (event.kind == Event::Kind::Reset) {
        // A service resets the stream of a command it does not know.
        const bool newer = request_.code == protocol::CommandCode::Restart ||
                           request_.code == protocol::CommandCode::LogOff;
        return fail(screenshot ? "the service sent no picture"
                               : newer ? "the PC's kursdienst does not know this command"
                                       : "the service gave the command up");
      }
      answer_ += streams.read(event.id);
      const auto size = protocol::decodePictureHeader(answer_);
      const bool tooMuch =
          screenshot ? size && (*size > protocol::kMaxChannelPictureBytes ||
                                answer_.size() > protocol::kPictureHeaderBytes + *size)
                     : answer_.size() > protocol::kCarriedOut.size();
      if (tooMuch) {
        return fail(screenshot ? "the service answered something that is no picture size"
                               : "the service answered something that makes no sense");
      }
      if (event.kind != Event::Kind::Finished) continue;
      if (!screenshot) {
        if (answer_ != protocol::kCarriedOut) return fail("the service answered something that makes no sense");
      } else {
        if (!size || answer_.size() != protocol::kPictureHeaderBytes + *size) {
          return fail("the screenshot was not completed");
        }
        result_.picture = answer_.substr(protocol::kPictureHeaderBytes);
      }
      result_.ok = true;
      return finish();
    }
  }

  // Output is pulled from the session one write at a time, so a PC that
  // reads slowly leaves the rest in the streams.
  void pump() {
    // writing_ keeps one async_write outstanding at a time; its completion calls pump again for
    // the next chunk.
    if (writing_ || done_ || !session_) return;
    send(session_->takeOutput());
  }

  void send(std::string bytes) {
    if (bytes.empty()) return;
    writing_ = true;
    auto self = shared_from_this();
    // The buffer is owned by a shared_ptr captured in the handler, so it lives until the write
    // completes.
    auto owned = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(socket_, asio::buffer(*owned), [this, self, owned](const asio::error_code& e, std::size_t) {
      writing_ = false;
      if (done_) return;
      if (e) return fail(describe(e));
      pump();
    });
  }

  // ---- the older forms ----

  // Sends what the link says, then settles the result once it has one.
  void apply(const ClientLink::Step& step) {
    // With step.close, settling waits for the write to complete, so the result is not decided
    // before the bytes are out.
    if (!step.send.empty()) {
      auto self = shared_from_this();
      auto bytes = std::make_shared<std::string>(step.send);
      const bool close = step.close;
      asio::async_write(socket_, asio::buffer(*bytes), [this, self, bytes, close](const asio::error_code& e, std::size_t) {
        if (done_) return;
        if (e) return fail(describe(e));
        if (close) settle();
      });
      return;
    }
    if (step.close) settle();
  }

  void readMore() {
    auto self = shared_from_this();
    // buffer_ is reused; the next read starts only after the previous data has been handled.
    socket_.async_read_some(asio::buffer(buffer_), [this, self](const asio::error_code& e, std::size_t n) {
      if (done_) return;
      if (session_) {
        if (e) {
          // An error while our opening is unanswered counts as the PC refusing, unless a key is
          // pinned.
          session_->peerClosed();
          if (hello_ && pinnedKey_) return fail(notSecured("closed the connection without proving it"));
          return fail(hello_ ? "not a trusted console: the PC refuses its commands" : describe(e));
        }
        channelData(std::string_view(buffer_.data(), n));
        if (!done_) readMore();
        return;
      }
      if (e) {
        link_.onClosed();
        // A link still Pending when the connection closes is a failure; any other outcome is
        // settled normally.
        if (link_.outcome() == ClientLink::Outcome::Pending) return fail(describe(e));
        return settle();
      }
      if (pinnedKey_ && link_.greeting()) {
        // Without the console's key: a PC whose key is pinned never gets the
        // plain command, whoever answers for it as an open PC.
        greetingAnswer_.append(buffer_.data(), std::min<std::size_t>(n, 2));
        if (greetingAnswer_.substr(0, 2) == protocol::kOpenReply) return fail(notSecured("answered as an open PC"));
      }
      apply(link_.onData(std::string_view(buffer_.data(), n)));
      if (!done_) readMore();
    });
  }

  void settle() {
    switch (link_.outcome()) {
      // Pending means more data is needed, so the task waits for the next read.
      case ClientLink::Outcome::Pending:
        return;
      case ClientLink::Outcome::Delivered:
        if (link_.screenshot()) {
          if (link_.exchange().state() != protocol::ScreenshotExchange::State::Received) {
            return fail("the screenshot was not completed");
          }
          result_.picture = link_.exchange().takePicture();
        }
        result_.ok = true;
        return finish();
      case ClientLink::Outcome::Refused:
        result_.refused = true;
        return fail("not a trusted console: the PC refuses its commands");
      case ClientLink::Outcome::KeyRequired:
        result_.refused = true;
        return fail("not a trusted console: the PC takes only proven commands (give a key with --key FILE)");
      case ClientLink::Outcome::Failed:
        return fail(link_.screenshot() ? "the service answered something that is no picture size"
                                       : "the service answered something that makes no sense");
    }
  }

  void fail(std::string message) {
    // The first failure wins; later calls return because done_ is set.
    if (done_) return;
    result_.ok = false;
    result_.error = std::move(message);
    finish();
  }

  // Cancelling makes the pending handlers run with errors. They see done_ and return, and when the
  // last one releases self the task is destroyed.
  void finish() {
    done_ = true;
    asio::error_code ignored;
    timer_.cancel();
    greetingTimer_.cancel();
    resolver_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const CommandRequest& request_;
  HostResult& result_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer greetingTimer_;
  // 64 KiB per read. Larger answers arrive over several reads.
  std::array<char, 64 * 1024> buffer_{};
  std::string command_;  // the plain bytes
  ClientLink link_;
  std::optional<crypto::PublicKeyBytes> pinnedKey_;
  std::optional<crypto::SecureSession> session_;
  bool hello_ = false;    // our opening is out, the PC has not answered yet
  bool writing_ = false;
  // The command stream is opened at most once per task.
  bool sent_ = false;
  std::optional<protocol::StreamId> stream_;
  // Bytes read from our stream, including any picture header.
  std::string answer_;
  std::string greetingAnswer_;  // the older greeting's answer, as far as it came
  bool done_ = false;
};

}  // namespace

// results is sized once and never resized, so the references the tasks keep stay valid. All tasks
// share one request and run until io.run returns, when each has finished. Results follow the order
// of hosts, and empty input gives an empty vector.
std::vector<HostResult> sendToHosts(const std::vector<std::string>& hosts, const CommandRequest& request) {
  std::vector<HostResult> results(hosts.size());
  asio::io_context io;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    results[i].host = hosts[i];
    std::make_shared<HostTask>(io, request, results[i])->start();
  }
  io.run();
  return results;
}

}  // namespace saalwacht::cli
