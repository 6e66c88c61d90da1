// What the proven channel costs: one handshake (both ends' work, with the
// two Ed25519 proofs) against opening and closing a loopback TCP connection;
// and the throughput of encrypting and decrypting records, for a 1080p
// screenshot's JPEG (300 KB) and for small command records, against plain
// memcpy of the same bytes (copied there and back, as encryption and
// decryption each pass them once), all measured in the same run. Each figure
// is the median of several runs.
// Run: build/bin/channel_bench

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "crypto/secure_session.h"
#include "median.h"

using namespace saalwacht;
using namespace std::chrono;

namespace {

template <typename Work>
double medianMicros(int runs, Work work) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto begin = steady_clock::now();
    work();
    times.push_back(duration<double, std::micro>(steady_clock::now() - begin).count());
  }
  return bench::median(times);
}

struct Pair {
  crypto::Channel console, pc;
};

Pair connected(const crypto::PrivateKey& consoleKey, const crypto::PrivateKey& pcKey) {
  Pair p{crypto::Channel::console(consoleKey, pcKey.publicKey().bytes),
         crypto::Channel::pc(pcKey, {consoleKey.publicKey().bytes})};
  std::vector<std::string> data;
  std::string toConsole, toPc;
  p.pc.receive(p.console.start(), toConsole, data);
  p.console.receive(toConsole, toPc, data);
  toConsole.clear();
  p.pc.receive(toPc, toConsole, data);
  return p;
}

volatile char sink;

}  // namespace

int main() {
  const auto consoleKey = crypto::PrivateKey::generate("bench-lehrer");
  const auto pcKey = crypto::PrivateKey::generate("bench-pc");

  // ---- handshake ----
  bool allOpen = true;
  const double handshake = medianMicros(500, [&] {
    auto p = connected(consoleKey, pcKey);
    allOpen = allOpen && p.console.open() && p.pc.open();
  });
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  const double connection = medianMicros(500, [&] {
    asio::ip::tcp::socket client(io);
    client.connect(endpoint);
    asio::ip::tcp::socket server(io);
    acceptor.accept(server);
    client.close();
    server.close();
  });
  std::printf("handshake, both ends:        %8.1f us  (%.2fx a loopback connection, %.1f us)\n", handshake,
              handshake / connection, connection);

  // ---- throughput ----
  const struct {
    const char* name;
    std::size_t bytes;  // one message
    int count;          // messages per run
  } loads[] = {{"screenshot 300 KB", 300 * 1024, 20}, {"command record 64 B", 64, 20000}};
  for (const auto& load : loads) {
    std::string payload(load.bytes, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
    const double megabytes = static_cast<double>(load.bytes) * load.count / 1e6;

    std::string there(load.bytes, '\0'), back(load.bytes, '\0');
    const double copy = medianMicros(15, [&] {
      for (int i = 0; i < load.count; ++i) {
        std::memcpy(there.data(), payload.data(), payload.size());
        std::memcpy(back.data(), there.data(), there.size());
        sink = back[i % back.size()];
      }
    });

    // The channel alone: records of at most kMaxDataBytes.
    auto p = connected(consoleKey, pcKey);
    std::string wire;
    std::vector<std::string> data;
    std::string none;
    bool intact = true;
    const double channel = medianMicros(15, [&] {
      for (int i = 0; i < load.count; ++i) {
        wire.clear();
        data.clear();
        for (std::size_t at = 0; at < payload.size(); at += crypto::kMaxDataBytes) {
          p.console.send(std::string_view(payload).substr(at, crypto::kMaxDataBytes), wire);
        }
        p.pc.receive(wire, none, data);
        std::size_t got = 0;
        for (const auto& d : data) got += d.size();
        intact = intact && got == payload.size();
      }
    });

    // The whole session: streams, flow control and the channel.
    auto console = crypto::SecureSession::console(consoleKey, pcKey.publicKey().bytes);
    auto pc = crypto::SecureSession::pc(pcKey, {consoleKey.publicKey().bytes});
    std::vector<crypto::SecureSession::Event> events;
    pc.receive(console.start(), events);
    console.receive(pc.takeOutput(), events);
    pc.receive(console.takeOutput(), events);
    const auto stream = pc.streams().open(protocol::StreamPurpose::Screenshot);
    std::size_t received = 0;
    const double session = medianMicros(15, [&] {
      for (int i = 0; i < load.count; ++i) {
        for (std::size_t written = 0; written < payload.size();) {
          written += pc.streams().write(*stream, std::string_view(payload).substr(written));
          console.receive(pc.takeOutput(), events);
          received += console.streams().read(*stream).size();
          pc.receive(console.takeOutput(), events);  // the credit
          events.clear();
        }
      }
    });
    intact = intact && received == payload.size() * load.count * 15 && console.open() && pc.open();

    std::printf("%-20s memcpy there and back: %8.0f MB/s (baseline)\n", load.name, megabytes / copy * 1e6);
    std::printf("%-20s channel records:       %8.0f MB/s (%.1fx memcpy's time)\n", load.name,
                megabytes / channel * 1e6, channel / copy);
    std::printf("%-20s session with streams:  %8.0f MB/s (%.1fx memcpy's time)\n", load.name,
                megabytes / session * 1e6, session / copy);
    if (!intact) {
      std::printf("data was lost on the way\n");
      return 1;
    }
  }
  if (!allOpen) {
    std::printf("a handshake failed\n");
    return 1;
  }
  return 0;
}
