#include "service/vnc_server.h"

namespace saalwacht::service {

namespace {

// The PC's own VNC server, installed with the room's password, listens on
// the loopback address; the console authenticates with that password through
// the channel, so the bytes go through as they are.
class LocalVncServer final : public VncServer {
 public:
  explicit LocalVncServer(VncServerParts parts) : parts_(std::move(parts)) {}

  void connect(Access, Connected done) override {
    const unsigned generation = generation_;
    auto socket = std::make_shared<asio::generic::stream_protocol::socket>(parts_.io);
    const asio::generic::stream_protocol::endpoint endpoint{
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 5900)};
    socket->async_connect(endpoint, [this, generation, socket, done = std::move(done)](const asio::error_code& error) {
      if (error == asio::error::operation_aborted || generation != generation_) return;
      if (error) {
        done(std::nullopt);
        return;
      }
      done(VncLink{std::move(*socket), std::nullopt});
    });
  }

  void stop() override { ++generation_; }

 private:
  VncServerParts parts_;
  unsigned generation_ = 0;
};

}  // namespace

std::unique_ptr<VncServer> createVncServer(VncServerParts parts) {
  return std::make_unique<LocalVncServer>(std::move(parts));
}

}  // namespace saalwacht::service
