/*
 * Measures the average echo round trip to a computer given by name. resolve turns the name into
 * one IPv4 address, openEchoSocket takes an unprivileged datagram ICMP socket or else a raw one,
 * and averageRoundTripMs sends up to three requests one after another, each waiting for its own
 * reply through awaitReply. The first request that cannot be sent or stays unanswered ends the
 * series; the average covers only the answers before it, and no answer at all gives -1. permitted
 * opens and closes a socket only to learn whether either kind is available.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/echo.h"

namespace saalwacht::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Each request has one second from its own send time; the pause after an answer keeps the next
// request at least 200 ms later, so a full series of three spends at least 400 ms pausing.
constexpr auto kReplyTimeout = std::chrono::milliseconds(1000);
constexpr auto kPauseAfterAnswer = std::chrono::milliseconds(200);
constexpr int kRequests = 3;

// Closes the descriptor it was handed when it goes out of scope; copying is deleted, so exactly
// one owner closes it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A "ping" datagram socket needs no privilege where the system allows it
// (net.ipv4.ping_group_range); a raw socket needs CAP_NET_RAW.
struct EchoSocket {
  // -1 when neither kind of socket could be opened, which is the default-constructed value.
  int fd = -1;
  // Tells awaitReply that received data start with the IP header and that replies are not filtered
  // by identifier.
  bool raw = false;
};

// The datagram kind is tried first; the raw kind only when that fails.
EchoSocket openEchoSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, false};
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, true};
  return {};
}

// inet_pton accepts only dotted IPv4 text; any other name goes through getaddrinfo restricted to
// IPv4 and the first result is taken. An empty or unknown name fails both and gives nothing.
std::optional<in_addr> resolve(const std::string& name) {
  in_addr address{};
  // A dotted address is the PC itself; it needs no name service.
  if (::inet_pton(AF_INET, name.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

// Internet checksum: adds big-endian 16-bit words, an odd last byte as a high half, folds carries
// into the low 16 bits and returns the complement in network order. For a request with identifier
// 0 and sequence 1 the words 0x0800 and 0x0001 add up to 0x0801, so the checksum is 0xF7FE.
std::uint16_t checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// Identifiers for raw sockets, which see every echo reply of the machine.
std::uint16_t nextIdentifier() {
  // Seeded once from the process id times 131, cut to 16 bits; each call takes the next value,
  // wrapping from 65535 to 0, and the atomic keeps concurrent calls from getting the same one.
  static std::atomic<std::uint16_t> counter{static_cast<std::uint16_t>(::getpid() * 131)};
  return counter++;
}

// Waits for the reply to (identifier, sequence) from `target`; false on time-out.
bool awaitReply(const EchoSocket& socket, in_addr target, std::uint16_t identifier, std::uint16_t sequence,
                Clock::time_point deadline) {
  // Room for a whole datagram of the usual Ethernet size, IP header included for raw sockets.
  unsigned char buffer[1500];
  for (;;) {
    // Recomputed every round so that unrelated packets never stretch the wait past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{socket.fd, POLLIN, 0};
    const int rc = ::poll(&ready, 1, static_cast<int>(left));
    // A signal only restarts the wait; a poll result of 0 is the time-out.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = ::recvfrom(socket.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // A failed read or an empty datagram is skipped and the wait goes on.
    if (got <= 0) continue;
    std::size_t offset = 0;
    if (socket.raw) {
      // The low four bits count 32-bit words: 5 gives an offset of 20 bytes.
      offset = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;  // the IP header comes along
    }
    // At least the 8-byte ICMP header must follow, or the datagram is ignored.
    if (static_cast<std::size_t>(got) < offset + 8) continue;
    const unsigned char* icmp = buffer + offset;
    // Only echo replies that come from the target address are considered.
    if (icmp[0] != ICMP_ECHOREPLY || from.sin_addr.s_addr != target.s_addr) continue;
    std::uint16_t id, seq;
    // Bytes 4 and 5 hold the identifier, 6 and 7 the sequence, both in network order.
    std::memcpy(&id, icmp + 4, 2);
    std::memcpy(&seq, icmp + 6, 2);
    // The kernel rewrites the identifier of datagram sockets and filters for us.
    if ((!socket.raw || ntohs(id) == identifier) && ntohs(seq) == sequence) return true;
  }
}

class PosixEchoTest : public EchoTest {
 public:
  // Returns the integer mean in milliseconds, truncated: answers after 3, 4 and 6 ms give 13 / 3 =
  // 4. -1 when the name does not resolve, no socket opens, or the first request fails.
  int averageRoundTripMs(const std::string& computerName) override {
    const auto target = resolve(computerName);
    if (!target) return -1;
    const EchoSocket socket = openEchoSocket();
    if (socket.fd < 0) return -1;
    Socket owner(socket.fd);
    // 255 is the largest value of the 8-bit TTL field; the result of setsockopt is not checked.
    const int ttl = 255;
    ::setsockopt(socket.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = *target;
    // One identifier serves all three requests; sequences 1 to 3 tell them apart.
    const std::uint16_t identifier = nextIdentifier();

    long long sum = 0;
    int answers = 0;
    for (std::uint16_t sequence = 1; sequence <= kRequests; ++sequence) {
      // Type echo, code 0, checksum still zero while it is computed over all 8 bytes, no payload.
      unsigned char request[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0};
      const std::uint16_t id = htons(identifier), seq = htons(sequence);
      std::memcpy(request + 4, &id, 2);
      std::memcpy(request + 6, &seq, 2);
      const std::uint16_t sum16 = checksum(request, sizeof request);
      // The checksum is already in network order and is copied as it is.
      std::memcpy(request + 2, &sum16, 2);
      const auto sent = Clock::now();
      if (::sendto(socket.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) break;
      if (!awaitReply(socket, *target, identifier, sequence, sent + kReplyTimeout)) break;
      // Measured from the send time in whole milliseconds; on loopback this is often 0, so an
      // average of 0 is still an answer.
      sum += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
      ++answers;
      // No pause after the last answer.
      if (answers < kRequests) std::this_thread::sleep_for(kPauseAfterAnswer);
    }
    return answers ? static_cast<int>(sum / answers) : -1;
  }

  // Opens and closes a socket only to learn whether either kind is allowed to this process.
  bool permitted() override {
    const EchoSocket socket = openEchoSocket();
    if (socket.fd < 0) return false;
    ::close(socket.fd);
    return true;
  }
};

}  // namespace

// Each call gives a new, independent echo test.
std::unique_ptr<EchoTest> createEchoTest() { return std::make_unique<PosixEchoTest>(); }

}  // namespace saalwacht::platform
