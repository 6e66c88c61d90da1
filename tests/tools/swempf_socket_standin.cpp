// Stands in for `swempf --socket PATH` in tests where the built swempf reads
// only its standard input: connects to PATH, says 'R' at once (it cannot
// know when the first frame shows), and becomes the real swempf, found as
// "real/swempf" beside it, with the socket as its standard input.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) {
    std::fprintf(stderr, "usage: swempf --socket PATH\n");
    return 2;
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[2]);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::write(s, "R", 1) != 1 || ::dup2(s, 0) != 0) {
    std::perror("swempf stand-in");
    return 1;
  }
  ::close(s);
  const std::string real = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "real" / "swempf").string();
  ::execl(real.c_str(), "swempf", static_cast<char*>(nullptr));
  std::perror(real.c_str());
  return 1;
}
