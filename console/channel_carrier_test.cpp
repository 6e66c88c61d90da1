// The carrier's side of a thumbnail's connection, with the PC's end and the
// thumbnail played here on socket pairs: the channel is proven in memory
// first, as the screen forwarder proves it before it hands over.
#include "console/channel_carrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace saalwacht::console {
namespace {

using namespace std::chrono_literals;
using crypto::SecureSession;
using Outcome = ChannelCarrier::Outcome;
using Kind = SecureSession::Event::Kind;

const crypto::PrivateKey& consoleKey() {
  static const auto key = crypto::PrivateKey::generate("lehrer");
  return key;
}
const crypto::PrivateKey& pcKey() {
  static const auto key = crypto::PrivateKey::generate("pc-07");
  return key;
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until `fd` is readable or `limit` passed.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// What the carrier told, from its thread.
struct Told {
  std::mutex mutex;
  std::condition_variable changed;
  int through = 0;
  std::optional<Outcome> ended;

  ChannelCarrier::Hooks hooks() {
    return {[this] {
              std::lock_guard lock(mutex);
              ++through;
              changed.notify_all();
            },
            [this](Outcome outcome) {
              std::lock_guard lock(mutex);
              ended = outcome;
              changed.notify_all();
            }};
  }
  std::optional<Outcome> waitForEnd(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [this] { return ended.has_value(); });
    return ended;
  }
};

// A carried thumbnail connection: the test is the PC (`pcSide`, its session)
// and the thumbnail (`client`).
class Carried {
 public:
  explicit Carried(std::string pending = {}, bool channel = true, std::shared_ptr<ChannelShortcut> shortcut = nullptr)
      : channel_(channel) {
    int pcPair[2], clientPair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pcPair);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, clientPair);
    pcSide = pcPair[0];
    client = clientPair[0];
    nonBlocking(pcSide);
    std::optional<SecureSession> console;
    if (channel) {
      console.emplace(SecureSession::console(consoleKey(), pcKey().publicKey().bytes));
      std::vector<SecureSession::Event> ignored;
      pc.receive(console->start(), ignored);
      for (int round = 0; round < 8 && (!console->open() || !pc.open()); ++round) {
        console->receive(pc.takeOutput(), ignored);
        pc.receive(console->takeOutput(), events);
      }
      // Opened here, announced by the carrier.
      stream = *console->streams().open(protocol::StreamPurpose::VncThumbnail);
    }
    handle = ChannelCarrier::carry(pcPair[1], clientPair[1], std::move(console), stream, std::move(pending),
                                   told.hooks(), std::move(shortcut));
  }
  ~Carried() {
    handle.reset();
    ::close(pcSide);
    if (client >= 0) ::close(client);
  }

  // The PC's turn: what came in is taken, what its session owes goes out.
  void pcTurn() {
    if (!channel_) return;  // an open PC is played by hand
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(pcSide, buffer, sizeof buffer);
      if (n == 0) pcSawEnd = true;
      if (n <= 0) break;
      EXPECT_TRUE(pc.receive(std::string_view(buffer, static_cast<std::size_t>(n)), events));
    }
    for (;;) {
      if (toCarrier.empty()) toCarrier = pc.takeOutput();
      if (toCarrier.empty()) break;
      const ssize_t n = ::write(pcSide, toCarrier.data(), toCarrier.size());
      if (n <= 0) break;
      toCarrier.erase(0, static_cast<std::size_t>(n));
    }
  }
  // Plays the PC until `done` or `limit`.
  template <typename Done>
  bool pcUntil(Done done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pcTurn();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      readable(pcSide, 10ms);
    }
  }
  bool pcOpened() {
    for (const auto& e : events) {
      if (e.kind == Kind::Opened && e.id == stream) return true;
    }
    return false;
  }
  // Reads what the thumbnail gets within `limit`, up to its end.
  std::string clientReads(std::size_t want, std::chrono::milliseconds limit = 5s) {
    std::string got;
    char buffer[8192];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pcTurn();
      if (!readable(client, 10ms)) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) {
        clientSawEnd = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  bool channel_;
  Told told;
  SecureSession pc = SecureSession::pc(pcKey(), {consoleKey().publicKey().bytes});
  std::vector<SecureSession::Event> events;
  protocol::StreamId stream = 0;
  int pcSide = -1, client = -1;
  std::string toCarrier;
  bool pcSawEnd = false, clientSawEnd = false;
  std::unique_ptr<ChannelCarrier::Handle> handle;
};

TEST(ChannelCarrier, CarriesAPictureAndTheRequestsAtTheThumbnailsPace) {
  Carried c;
  ASSERT_TRUE(c.pcUntil([&] { return c.pcOpened(); })) << "the stream was not announced";
  // Twelve times the stream's window, so that the PC waits for the credit
  // the thumbnail's reading gives back; every byte arrives, in order.
  std::string picture(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 + i / 4096);
  std::size_t sent = 0;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buffer[4096];
  while (got.size() < picture.size() && std::chrono::steady_clock::now() < deadline) {
    sent += c.pc.streams().write(c.stream, std::string_view(picture).substr(sent));
    c.pcTurn();
    if (readable(c.client, 5ms)) {
      const ssize_t n = ::read(c.client, buffer, sizeof buffer);  // a slow reader
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ASSERT_EQ(got.size(), picture.size());
  EXPECT_TRUE(got == picture);
  {
    std::lock_guard lock(c.told.mutex);
    EXPECT_EQ(c.told.through, 1);
  }

  // The thumbnail's request reaches the PC's end of the stream.
  ASSERT_EQ(::write(c.client, "request", 7), 7);
  std::string request;
  EXPECT_TRUE(c.pcUntil([&] {
    request += c.pc.streams().read(c.stream);
    return request == "request";
  }));
  EXPECT_FALSE(c.told.ended.has_value());
}

// One thread carries every seat: a thumbnail that reads nothing for a while
// (its worker busy) must not hold up another seat's picture.
TEST(ChannelCarrier, AThumbnailThatDoesNotReadHoldsUpNoOtherSeat) {
  Carried slow, other;
  ASSERT_TRUE(slow.pcUntil([&] { return slow.pcOpened(); }));
  ASSERT_TRUE(other.pcUntil([&] { return other.pcOpened(); }));
  // More than the slow seat's socket takes, sent as the PC's credit allows.
  std::string picture(1024 * 1024, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i % 251);
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    sent += slow.pc.streams().write(slow.stream, std::string_view(picture).substr(sent));
    slow.pcTurn();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(sent, 300u * 1024) << "the slow seat's PC could not send enough to fill its socket";

  other.pc.streams().write(other.stream, "hello");
  EXPECT_EQ(other.clientReads(5), "hello");

  // Nothing of the slow seat's picture was lost meanwhile.
  std::string got;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < picture.size() && std::chrono::steady_clock::now() < deadline) {
    sent += slow.pc.streams().write(slow.stream, std::string_view(picture).substr(sent));
    slow.pcTurn();
    if (!readable(slow.client, 5ms)) continue;
    const ssize_t n = ::read(slow.client, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got == picture) << got.size() << " of " << picture.size() << " bytes";
}

TEST(ChannelCarrier, EndsAsTheSideThatEndedSays) {
  enum class Ender { PcFinishes, PcRefusesAtOnce, PcResetsLater, ClientCloses, PcDrops };
  struct Case {
    const char* what;
    Ender ender;
    Outcome outcome;
  };
  const Case cases[] = {
      {"the PC's VNC server ends", Ender::PcFinishes, Outcome::Served},
      {"the PC turns the stream down before anything came", Ender::PcRefusesAtOnce, Outcome::Declined},
      {"the PC drops the stream after the picture", Ender::PcResetsLater, Outcome::Served},
      {"the thumbnail ends", Ender::ClientCloses, Outcome::Served},
      {"the PC's connection breaks off", Ender::PcDrops, Outcome::Served},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Carried c;
    ASSERT_TRUE(c.pcUntil([&] { return c.pcOpened(); }));
    if (k.ender != Ender::PcRefusesAtOnce) {
      c.pc.streams().write(c.stream, "RFB 003.008\n");
      EXPECT_EQ(c.clientReads(12), "RFB 003.008\n");
    }
    switch (k.ender) {
      case Ender::PcFinishes:
        c.pc.streams().write(c.stream, "bye");
        c.pc.streams().finish(c.stream);
        // What was sent arrives, then the end; the thumbnail then closes.
        EXPECT_EQ(c.clientReads(100), "bye");
        EXPECT_TRUE(c.clientSawEnd);
        ::close(std::exchange(c.client, -1));
        break;
      case Ender::PcRefusesAtOnce:
      case Ender::PcResetsLater:
        c.pc.streams().reset(c.stream);
        c.pcTurn();
        break;
      case Ender::ClientCloses:
        ::close(std::exchange(c.client, -1));
        break;
      case Ender::PcDrops:
        ::shutdown(c.pcSide, SHUT_RDWR);
        break;
    }
    EXPECT_EQ(c.told.waitForEnd(), k.outcome);
    // Both connections are closed with it.
    EXPECT_TRUE(c.pcUntil([&] { return c.pcSawEnd; }));
    if (c.client >= 0) {
      c.clientReads(SIZE_MAX, 2s);
      EXPECT_TRUE(c.clientSawEnd);
    }
  }
}

TEST(ChannelCarrier, AStoppedConnectionClosesBothSidesAndTellsNothing) {
  Carried c;
  ASSERT_TRUE(c.pcUntil([&] { return c.pcOpened(); }));
  c.handle->stop();
  c.clientReads(SIZE_MAX, 2s);
  EXPECT_TRUE(c.clientSawEnd);
  EXPECT_TRUE(c.pcUntil([&] { return c.pcSawEnd; }));
  std::this_thread::sleep_for(100ms);  // a hook, if one were still to run
  std::lock_guard lock(c.told.mutex);
  EXPECT_FALSE(c.told.ended.has_value());
}

// The thumbnail's requests may go onto the channel from its own thread; what
// it wrote to its socket before keeps its turn, and a connection that has
// ended takes nothing that way.
TEST(ChannelCarrier, AShortcutKeepsTheOrderOfWhatTheThumbnailSent) {
  auto shortcut = std::make_shared<ChannelShortcut>();
  Carried c({}, true, shortcut);
  ASSERT_TRUE(c.pcUntil([&] { return c.pcOpened(); }));
  std::string got;
  auto pcGot = [&](const std::string& want) {
    return c.pcUntil([&] {
      got += c.pc.streams().read(c.stream);
      return got == want;
    });
  };
  EXPECT_TRUE(shortcut->send(c.client, "one"));
  EXPECT_TRUE(pcGot("one"));
  for (int i = 0; i < 20; ++i) {
    // Straight after a write to the socket, which the carrier has most
    // likely not read yet.
    ASSERT_EQ(::write(c.client, "<", 1), 1);
    if (!shortcut->send(c.client, ">")) ASSERT_EQ(::write(c.client, ">", 1), 1);
  }
  std::string pairs;
  for (int i = 0; i < 20; ++i) pairs += "<>";
  EXPECT_TRUE(pcGot("one" + pairs)) << got;

  c.handle->stop();
  EXPECT_TRUE(c.pcUntil([&] { return c.pcSawEnd; }));
  EXPECT_FALSE(shortcut->send(c.client, "late"));
}

// An open PC's VNC port: the bytes go across as they are, what was read
// before the hand-over first.
TEST(ChannelCarrier, AnOpenPcsBytesGoAcrossAsTheyAre) {
  Carried c("RFB 003.008\n", false);
  EXPECT_EQ(c.clientReads(12), "RFB 003.008\n");
  ASSERT_EQ(::write(c.pcSide, "picture", 7), 7);
  EXPECT_EQ(c.clientReads(7), "picture");
  ASSERT_EQ(::write(c.client, "request", 7), 7);
  ASSERT_TRUE(readable(c.pcSide, 5s));
  char buffer[16];
  EXPECT_EQ(::read(c.pcSide, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "request");
  ::shutdown(c.pcSide, SHUT_RDWR);
  EXPECT_EQ(c.told.waitForEnd(), Outcome::Served);
}

}  // namespace
}  // namespace saalwacht::console
