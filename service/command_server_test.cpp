// The command server over loopback: framing, and who is served.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "crypto/secure_session.h"
#include "crypto/signing.h"
#include "protocol/channel_commands.h"
#include "protocol/signed_link.h"
#include "service/command_server.h"
#include "temp_dir.h"

namespace saalwacht::service {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::Command;
using protocol::CommandCode;

const std::string kJpeg = std::string("\xff\xd8\xff\xe0") + "picture data" + "\xff\xd9";

class ServerTest : public ::testing::Test {
 protected:
  ~ServerTest() override { stop(); }

  // Everything the server started ends on its own thread before the loop
  // goes, so no socket or timer outlives it; what a derived test hands the
  // server must live until then.
  void stop() {
    if (!server_ || !thread_.joinable()) return;
    asio::post(io_, [this] { server_->stop(); });
    work_.reset();
    thread_.join();
  }

  // Starts the server on 127.0.0.1 with these rules (done by the first
  // connect() when a test sets none).
  void start(ServerAccess access = {}, ServerLimits limits = {}) {
    server_ = std::make_unique<CommandServer>(
        io_, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0},
        [this](const Command& command, const std::shared_ptr<ExchangeState>& exchange, CommandServer::Reply reply) {
          handle(command, exchange, std::move(reply));
        },
        [] {}, access, limits, [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          journal_.push_back(line);
        });
    thread_ = std::thread([this] { io_.run(); });
  }

  void handle(const Command& command, const std::shared_ptr<ExchangeState>& exchange, CommandServer::Reply reply) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(command);
      changed_.notify_all();
    }
    if (command.code == CommandCode::ScreenshotRequest) {
      // Made in the background, as the capture helper does.
      exchange->capturing = true;
      asio::post(io_, [this, exchange, reply] {
        exchange->capturing = false;
        exchange->picture = picture();
        reply(std::make_shared<const std::string>(std::to_string(exchange->picture->size())));
      });
    }
    if (command.code == CommandCode::SendPicture && exchange->picture) reply(std::exchange(exchange->picture, {}));
  }

  // A picture that counts how many of its kind are alive at once.
  std::shared_ptr<const std::string> picture() {
    const int now = ++livePictures_;
    int peak = peakPictures_.load();
    while (now > peak && !peakPictures_.compare_exchange_weak(peak, now)) {
    }
    return std::shared_ptr<const std::string>(new std::string(pictureText_), [this](const std::string* p) {
      --livePictures_;
      delete p;
    });
  }

  std::vector<Command> waitForCommands(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
    return received_;
  }

  std::vector<Command> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  tcp::socket connect(const char* from = nullptr) {
    if (!server_) start();
    tcp::socket socket(clientIo_);
    socket.open(tcp::v4());
    if (from) socket.bind({asio::ip::make_address(from), 0});
    socket.connect(server_->localEndpoint());
    return socket;
  }

  static void write(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

  static std::string readSome(tcp::socket& socket) {
    std::array<char, 256> buffer{};
    asio::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    return {buffer.data(), n};
  }

  static std::string readExactly(tcp::socket& socket, std::size_t n) {
    std::string bytes(n, '\0');
    asio::read(socket, asio::buffer(bytes));
    return bytes;
  }

  // Whether the server has closed the connection (reads until the end, with a bound).
  static bool closedByServer(tcp::socket& socket, std::chrono::milliseconds limit = 5s) {
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buffer{};
    while (std::chrono::steady_clock::now() < deadline) {
      asio::error_code error;
      socket.read_some(asio::buffer(buffer), error);
      if (error == asio::error::eof || error == asio::error::connection_reset) return true;
      if (error && error != asio::error::would_block) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  CommandServer::Counters counters() {
    std::promise<CommandServer::Counters> result;
    asio::post(io_, [&] { result.set_value(server_->counters()); });
    return result.get_future().get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<CommandServer> server_;
  std::thread thread_;
  asio::io_context clientIo_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Command> received_;
  std::vector<std::string> journal_;
  std::string pictureText_ = kJpeg;
  std::atomic<int> livePictures_{0};
  std::atomic<int> peakPictures_{0};
  // Lives until the server's loop has ended: its resolver and timer belong to that loop.
  std::optional<SourceFilter> sources_;
};

TEST_F(ServerTest, AResetConnectionDoesNotStopTheServer) {
  {
    auto socket = connect();
    socket.set_option(asio::socket_base::linger(true, 0));  // close with a reset
    write(socket, "1");
    socket.close();
  }
  auto socket = connect();
  write(socket, "10");
  socket.close();
  const auto commands = waitForCommands(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].code, CommandCode::Blank);
}

TEST_F(ServerTest, RepliesGoToTheConnectionThatAsked) {
  auto idle = connect();  // an older connection that asks nothing
  auto asking = connect();
  write(asking, "40");
  EXPECT_EQ(readSome(asking), std::to_string(kJpeg.size()));
  write(asking, "41");
  EXPECT_EQ(readExactly(asking, kJpeg.size()), kJpeg);
  write(asking, "42");
  EXPECT_EQ(idle.available(), 0u);
  EXPECT_EQ(waitForCommands(3).size(), 3u);
}

TEST_F(ServerTest, AMessageInPiecesIsOneMessageAndIsBounded) {
  {
    auto socket = connect();
    write(socket, "30Hallo ");
    std::this_thread::sleep_for(50ms);
    write(socket, "10 Welt");  // must not be read as "blank"
  }
  {
    auto socket = connect();
    write(socket, "30" + std::string(protocol::kMaxMessageTextBytes + 5000, 'x'));
  }
  const auto commands = waitForCommands(2);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (Command{CommandCode::Message, "Hallo 10 Welt"}));
  EXPECT_EQ(commands[1].code, CommandCode::Message);
  EXPECT_EQ(commands[1].payload.size(), protocol::kMaxMessageTextBytes);
}

TEST_F(ServerTest, ASingleCharacterWaitsForTheRest) {
  {
    auto socket = connect();
    write(socket, "0");  // a lone "0" is a reset
  }
  {
    auto socket = connect();
    write(socket, "1");
    std::this_thread::sleep_for(50ms);
    write(socket, "0");
  }
  {
    auto socket = connect();
    write(socket, "99");  // ignored
  }
  const auto commands = waitForCommands(2);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(received().size(), 2u);
  EXPECT_EQ(commands[0].code, CommandCode::Reset);
  EXPECT_EQ(commands[1].code, CommandCode::Blank);
}

TEST_F(ServerTest, AnOpenServiceAnswersTheGreetingAndTakesThePlainCommand) {
  auto socket = connect();
  write(socket, protocol::kGreeting);
  EXPECT_EQ(readSome(socket), protocol::kOpenReply);
  write(socket, "10");
  EXPECT_EQ(waitForCommands(1).at(0).code, CommandCode::Blank);
}

// ---- proofs ----

class ProvenServerTest : public ServerTest {
 protected:
  // `own`: the PC's key, for channels.
  explicit ProvenServerTest(const crypto::PrivateKey* own = nullptr) {
    EXPECT_FALSE(crypto::savePublicKey(keyFolder.path() / "lehrer.pub", teacher.publicKey()));
    keys.emplace(keyFolder.path(), [](const std::string&) {});
    start({nullptr, &*keys, own});
  }
  ~ProvenServerTest() override { stop(); }

  std::string challengeOn(tcp::socket& socket) {
    write(socket, protocol::kGreeting);
    const std::string reply = readExactly(socket, protocol::kChallengeReplyBytes);
    EXPECT_EQ(reply.substr(0, 2), "51");
    return *protocol::fromHex(reply.substr(2));
  }

  static std::string proof(const crypto::PrivateKey& key, const std::string& challenge, const std::string& command) {
    const auto& raw = key.publicKey().bytes;
    return protocol::encodeSignedCommand({std::string(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                          key.sign(protocol::signedData(challenge, command)), command});
  }

  saalwacht::testing::TempDir keyFolder;
  crypto::PrivateKey teacher = crypto::PrivateKey::generate("lehrer");
  std::optional<TrustedKeys> keys;
};

TEST_F(ProvenServerTest, APlainCommandIsClosedWithoutEffect) {
  // The student's one line to his own PC.
  for (const char* attack : {"00", "20", "30Hallo", "40", "0"}) {
    auto socket = connect();
    write(socket, attack);
    socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(closedByServer(socket)) << attack;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received().empty());
  EXPECT_GE(counters().refusedCommands, 4u);
}

TEST_F(ProvenServerTest, AProvenCommandIsCarriedOut) {
  auto socket = connect();
  const std::string challenge = challengeOn(socket);
  write(socket, proof(teacher, challenge, "30Guten Morgen"));
  EXPECT_EQ(readSome(socket), protocol::kAcceptedReply);
  const auto commands = waitForCommands(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (Command{CommandCode::Message, "Guten Morgen"}));
}

TEST_F(ProvenServerTest, WrongKeyForgedSignatureAndReplayAreRefused) {
  const auto student = crypto::PrivateKey::generate("schueler");
  std::string recorded;
  {
    auto socket = connect();
    recorded = proof(teacher, challengeOn(socket), "20");
    write(socket, recorded);
    EXPECT_EQ(readSome(socket), protocol::kAcceptedReply);
  }
  ASSERT_EQ(waitForCommands(1).size(), 1u);

  struct Attack {
    const char* name;
    std::function<std::string(const std::string& challenge)> message;
  };
  const Attack attacks[] = {
      {"a key of his own", [&](const std::string& c) { return proof(student, c, "20"); }},
      {"the teacher's key, his signature",
       [&](const std::string& c) {
         std::string m = proof(student, c, "20");
         const auto& raw = teacher.publicKey().bytes;
         m.replace(2, 64, protocol::toHex(std::string(reinterpret_cast<const char*>(raw.data()), raw.size())));
         return m;
       }},
      {"a recorded exchange replayed", [&](const std::string&) { return recorded; }},
      {"a proof for another command", [&](const std::string& c) {
         std::string m = proof(teacher, c, "00");  // a reset signed, a shut-down sent
         m.replace(m.size() - 2, 2, "20");
         return m;
       }},
  };
  for (const auto& attack : attacks) {
    auto socket = connect();
    write(socket, attack.message(challengeOn(socket)));
    EXPECT_EQ(readSome(socket), protocol::kRefusedReply) << attack.name;
    EXPECT_TRUE(closedByServer(socket)) << attack.name;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(counters().refusedCommands, 4u);
}

TEST_F(ProvenServerTest, AProvenScreenshotExchange) {
  auto socket = connect();
  write(socket, proof(teacher, challengeOn(socket), "40"));
  EXPECT_EQ(readExactly(socket, 2), protocol::kAcceptedReply);
  EXPECT_EQ(readSome(socket), std::to_string(kJpeg.size()));
  write(socket, "41");
  EXPECT_EQ(readExactly(socket, kJpeg.size()), kJpeg);
  write(socket, "42");
  const auto commands = waitForCommands(3);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2].code, CommandCode::EndScreenshot);
}

TEST_F(ProvenServerTest, AFolderThatLostItsLastKeyRefusesAndANewKeyCountsWithoutARestart) {
  std::filesystem::remove(keyFolder.path() / "lehrer.pub");
  std::this_thread::sleep_for(2100ms);  // the folder is looked at again after a short while
  {
    auto socket = connect();
    write(socket, "10");
    socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(closedByServer(socket));
  }
  {
    auto socket = connect();
    write(socket, proof(teacher, challengeOn(socket), "10"));
    EXPECT_EQ(readSome(socket), protocol::kRefusedReply);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(counters().refusedCommands, 2u);

  const auto admin = crypto::PrivateKey::generate("zweiter-lehrer");
  ASSERT_FALSE(crypto::savePublicKey(keyFolder.path() / "zweiter.pub", admin.publicKey()));
  std::this_thread::sleep_for(2100ms);
  auto socket = connect();
  write(socket, proof(admin, challengeOn(socket), "10"));
  EXPECT_EQ(readSome(socket), protocol::kAcceptedReply);
  EXPECT_EQ(waitForCommands(1).size(), 1u);
}

TEST_F(ServerTest, AnEmptyKeyFolderRefusesEveryCommand) {
  saalwacht::testing::TempDir empty;
  TrustedKeys keys(empty.path(), [](const std::string&) {});
  start({nullptr, &keys});
  for (const char* attack : {"10", "00", "30Hallo"}) {
    auto socket = connect();
    write(socket, attack);
    socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(closedByServer(socket)) << attack;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received().empty());
  stop();
}

TEST_F(ServerTest, APeerWithoutAKeyMustProveItselfWithinTheProofTime) {
  saalwacht::testing::TempDir folder;
  const auto teacher = crypto::PrivateKey::generate("lehrer");
  ASSERT_FALSE(crypto::savePublicKey(folder.path() / "lehrer.pub", teacher.publicKey()));
  TrustedKeys keys(folder.path(), [](const std::string&) {});
  start({nullptr, &keys}, {.proofTime = 300ms, .messageTime = 30s});
  const std::string longText = "30" + std::string(60000, 'x');
  // The teacher's public key is no secret: the header names it.
  const auto& key = teacher.publicKey().bytes;
  const std::string header = protocol::encodeSignedCommand(
      {std::string(reinterpret_cast<const char*>(key.data()), key.size()), std::string(64, 's'), longText});
  const struct {
    const char* name;
    std::string sent;  // then nothing more
  } cases[] = {
      {"nothing at all", ""},
      {"the greeting only", std::string(protocol::kGreeting)},
      {"a proof header that announces a long message text",
       std::string(protocol::kGreeting) + header.substr(0, protocol::kSignedHeaderBytes + 10)},
  };
  for (const auto& c : cases) {
    auto socket = connect();
    if (!c.sent.empty()) write(socket, c.sent);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByServer(socket, 5s)) << c.name;
    // Well below the message text's 30 s; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s) << c.name;
  }
  stop();
}

// ---- sources and limits ----

TEST_F(ServerTest, OnlyAllowedSourcesAreServedAndRefusalsAreCounted) {
  sources_.emplace(io_, std::vector<SourceRule>{*parseSourceRule("127.0.0.2"), *parseSourceRule("127.0.1.0/24")},
                   [](const std::string&) {});
  start({&*sources_, nullptr});
  for (const char* listed : {"127.0.0.2", "127.0.1.77"}) {
    auto socket = connect(listed);
    write(socket, "10");
  }
  EXPECT_EQ(waitForCommands(2).size(), 2u);
  for (int i = 0; i < 5; ++i) {
    auto socket = connect("127.0.0.3");
    EXPECT_TRUE(closedByServer(socket));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(counters().refusedSources, 5u);
  std::lock_guard lock(mutex_);
  // One line for the first, the others counted, not one line each.
  EXPECT_EQ(std::count_if(journal_.begin(), journal_.end(),
                          [](const std::string& l) { return l.find("not an allowed source") != std::string::npos; }),
            1);
}

TEST_F(ServerTest, AConnectionThatSaysNothingIsClosedAfterItsTime) {
  start({}, {.commandTime = 300ms, .messageTime = 2s});
  auto idle = connect();
  EXPECT_TRUE(closedByServer(idle, 3s));
  // A message text may take longer than a plain command.
  auto slow = connect();
  write(slow, "30Hallo");
  std::this_thread::sleep_for(600ms);
  write(slow, " Welt");
  slow.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(waitForCommands(1).at(0).payload, "Hallo Welt");
  EXPECT_GE(counters().timedOut, 1u);
}

TEST_F(ServerTest, AFloodOfIdleConnectionsFromOneSourceCannotKeepAConsoleOut) {
  start({}, {.maxConnections = 8});
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(connect("127.0.0.9"));
  auto console = connect("127.0.0.2");
  // The console's connection holds its place although the flood goes on.
  for (int i = 0; i < 20; ++i) flood.push_back(connect("127.0.0.9"));
  write(console, "10");
  const auto commands = waitForCommands(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].code, CommandCode::Blank);
  // The flood's own oldest connections made the room (accepted in the background).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (counters().dropped < 53 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counters().dropped, 53u);
}

// A student's program that holds connections from many addresses: from
// each, one that says nothing and one that greets and then trickles bytes of
// a proof, each opened again the moment the service closes it.
class Flood {
 public:
  Flood(tcp::endpoint target, int sources) : target_(std::move(target)) {
    for (int i = 0; i < sources; ++i) {
      const auto from =
          asio::ip::make_address("127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200));
      hold(from, false);
      hold(from, true);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Flood() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::size_t opened() const { return opened_; }

 private:
  void hold(const asio::ip::address& from, bool slow) {
    auto socket = std::make_shared<tcp::socket>(io_);
    auto timer = std::make_shared<asio::steady_timer>(io_);
    asio::error_code error;
    socket->open(tcp::v4(), error);
    socket->bind({from, 0}, error);
    socket->async_connect(target_, [this, socket, timer, from, slow](const asio::error_code& error) {
      if (error) {
        timer->expires_after(10ms);
        timer->async_wait([this, from, slow](const asio::error_code&) { hold(from, slow); });
        return;
      }
      ++opened_;
      if (slow) trickle(socket, timer, std::string(protocol::kGreeting) + std::string(200, '5'));
      auto buffer = std::make_shared<std::array<char, 256>>();
      // Closed: back after 10 ms, so each of the 400 holders comes back at
      // most 100 times a second (a flood far beyond what one student's
      // network card sends, yet one that leaves the test's own CPU to the
      // server).
      readUntilClosed(socket, buffer, [this, timer, from, slow] {
        timer->cancel();
        auto pause = std::make_shared<asio::steady_timer>(io_, 10ms);
        pause->async_wait([this, pause, from, slow](const asio::error_code&) { hold(from, slow); });
      });
    });
  }

  void trickle(const std::shared_ptr<tcp::socket>& socket, const std::shared_ptr<asio::steady_timer>& timer,
               std::string rest) {
    if (rest.empty()) return;
    const std::size_t n = rest.size() > 200 ? 3 : 1;  // the greeting at once, then a byte at a time
    asio::error_code error;
    socket->write_some(asio::buffer(rest.data(), n), error);
    if (error) return;
    timer->expires_after(100ms);
    timer->async_wait([this, socket, timer, rest = rest.substr(n)](const asio::error_code& e) {
      if (!e) trickle(socket, timer, rest);
    });
  }

  template <typename Closed>
  void readUntilClosed(const std::shared_ptr<tcp::socket>& socket, const std::shared_ptr<std::array<char, 256>>& buffer,
                       Closed closed) {
    socket->async_read_some(asio::buffer(*buffer), [this, socket, buffer, closed](const asio::error_code& error,
                                                                                  std::size_t) {
      if (error) return closed();
      readUntilClosed(socket, buffer, closed);
    });
  }

  asio::io_context io_;
  tcp::endpoint target_;
  std::thread thread_;
  std::atomic<std::size_t> opened_{0};
};

TEST_F(ProvenServerTest, TheConsoleGetsThroughAFloodFromTwoHundredAddresses) {
#ifdef SAALWACHT_FLOOD_UNDER_WINE
  GTEST_SKIP() << "Wine's sockets cannot carry this flood in time (a proof takes about 600 ms); it runs on Linux";
#endif
  Flood flood(server_->localEndpoint(), 200);
  std::this_thread::sleep_for(2s);  // the flood holds every place and more
  std::vector<std::chrono::milliseconds> latencies;
  for (std::size_t i = 1; i <= 10; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    try {
      auto socket = connect("127.0.0.1");
      const std::string challenge = challengeOn(socket);
      std::this_thread::sleep_for(5ms);  // the console's answer takes its time
      write(socket, proof(teacher, challenge, "10"));
      EXPECT_EQ(readExactly(socket, 2), protocol::kAcceptedReply) << "command " << i;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "command " << i << ": " << e.what() << " after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                           .count()
                    << " ms";
    }
    if (waitForCommands(i, 2s).size() < i) continue;
    latencies.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun));
    std::this_thread::sleep_for(100ms);
  }
  const auto flooded = flood.opened();
  EXPECT_EQ(received().size(), 10u);
  // The figure that counts is printed below (about 10 ms here); the bound
  // only catches a command that got through after the flood gave way, and
  // is wide enough for Wine on a loaded machine.
  for (const auto latency : latencies) EXPECT_LT(latency, 5s);
  EXPECT_GT(flooded, 400u);
  std::sort(latencies.begin(), latencies.end());
  std::cout << "flood from 200 addresses, " << flooded << " connections: " << received().size()
            << " of 10 proven commands carried out, latency median "
            << (latencies.empty() ? -1 : latencies[latencies.size() / 2].count()) << " ms, worst "
            << (latencies.empty() ? -1 : latencies.back().count()) << " ms" << std::endl;
}

TEST_F(ServerTest, AFloodOfConnectionsAddsAFewJournalLines) {
  saalwacht::testing::TempDir folder;
  const auto teacher = crypto::PrivateKey::generate("lehrer");
  ASSERT_FALSE(crypto::savePublicKey(folder.path() / "lehrer.pub", teacher.publicKey()));
  TrustedKeys keys(folder.path(), [](const std::string&) {});
  std::atomic<int> disconnectLines{0};
  server_ = std::make_unique<CommandServer>(
      io_, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0},
      [](const Command&, const std::shared_ptr<ExchangeState>&, CommandServer::Reply) {},
      [&] { ++disconnectLines; }, ServerAccess{nullptr, &keys}, ServerLimits{.refusalReport = 200ms},
      [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        journal_.push_back(line);
      });
  thread_ = std::thread([this] { io_.run(); });
  constexpr std::size_t kConnections = 10000;
  const auto begun = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto socket = connect(("127.0.20." + std::to_string(1 + i % 10)).c_str());
    asio::error_code ignored;
    asio::write(socket, asio::buffer(std::string_view("10")), ignored);
  }
  // Every connection is accounted for: the first line, then the counts.
  auto closedCount = [&] {
    std::lock_guard lock(mutex_);
    std::size_t n = static_cast<std::size_t>(disconnectLines.load());
    for (const auto& line : journal_) {
      if (line.find(" more connections closed in ") != std::string::npos) n += std::stoul(line);
    }
    return n;
  };
  // Wait while the server still works through the backlog; under Wine on a
  // loaded machine that can take longer than the connecting did. Give up only
  // once nothing has moved for a while.
  auto accounted = [&] { return closedCount() + counters().turnedAway; };
  auto seen = accounted();
  auto lastMove = std::chrono::steady_clock::now();
  while (seen < kConnections && std::chrono::steady_clock::now() - lastMove < 5s) {
    std::this_thread::sleep_for(50ms);
    if (const auto now = accounted(); now != seen) {
      seen = now;
      lastMove = std::chrono::steady_clock::now();
    }
  }
  stop();
  EXPECT_EQ(closedCount() + server_->counters().turnedAway, kConnections);
  EXPECT_LE(disconnectLines.load(), 3);
  // The journal grows with time, not with connections: each of the server's
  // five kinds of report says at most one line per 200 ms. This takes 7 s
  // here and three times as long under Wine on a loaded machine.
  const auto intervals = (std::chrono::steady_clock::now() - begun) / 200ms + 2;
  std::lock_guard lock(mutex_);
  EXPECT_LE(journal_.size(), static_cast<std::size_t>(5 * intervals));
  std::cout << kConnections << " connections, " << journal_.size() + disconnectLines.load() << " journal lines"
            << std::endl;
}

TEST_F(ServerTest, APeerThatKeepsAskingNeverHasASecondPictureQueued) {
  pictureText_ = std::string(4 * 1024 * 1024, 'p');  // more than the kernel's buffers take
  auto greedy = connect();
  for (int i = 0; i < 30; ++i) {
    write(greedy, "40");
    std::this_thread::sleep_for(2ms);
    write(greedy, "41");
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(300ms);
  // One picture announced and one on its way at most; the rest waits unread.
  EXPECT_LE(peakPictures_.load(), 2);
}

// ---- channels ----

// The console's end of a channel over a blocking socket, as the tests drive it.
struct ChannelConsole {
  ChannelConsole(tcp::socket s, const crypto::PrivateKey& key, std::optional<crypto::PublicKeyBytes> pinned)
      : socket(std::move(s)), session(crypto::SecureSession::console(key, pinned)) {
    socket.non_blocking(true);
    asio::write(socket, asio::buffer(session.start()));
  }

  // Reads and writes until `done` holds, the channel fails or the server
  // closes; false when it did not hold in time.
  template <typename Done>
  bool until(Done done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 65536> buffer{};
    while (std::chrono::steady_clock::now() < deadline) {
      asio::error_code error;
      for (std::string out = session.takeOutput(); !out.empty(); out = session.takeOutput()) {
        socket.non_blocking(false);
        asio::write(socket, asio::buffer(out), error);
        socket.non_blocking(true);
      }
      if (done()) return true;
      const std::size_t n = socket.read_some(asio::buffer(buffer), error);
      if (error == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (error) {
        closed = true;
        session.peerClosed();
        return done();
      }
      std::vector<crypto::SecureSession::Event> events;
      if (!session.receive(std::string_view(buffer.data(), n), events)) return done();
      for (const auto& event : events) {
        if (event.kind == crypto::SecureSession::Event::Kind::Opened) opened[event.id] = event.purpose;
        answers[event.id] += session.streams().read(event.id);
        if (event.kind == crypto::SecureSession::Event::Kind::Finished) finished.insert(event.id);
      }
    }
    return false;
  }

  protocol::StreamId request(protocol::StreamPurpose purpose, std::string_view command) {
    const auto id = session.streams().open(purpose);
    EXPECT_TRUE(id);
    session.streams().write(*id, command);
    session.streams().finish(*id);
    return *id;
  }

  tcp::socket socket;
  crypto::SecureSession session;
  std::map<protocol::StreamId, std::string> answers;
  std::set<protocol::StreamId> finished;
  std::map<protocol::StreamId, protocol::StreamPurpose> opened;  // the streams the PC opened
  bool closed = false;
};

class ChannelServerTest : public ProvenServerTest {
 protected:
  ChannelServerTest() : ProvenServerTest(&pcKeys[0]) {}
  ChannelConsole channel(const crypto::PrivateKey& key, std::optional<crypto::PublicKeyBytes> pinned) {
    return ChannelConsole(connect(), key, pinned);
  }

  // What the server tells of the PC's interfaces from now on.
  void reportInterfaces(std::vector<protocol::ReportedInterface> interfaces) {
    std::promise<void> set;
    asio::post(io_, [&] {
      server_->reportInterfaces([interfaces] { return interfaces; });
      set.set_value();
    });
    set.get_future().wait();
  }

  void tellBlankState(std::optional<unsigned> beaten) {
    std::promise<void> told;
    asio::post(io_, [&] {
      server_->tellBlankState(beaten);
      told.set_value();
    });
    told.get_future().wait();
  }

  // Made before the server that proves with it.
  inline static const std::vector<crypto::PrivateKey> pcKeys{crypto::PrivateKey::generate("pc07")};
  const crypto::PrivateKey& pcKey = pcKeys[0];
};

TEST_F(ChannelServerTest, CommandsAndAScreenshotTravelAsStreamsOfOneChannel) {
  auto console = channel(teacher, pcKey.publicKey().bytes);
  ASSERT_TRUE(console.until([&] { return console.session.open(); }));
  const auto blank = console.request(protocol::StreamPurpose::Command, "10");
  const auto message = console.request(protocol::StreamPurpose::Command, "30Guten Morgen");
  const auto shot = console.request(protocol::StreamPurpose::Screenshot, "40");
  ASSERT_TRUE(console.until([&] { return console.finished.size() == 3; }));
  EXPECT_EQ(console.answers[blank], protocol::kCarriedOut);
  EXPECT_EQ(console.answers[message], protocol::kCarriedOut);
  EXPECT_EQ(console.answers[shot], protocol::encodePictureHeader(kJpeg.size()) + kJpeg);
  const auto commands = waitForCommands(5);
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0].code, CommandCode::Blank);
  EXPECT_EQ(commands[1], (Command{CommandCode::Message, "Guten Morgen"}));
  EXPECT_EQ(commands[2].code, CommandCode::ScreenshotRequest);
  EXPECT_EQ(commands[3].code, CommandCode::SendPicture);
  EXPECT_EQ(commands[4].code, CommandCode::EndScreenshot);
  // The channel stays open for the next command, also after the proof's time.
  std::this_thread::sleep_for(1500ms);
  const auto reset = console.request(protocol::StreamPurpose::Command, "00");
  ASSERT_TRUE(console.until([&] { return console.finished.count(reset) > 0; }));
  EXPECT_EQ(waitForCommands(6).back().code, CommandCode::Reset);
}

TEST_F(ChannelServerTest, WhatIsNotACommandOfItsStreamIsRefusedAndTheChannelGoesOn) {
  auto console = channel(teacher, pcKey.publicKey().bytes);
  struct Case {
    protocol::StreamPurpose purpose;
    const char* bytes;
  } cases[] = {
      {protocol::StreamPurpose::Command, "40"},     // a picture asked on a command stream
      {protocol::StreamPurpose::Command, "41"},
      {protocol::StreamPurpose::Screenshot, "10"},  // a command on a picture stream
      {protocol::StreamPurpose::Command, "xx"},
      {protocol::StreamPurpose::VncViewer, "10"},   // not served here
  };
  for (const auto& c : cases) {
    const auto id = console.request(c.purpose, c.bytes);
    ASSERT_TRUE(console.until([&] { return !console.session.streams().exists(id); })) << c.bytes;
    EXPECT_TRUE(console.answers[id].empty()) << c.bytes;
  }
  EXPECT_TRUE(received().empty());
  const auto blank = console.request(protocol::StreamPurpose::Command, "10");
  ASSERT_TRUE(console.until([&] { return console.finished.count(blank) > 0; }));
  EXPECT_EQ(waitForCommands(1).size(), 1u);
}

// As soon as a channel is proven the PC tells its interfaces on a stream of
// its own, once per channel; the console takes from it the address of the
// interface it reached the PC on. A console that refuses the stream, as one
// that does not know it does, goes on commanding.
TEST_F(ChannelServerTest, ThePcTellsItsInterfacesOncePerChannelAsSoonAsItIsProven) {
  const std::vector<protocol::ReportedInterface> interfaces{
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {std::string("\x0a\x09\x09\x09", 4)}},
      {{0x02, 0x00, 0x5e, 0x00, 0x00, 0x07}, {std::string("\x7f\x00\x00\x01", 4)}}};
  reportInterfaces(interfaces);
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    auto console = channel(teacher, pcKey.publicKey().bytes);
    const auto blank = console.request(protocol::StreamPurpose::Command, "10");
    ASSERT_TRUE(console.until([&] { return console.finished.count(blank) > 0 && console.finished.size() == 2; }));
    ASSERT_EQ(console.opened.size(), 1u);
    const auto [report, purpose] = *console.opened.begin();
    EXPECT_EQ(purpose, protocol::StreamPurpose::Interfaces);
    const auto told = protocol::parseInterfacesReport(console.answers[report]);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, interfaces);
    const auto reached = console.socket.remote_endpoint().address().to_v4().to_bytes();
    EXPECT_EQ(protocol::hardwareAddressFor(*told, std::string(reached.begin(), reached.end())),
              interfaces[1].hardware);
    if (refuse) {
      console.session.streams().reset(report);
    } else {
      console.session.streams().finish(report);
    }
    const auto reset = console.request(protocol::StreamPurpose::Command, "00");
    ASSERT_TRUE(console.until([&] { return console.finished.count(reset) > 0; }));
    EXPECT_EQ(console.answers[reset], protocol::kCarriedOut);
    EXPECT_EQ(console.opened.size(), 1u);
  }
  EXPECT_EQ(waitForCommands(4).size(), 4u);
}

TEST_F(ChannelServerTest, ABlankThatDoesNotHoldIsToldToEveryConsoleOnAChannelAndToThoseThatComeLater) {
  auto first = channel(teacher, pcKey.publicKey().bytes);
  const auto blank = first.request(protocol::StreamPurpose::Command, "10");
  ASSERT_TRUE(first.until([&] { return first.finished.count(blank) > 0; }));
  const auto toldTo = [](ChannelConsole& console) {
    std::vector<std::string> states;
    for (const auto& [id, purpose] : console.opened) {
      if (purpose == protocol::StreamPurpose::BlankState && console.finished.count(id)) states.push_back(console.answers[id]);
    }
    return states;
  };
  tellBlankState(4u);
  ASSERT_TRUE(first.until([&] { return toldTo(first).size() == 1; }));
  EXPECT_EQ(toldTo(first)[0], "beaten 4");
  // A console that comes during the fight hears of it at once.
  auto second = channel(teacher, pcKey.publicKey().bytes);
  const auto again = second.request(protocol::StreamPurpose::Command, "10");
  ASSERT_TRUE(second.until([&] { return second.finished.count(again) > 0 && toldTo(second).size() == 1; }));
  EXPECT_EQ(toldTo(second)[0], "beaten 4");
  // Both hear that it holds again; a third console then hears nothing.
  tellBlankState(std::nullopt);
  ASSERT_TRUE(first.until([&] { return toldTo(first).size() == 2; }));
  ASSERT_TRUE(second.until([&] { return toldTo(second).size() == 2; }));
  EXPECT_EQ(toldTo(first)[1], "held");
  auto third = channel(teacher, pcKey.publicKey().bytes);
  const auto reset = third.request(protocol::StreamPurpose::Command, "00");
  ASSERT_TRUE(third.until([&] { return third.finished.count(reset) > 0; }));
  EXPECT_TRUE(toldTo(third).empty());
}

TEST_F(ChannelServerTest, AnUntrustedConsoleIsRefusedAndAPlainCommandAfterTheOpeningIsNotRun) {
  const auto student = crypto::PrivateKey::generate("schueler");
  auto console = channel(student, std::nullopt);
  console.until([&] { return console.session.failed() || console.closed; });
  EXPECT_EQ(console.session.failure(), crypto::Channel::Failure::Refused);
  // The student's program after a channel opening: plain bytes go nowhere.
  auto socket = connect();
  write(socket, crypto::SecureSession::console(student, std::nullopt).start() + "10");
  EXPECT_TRUE(closedByServer(socket));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(received().empty());
  EXPECT_GE(counters().refusedCommands, 2u);
}

TEST_F(ServerTest, AnOpenServiceAnswersAChannelOpeningWithItsOpenReply) {
  const auto key = crypto::PrivateKey::generate("lehrer");
  auto socket = connect();
  // The opening in two pieces, the plain command right behind it.
  const std::string opening = crypto::SecureSession::console(key, std::nullopt).start();
  write(socket, opening.substr(0, 5));
  std::this_thread::sleep_for(20ms);
  write(socket, opening.substr(5) + "10");
  EXPECT_EQ(readExactly(socket, 2), protocol::kOpenReply);
  socket.shutdown(tcp::socket::shutdown_send);
  const auto commands = waitForCommands(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].code, CommandCode::Blank);
}

TEST_F(ProvenServerTest, ASecuredServiceWithoutAKeyOfItsOwnRefusesAChannel) {
  auto socket = connect();
  write(socket, crypto::SecureSession::console(teacher, std::nullopt).start());
  EXPECT_EQ(readSome(socket), protocol::kRefusedReply);
  EXPECT_TRUE(closedByServer(socket));
}

}  // namespace
}  // namespace saalwacht::service
