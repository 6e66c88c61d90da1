// A flood of 100,000 connections against a secured command server, each
// sending a plain command: how many journal lines it adds, and how fast the
// server takes the connections; baseline: an acceptor that only closes them.
// Run: build/bin/flood_bench   (uses 127.0.30.x on loopback)

#include <asio.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "crypto/signing.h"
#include "service/command_server.h"
#include "temp_dir.h"

using namespace saalwacht;
using asio::ip::tcp;

namespace {

constexpr int kConnections = 100000;

// Connects kConnections times from ten addresses, sends "10", closes.
double floodSeconds(const tcp::endpoint& target) {
  asio::io_context io;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    tcp::socket socket(io);
    asio::error_code error;
    socket.open(tcp::v4(), error);
    socket.bind({asio::ip::make_address("127.0.30." + std::to_string(1 + i % 10)), 0}, error);
    socket.set_option(asio::socket_base::linger(true, 0), error);  // no TIME_WAIT left behind
    socket.connect(target, error);
    if (!error) asio::write(socket, asio::buffer(std::string_view("10")), error);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

}  // namespace

int main() {
  double baseline = 0;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::function<void()> accept = [&] {
      acceptor.async_accept([&](const asio::error_code& error, tcp::socket) {
        if (!error) accept();
      });
    };
    accept();
    std::thread thread([&] { io.run(); });
    baseline = floodSeconds(acceptor.local_endpoint());
    asio::post(io, [&] { acceptor.close(); });
    thread.join();
  }

  testing::TempDir folder;
  crypto::savePublicKey(folder.path() / "lehrer.pub", crypto::PrivateKey::generate("lehrer").publicKey());
  service::TrustedKeys keys(folder.path(), [](const std::string&) {});
  asio::io_context io;
  std::size_t lines = 0;
  auto work = asio::make_work_guard(io);
  service::CommandServer server(
      io, {asio::ip::make_address("127.0.0.1"), 0},
      [](const protocol::Command&, const std::shared_ptr<service::ExchangeState>&, service::CommandServer::Reply) {},
      [&] { ++lines; }, {nullptr, &keys}, {}, [&](const std::string&) { ++lines; });
  std::thread thread([&] { io.run(); });
  const double seconds = floodSeconds(server.localEndpoint());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last ones are closed
  asio::post(io, [&] {
    server.stop();
    work.reset();
  });
  thread.join();
  std::cout << kConnections << " connections in " << seconds << " s (" << kConnections / seconds
            << "/s; baseline acceptor " << kConnections / baseline << "/s, ratio " << baseline / seconds << "): "
            << lines << " journal lines" << std::endl;
  return 0;
}
