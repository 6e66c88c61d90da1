// A switched-off PC's network card, for the demo and tests: it listens for
// UDP datagrams on ADDRESS:PORT and, when a magic packet for HARDWARE
// arrives, replaces itself with COMMAND (the PC "starts"), keeping its
// process id so whoever started it can still end it.
//   wake_standin ADDRESS PORT HARDWARE COMMAND [ARGUMENTS...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/core/wake_on_lan.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT HARDWARE COMMAND [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const auto hardware = saalwacht::console::parseHardwareAddress(argv[3]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (!hardware || ::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || address.sin_port == 0) {
    std::fprintf(stderr, "%s: bad address, port or hardware address\n", argv[0]);
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("wake_standin: bind");
    return 1;
  }
  const auto expected = saalwacht::console::magicPacket(*hardware);
  unsigned char datagram[1500];
  for (;;) {
    const ssize_t size = ::recv(fd, datagram, sizeof datagram, 0);
    if (size < 0) {
      std::perror("wake_standin: recv");
      return 1;
    }
    // Cards look for the pattern anywhere; the console sends it alone.
    if (static_cast<std::size_t>(size) == expected.size() &&
        std::memcmp(datagram, expected.data(), expected.size()) == 0) {
      break;
    }
  }
  ::close(fd);
  std::fprintf(stderr, "wake_standin: magic packet for %s, starting %s\n", argv[3], argv[4]);
  ::execvp(argv[4], argv + 4);
  std::perror("wake_standin: exec");
  return 127;
}
