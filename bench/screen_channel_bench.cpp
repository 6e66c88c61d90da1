// 48 live thumbnails (144 x 104) of changing 1920 x 1080 screens, once
// straight at the PCs' VNC servers and once through each PC's channel (a
// socket pair in the console as it connects its thumbnails, the encrypted
// stream, a PC end that relays to the VNC server as the service does), in
// one run:
//  - the console's CPU share of one core and its resident memory over 20 s
//    once all 48 show pictures, and how the CPU splits between the window
//    thread, the thread that carries the channels and the thumbnails' workers.
// The room (48 libvncserver test servers, their screens changing 5 times a
// second, and 48 PC ends on port 4000) runs in a process of its own on
// 127.0.19.1 to 127.0.19.48; each round is a fresh console-side process, so
// neither inherits the other's heap. The channel round against the direct
// one is the figure that counts.
// Run: build/bin/screen_channel_bench

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "console/screen_forwarder.h"
#include "console/thumbnail_viewer.h"
#include "console_fakes.h"
#include "crypto/known_pcs.h"
#include "relaying_pc.h"
#include "temp_dir.h"
#include "vnc_test_server.h"

using namespace saalwacht;
using namespace std::chrono;

namespace {

constexpr int kSeats = 48;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr auto kMeasureFor = seconds(20);
const char* const kPassword = "bench123";

QString address(int seat) { return QStringLiteral("127.0.19.%1").arg(seat); }

bool answers(const QString& host, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.toLatin1().constData(), &to.sin_addr);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(s);
  return ok;
}

[[noreturn]] void runRoom(int argc, char** argv, const crypto::PublicKeyBytes& console) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  QCoreApplication app(argc, argv);
  std::vector<std::unique_ptr<testing::VncTestServer>> servers;
  std::vector<std::unique_ptr<testing::RelayingPc>> pcs;
  for (int seat = 1; seat <= kSeats; ++seat) {
    servers.push_back(std::make_unique<testing::VncTestServer>(address(seat).toStdString(), testing::RelayingPc::kVncPort,
                                                               kWidth, kHeight, kPassword));
    pcs.push_back(std::make_unique<testing::RelayingPc>(address(seat), console, testing::RelayingPc::Answer::Channel,
                                                        address(seat)));
  }
  std::atomic<bool> stop{false};
  std::thread animator([&] {
    for (int step = 0; !stop; ++step) {
      for (auto& s : servers) s->animate(step);
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  app.exec();
  stop = true;
  animator.join();
  ::_exit(0);
}

struct Figures {
  double cpuShare = 0;  // of one core
  double residentMiB = 0;
  // Shares of one core by thread: the window thread, the channels' carrier, the rest (thumbnail workers).
  double window = 0, carrier = 0, workers = 0;
  bool allShown = false;
};

// CPU seconds so far of each thread of this process, by its id, with its name.
std::map<int, std::pair<std::string, double>> threadSeconds() {
  std::map<int, std::pair<std::string, double>> result;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(entry.path() / "stat");
    std::string line;
    std::getline(file, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) user = std::stod(field);
      if (i == 15) system = std::stod(field);
    }
    result[std::stoi(entry.path().filename().string())] = {line.substr(open + 1, close - open - 1),
                                                            (user + system) / tick};
  }
  return result;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One round in a process of its own: its figures come back through `out`.
void runRound(int argc, char** argv, bool throughChannel, const crypto::PrivateKey& key, int out) {
  QApplication app(argc, argv);
  testing::TempDir home;
  crypto::KnownPcs known(home.path() / "saalwacht.pcs");
  QWidget window;
  window.resize(1200, 800);
  std::vector<std::unique_ptr<console::ThumbnailViewer>> viewers;
  for (int seat = 1; seat <= kSeats; ++seat) {
    auto viewer = std::make_unique<console::ThumbnailViewer>(seat, &window);
    viewer->resize(144, 104);
    if (throughChannel) {
      // As the console connects its thumbnails: a socket of its own per connection.
      viewer->connectThrough(
          address(seat),
          [&, seat]() -> std::optional<console::AttachedSocket> {
            auto* forwarder = new console::ScreenForwarder(
                console::ScreenRoute{address(seat), QHostAddress(address(seat)), 4000, testing::RelayingPc::kVncPort,
                                     protocol::StreamPurpose::VncThumbnail},
                key, &known, &app);
            return forwarder->attach();
          },
          QString::fromLatin1(kPassword));
    } else {
      viewer->connectTo(address(seat), testing::RelayingPc::kVncPort, QString::fromLatin1(kPassword));
    }
    viewers.push_back(std::move(viewer));
  }
  Figures figures;
  figures.allShown = testing::within(seconds(60), [&] {
    for (const auto& v : viewers) {
      if (v->frame().isNull()) return false;
    }
    return true;
  });
  if (figures.allShown) {
    const double cpuBefore = cpuSeconds();
    const auto threadsBefore = threadSeconds();
    const auto begin = steady_clock::now();
    // The console's own event loop, which sleeps until a socket or timer
    // wakes it (a polling wait would charge every poll of the channels'
    // sockets to them).
    QEventLoop loop;
    QTimer::singleShot(kMeasureFor, &loop, &QEventLoop::quit);
    loop.exec();
    const double elapsed = duration<double>(steady_clock::now() - begin).count();
    figures.cpuShare = (cpuSeconds() - cpuBefore) / elapsed;
    for (const auto& [id, thread] : threadSeconds()) {
      const auto before = threadsBefore.find(id);
      const double share = (thread.second - (before == threadsBefore.end() ? 0 : before->second.second)) / elapsed;
      if (id == ::getpid()) {
        figures.window += share;
      } else if (thread.first == "sw-channels") {
        figures.carrier += share;
      }
    }
    // The rest, with threads that ended in between (Qt's pools).
    figures.workers = figures.cpuShare - figures.window - figures.carrier;
    figures.residentMiB = residentMiB();
  }
  [[maybe_unused]] auto n = ::write(out, &figures, sizeof figures);
  for (auto& v : viewers) v->disconnectFromServer();
  console::waitForThumbnailWorkers();
}

Figures round(int argc, char** argv, bool throughChannel, const crypto::PrivateKey& key) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(pipeEnds[0]);
    runRound(argc, argv, throughChannel, key, pipeEnds[1]);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  Figures figures;
  if (::read(pipeEnds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = {};
  ::close(pipeEnds[0]);
  ::waitpid(child, nullptr, 0);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const auto key = crypto::PrivateKey::generate("bench console");
  const pid_t room = ::fork();
  if (room == 0) runRoom(argc, argv, key.publicKey().bytes);
  for (int i = 0; i < 300 && !answers(address(kSeats), 4000); ++i) std::this_thread::sleep_for(milliseconds(100));

  const Figures direct = round(argc, argv, false, key);
  const Figures channel = round(argc, argv, true, key);
  ::kill(room, SIGTERM);
  ::waitpid(room, nullptr, 0);
  if (!direct.allShown || !channel.allShown) {
    std::printf("not every thumbnail showed a picture (direct %s, channel %s)\n", direct.allShown ? "yes" : "no",
                channel.allShown ? "yes" : "no");
    return 1;
  }
  std::printf("48 thumbnails, %lld s once all show pictures\n", static_cast<long long>(kMeasureFor.count()));
  std::printf("  straight at the VNC servers: console CPU %5.1f %% of a core, resident %6.1f MiB\n",
              direct.cpuShare * 100, direct.residentMiB);
  std::printf("  through the channels:        console CPU %5.1f %% of a core, resident %6.1f MiB\n",
              channel.cpuShare * 100, channel.residentMiB);
  for (const auto* f : {&direct, &channel}) {
    std::printf("  %s: window thread %4.1f %%, channel carrier %4.1f %%, thumbnail workers and the rest %4.1f %%\n",
                f == &direct ? "straight" : "channels", f->window * 100, f->carrier * 100, f->workers * 100);
  }
  std::printf("  channel against direct: CPU %.2fx, memory %.2fx\n", channel.cpuShare / direct.cpuShare,
              channel.residentMiB / direct.residentMiB);
  return 0;
}
