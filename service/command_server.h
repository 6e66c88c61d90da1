#pragma once
// The TCP server on port 4000 that takes the console's commands. It decides
// who is served (allowed sources, proofs of trusted consoles) and bounds what
// any peer can make it hold: connections, time, queued replies. Runs entirely
// on the thread of the io_context it is given.

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/signing.h"
#include "protocol/interfaces_report.h"
#include "protocol/message.h"
#include "protocol/stream_mux.h"
#include "service/access.h"
#include "service/student_service.h"
#include "service/vnc_server.h"

namespace saalwacht::service {

struct ServerLimits {
  std::size_t maxConnections = 64;
  // Connections not yet proven (on an open PC: all) that one source may hold
  // at a time; a source is one IPv4 address or one IPv6 /64, as a PC may take
  // any number of addresses in its network.
  std::size_t maxPerSource = 8;
  // When all places are taken, a newcomer pushes out another source's
  // connection; each source may do so this often, with this reserve. A
  // source earns one back with each command it has proven (on an open PC:
  // each command it sent), so the console never runs short.
  double evictionsPerSecond = 4;
  double evictionReserve = 8;
  // Where proofs are needed: the greeting, and then the proof with its
  // command (a message text included), must each arrive within this time.
  std::chrono::milliseconds proofTime{1000};
  // A proven channel that carries nothing this long is closed; the console
  // opens a new one for its next command.
  std::chrono::milliseconds channelIdle{std::chrono::minutes(10)};
  // A connection must have carried its command within this time of its start.
  std::chrono::milliseconds commandTime{5000};
  // ... a message text in the plain form within this time.
  std::chrono::milliseconds messageTime{30000};
  // A screenshot exchange that makes no progress this long is given up.
  std::chrono::milliseconds exchangeStall{30000};
  // Lines of one kind (refusals, connections closed) are written once, then
  // counted and reported at most once in this time.
  std::chrono::milliseconds refusalReport{60000};
};

// Null members: every source is served, no proof is asked.
struct ServerAccess {
  const SourceFilter* sources = nullptr;
  TrustedKeys* keys = nullptr;
  // The PC's own key, with which it proves itself on a channel
  // (crypto/secure_session.h); without it a channel is refused.
  const crypto::PrivateKey* ownKey = nullptr;
};

class CommandServer {
 public:
  // Sends `bytes` on the connection that carried the command, now or later;
  // does nothing once that connection has gone.
  using Reply = std::function<void(std::shared_ptr<const std::string> bytes)>;
  // Called for each command that may be carried out.
  using Handler = std::function<void(const protocol::Command&, const std::shared_ptr<ExchangeState>&, Reply)>;
  // Called when a connection has ended; under a flood only for the first of
  // each report period, the rest are counted in the journal.
  using DisconnectHandler = std::function<void()>;

  struct Counters {
    std::size_t refusedSources = 0;  // closed before a byte was read
    std::size_t refusedCommands = 0;  // plain where a proof is needed, or a wrong proof
    std::size_t dropped = 0;          // closed to make room for a newer connection
    std::size_t turnedAway = 0;       // closed at once: no room, and its source may push out no more
    std::size_t timedOut = 0;
  };

  // Opens the listening socket at once. Throws asio::system_error when the
  // address cannot be bound.
  CommandServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, Handler handler,
                DisconnectHandler onDisconnect = [] {}, ServerAccess access = {}, ServerLimits limits = {},
                Log log = [](const std::string&) {});
  // Serves on sockets that listen already, such as those systemd holds for
  // the service across its restarts; binds nothing itself.
  CommandServer(asio::io_context& io, std::vector<asio::ip::tcp::acceptor> listening, Handler handler,
                DisconnectHandler onDisconnect = [] {}, ServerAccess access = {}, ServerLimits limits = {},
                Log log = [](const std::string&) {});
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // What the PC tells each console on a channel once it is proven, so that
  // the console learns the hardware address that switches the PC on; asked
  // anew for each channel. Without it nothing is told.
  using Interfaces = std::function<std::vector<protocol::ReportedInterface>()>;
  void reportInterfaces(Interfaces interfaces) { interfaces_ = std::move(interfaces); }

  // Connects a thumbnail's (view only) or the viewer's (full control) VNC
  // stream on a proven channel to the PC's own VNC server; without it such
  // streams are refused.
  using VncConnect = std::function<void(VncServer::Access, VncServer::Connected)>;
  void serveVnc(VncConnect connect) { vnc_ = std::move(connect); }

  // Connects a stream of the teacher's screen (TeacherScreen or
  // TeacherStream) on a proven channel to its receiver on this PC, shown as
  // long as the returned holder lives; a purpose not served so is refused.
  using TeacherScreenConnect = std::function<std::shared_ptr<void>(VncServer::Connected)>;
  void serveTeacherScreen(protocol::StreamPurpose purpose, TeacherScreenConnect connect) {
    teacherScreens_[purpose] = std::move(connect);
  }

  // Tells every console on a proven channel, now and as it connects, that
  // the blank does not hold (`beaten`: the attacks of the last seconds), or
  // (nothing) that it holds again.
  void tellBlankState(std::optional<unsigned> beaten);

  // Closes the listening socket and every open connection.
  void stop();

  // Where it listens; the first of several.
  asio::ip::tcp::endpoint localEndpoint() const;
  std::vector<asio::ip::tcp::endpoint> localEndpoints() const;
  std::size_t openConnections() const { return connections_.size(); }
  const Counters& counters() const { return counters_; }

 private:
  class Connection;
  enum class Refusal { Source, Command };
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point filled;
  };
  struct Listener {
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;  // after a failed accept
  };
  void accept(Listener& listener);
  bool makeRoom(const asio::ip::address& source);
  bool takeEviction(const asio::ip::address& source);
  void earnEviction(const asio::ip::address& source);
  void remove(Connection* connection);
  void refused(Refusal kind, const asio::ip::address& peer);

  asio::io_context& io_;
  std::list<Listener> listeners_;
  Handler handler_;
  DisconnectHandler onDisconnect_;
  Interfaces interfaces_;
  VncConnect vnc_;
  std::map<protocol::StreamPurpose, TeacherScreenConnect> teacherScreens_;
  std::optional<std::string> blankState_;  // while the blank does not hold
  ServerAccess access_;
  ServerLimits limits_;
  Log log_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::map<asio::ip::address, Bucket> buckets_;
  Counters counters_;
  ReportLimit sourceReports_, commandReports_, turnedAwayReports_, disconnectReports_, acceptFailures_;
  bool stopped_ = false;
};

}  // namespace saalwacht::service
