// End to end: the real console (offscreen) drives real kursdienst processes on
// loopback addresses, whose helpers show on a private Xvfb. Which PCs answer
// the echo test is chosen by the test; VNC programs are stand-ins whose
// command lines the tests read.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPrinter>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <asio.hpp>
#include <atomic>
#include <thread>
#include <fstream>
#include <map>
#include <ostream>
#include <mutex>
#include <regex>
#include <set>

#include "console/classroom/console_key.h"
#include "console/classroom/seats.h"
#include "console/console.h"
#include "crypto/signing.h"
#include "console/windows/jpeg_image.h"
#include "console/message_display.h"
#include "platform/echo.h"
#include "platform/launcher.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "console_fakes.h"
#include "student_pc.h"
#include "temp_dir.h"
#include "xvfb.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace saalwacht::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StudentPc;

using testing::FakeEcho;
using testing::RecordingMessages;
using testing::within;

class ConsoleEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_.delay = 5ms;  // checks take a moment, as on a network
    ASSERT_TRUE(display_.start(640, 480)) << display_.message();
    fs::create_directories(home_);
    fs::create_directories(vnc_);
    for (const char* name : {"tvncserver", "tvncviewer"}) fs::copy_file(testing::binDir() / "vnc_standin", vnc_ / name);
    ::setenv("VNC_STANDIN_LOG", (vnc_ / "log").c_str(), 1);
  }
  void TearDown() override {
    console_.reset();
    // Stand-ins the console left running (a server that was not stopped).
    for (int i = 0; i < 5 && processes_->count("tvncserver") > 0; ++i) processes_->terminateFirst("tvncserver");
    for (int i = 0; i < 5 && processes_->count("tvncviewer") > 0; ++i) processes_->terminateFirst("tvncviewer");
    ::unsetenv("VNC_STANDIN_LOG");
  }

  // Seats in order; an address starting with "127." gets a real student PC.
  void startConsole(const std::vector<std::string>& seats, const std::string& serverParameters = "-forever -localhost",
                    std::chrono::milliseconds vncWaitBound = 2000ms, const std::string& serverProgram = "") {
    std::ofstream ini(home_ / "saalwacht.ini");
    ini << "[Raum]\n";
    for (std::size_t i = 0; i < seats.size(); ++i) ini << "rechnername" << i + 1 << "=" << seats[i] << "\n";
    ini << "[Befehle]\nServer_starten_befehl=" << (serverProgram.empty() ? (vnc_ / "tvncserver").string() : serverProgram)
        << "\nServer_starten_parameter=" << serverParameters << "\n"
        << "Lehrermonitor_an_Schuelermonitor_schicken_befehl=" << (vnc_ / "tvncserver").string()
        << "\nLehrermonitor_an_Schuelermonitor_schicken_parameter=-connect\n"
        << "Schuelermonitor_holen_befehl=" << (vnc_ / "tvncviewer").string()
        << "\nSchuelermonitor_holen_parameter=-viewonly\nSchuelermonitor_holenfernsteuern_parameter=-fullscreen\n"
        << "Schuelermonitor_holen_port=5900\nSkalierung_klein=-scale 0.3\nSkalierung_mittel=-scale 0.5\n"
        << "Skalierung_gross=-scale 0.8\n";
    ini.close();
    TextMessage error;
    fs::copy_file(SAALWACHT_DEFAULT_PICTURE_STORE, home_ / "saalwacht.bmp");
    ASSERT_TRUE(writeRemotePassword(home_ / "saalwacht.bmp", "demo1234", error)) << error;
    for (const auto& address : seats) {
      if (address.rfind("127.", 0) != 0) continue;
      // It answers the echo test, but no service runs behind it.
      if (noService_.count(address)) {
        echo_.set(address, true);
        continue;
      }
      // Each PC a desktop of its own, as in a room: two PCs' blankers on one
      // desktop would fight each other.
      if (!pcDisplay_.count(address)) {
        desktops_.push_back(std::make_unique<testing::XvfbDisplay>());
        ASSERT_TRUE(desktops_.back()->start(640, 480)) << desktops_.back()->message();
        pcDisplay_[address] = desktops_.back()->name();
      }
      pcs_.push_back(std::make_unique<StudentPc>(address, pcDisplay_[address]));
      if (const auto settings = pcSettings_.find(address); settings != pcSettings_.end()) {
        pcs_.back()->configure(settings->second);
      }
      for (const auto& [name, value] : pcEnvironment_[address]) pcs_.back()->setEnvironment(name, value);
      ASSERT_TRUE(pcs_.back()->start()) << address;
      echo_.set(address, true);
    }
    console_ = std::make_unique<Console>(
        ConsolePaths{testing::binDir() / "saalwacht", testing::binDir(), home_},
        ConsoleServices{*launcher_, *processes_, echo_, messages_, CommandTimeouts{2000ms, 10000ms}, vncWaitBound});
    const auto failed = console_->start();
    ASSERT_FALSE(failed) << failed->toStdString();
    // Every answering seat is enabled once the walk has visited it.
    ASSERT_TRUE(within(10s, [&] {
      for (std::size_t i = 0; i < seats.size(); ++i) {
        if (seatButton(static_cast<int>(i) + 1)->isEnabled() != (echo_.answering.count(seats[i]) > 0)) return false;
      }
      return true;
    }));
  }

  SeatButton* seatButton(int seat) { return console_->mainWindow().seatButton(seat); }
  QString stateOf(int seat) { return seatButton(seat)->stateName(); }
  QAbstractButton* button(QWidget& window, const char* name) {
    return window.findChild<QAbstractButton*>(QString::fromLatin1(name));
  }
  void choose(int action) { console_->mainWindow().actionList()->setCurrentIndex(action); }
  // A blanker that is being replaced (asked to end, its successor up) makes two for a moment.
  bool blanked(const StudentPc& pc) { return !pc.helpers("swdkl").empty(); }
  bool allSent() { return console_->commandClient().outstanding() == 0; }
  // Lines [from, to) of the log, or the given lines, in sorted order.
  static std::vector<std::string> sorted(std::vector<std::string> lines, std::size_t from = 0,
                                         std::size_t to = std::string::npos) {
    lines = {lines.begin() + std::min(from, lines.size()), lines.begin() + std::min(to, lines.size())};
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // The lines with each door's port ("127.0.0.1::PORT") as "127.0.0.1::DOOR".
  static std::vector<std::string> doors(std::vector<std::string> lines) {
    static const std::regex door("127\\.0\\.0\\.1::[0-9]+");
    for (auto& line : lines) line = std::regex_replace(line, door, "127.0.0.1::DOOR");
    return lines;
  }
  std::vector<std::string> vncLog() {
    std::vector<std::string> lines;
    std::ifstream in(vnc_ / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::XvfbDisplay display_;
  std::vector<std::unique_ptr<testing::XvfbDisplay>> desktops_;  // the PCs' own, by startConsole()
  testing::TempDir dir_{"console_e2e"};
  fs::path home_ = dir_.path() / "home";
  fs::path vnc_ = dir_.path() / "vnc";
  std::vector<std::unique_ptr<StudentPc>> pcs_;
  std::unique_ptr<platform::ProgramLauncher> launcher_ = platform::createProgramLauncher();
  std::unique_ptr<platform::ProcessControl> processes_ = platform::createProcessControl();
  FakeEcho echo_;
  RecordingMessages messages_;
  std::unique_ptr<Console> console_;
  std::map<std::string, std::string> pcSettings_;  // kursdienst.conf of a PC, by address
  std::map<std::string, std::map<std::string, std::string>> pcEnvironment_;  // its service's, by address
  std::set<std::string> noService_;                 // addresses that answer the echo test only
  std::map<std::string, std::string> pcDisplay_;    // a desktop of its own, by address
};

TEST_F(ConsoleEndToEnd, ASecuredPcObeysOnlyThisConsoleAndARefusalIsToldWithWhatToDo) {
  // This console's key, as its first start would make it, trusted by one PC;
  // another console's key trusted by the second; the third PC is open.
  const auto key = crypto::PrivateKey::generate("lehrer");
  ASSERT_FALSE(crypto::savePrivateKey(home_ / "saalwacht.key", key));
  const fs::path ours = dir_.path() / "ours";
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  ASSERT_FALSE(crypto::savePublicKey(ours / "lehrer.pub", key.publicKey()));
  ASSERT_FALSE(crypto::savePublicKey(theirs / "andere.pub", crypto::PrivateKey::generate("andere").publicKey()));
  pcSettings_["127.0.2.41"] = "trusted-keys = " + ours.string() + "\n";
  pcSettings_["127.0.2.42"] = "trusted-keys = " + theirs.string() + "\n";
  startConsole({"127.0.2.41", "127.0.2.42", "127.0.2.43"});
  EXPECT_EQ(console_->consoleKey().fingerprint().toStdString(), crypto::fingerprint(key.publicKey().bytes));

  button(console_->mainWindow(), "alle_dunkelschalten_button")->click();
  EXPECT_TRUE(within(8s, [&] { return blanked(*pcs_[0]) && blanked(*pcs_[2]); }));
  ASSERT_TRUE(within(5s, [&] { return messages_.shown.size() == 1; }));
  EXPECT_FALSE(blanked(*pcs_[1]));
  // The seats say what their PCs did: the refusing one is not drawn dark.
  EXPECT_EQ(stateOf(1), "monitordunkel.bmp");
  EXPECT_EQ(stateOf(2), "monitor.bmp");
  EXPECT_EQ(stateOf(3), "monitordunkel.bmp");
  EXPECT_EQ(seatButton(2)->mark(), SeatButton::Mark::Failed);
  EXPECT_EQ(seatButton(2)->toolTip(), "nimmt keine Befehle dieser Lehrerkonsole an");
  EXPECT_EQ(seatButton(1)->mark(), SeatButton::Mark::None);
  // One message for the action: who refused, and what to do about it.
  const QString notice = messages_.shown[0].text;
  EXPECT_TRUE(notice.contains("„Alle dunkelschalten“")) << notice.toStdString();
  EXPECT_TRUE(notice.contains("127.0.2.42")) << notice.toStdString();
  EXPECT_FALSE(notice.contains("127.0.2.41")) << notice.toStdString();
  EXPECT_TRUE(notice.contains(console_->consoleKey().fingerprint())) << notice.toStdString();

  // The next action tells its own outcome, once.
  button(console_->mainWindow(), "alle_zuruecksetzen_button")->click();
  EXPECT_TRUE(within(8s, [&] { return !blanked(*pcs_[0]) && !blanked(*pcs_[2]) && allSent(); }));
  ASSERT_TRUE(within(3s, [&] { return messages_.shown.size() == 2; }));
  EXPECT_TRUE(messages_.shown[1].text.contains("„Alle zurücksetzen“")) << messages_.shown[1].text.toStdString();
  EXPECT_EQ(messages_.notified, 2);
  EXPECT_TRUE(within(3s, [&] { return stateOf(1) == "monitor.bmp" && stateOf(3) == "monitor.bmp"; }));
}

// Sits on a PC's address and passes every byte to a classmate's PC and
// back: the student's relay. Ends with the test.
class Relay {
 public:
  Relay(const std::string& listen, const std::string& target)
      : acceptor_(io_, {asio::ip::make_address(listen), 4000}), target_(asio::ip::make_address(target), 4000) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] {
      while (!stop_) {
        asio::error_code error;
        asio::ip::tcp::socket client(io_);
        acceptor_.accept(client, error);
        if (error) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        asio::ip::tcp::socket pc(io_);
        pc.connect(target_, error);
        if (error) continue;
        ++relayed;
        client.non_blocking(true);
        pc.non_blocking(true);
        std::array<char, 65536> buffer{};
        for (bool open = true; open && !stop_;) {
          for (auto [from, to] : {std::pair{&client, &pc}, std::pair{&pc, &client}}) {
            const std::size_t n = from->read_some(asio::buffer(buffer), error);
            if (error == asio::error::would_block) continue;
            if (error) {
              open = false;
              break;
            }
            to->non_blocking(false);
            asio::write(*to, asio::buffer(buffer.data(), n), error);
            to->non_blocking(true);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> relayed{0};

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SecuredConsoleEndToEnd : public ConsoleEndToEnd {
 protected:
  void SetUp() override {
    ConsoleEndToEnd::SetUp();
    ASSERT_FALSE(crypto::savePrivateKey(home_ / "saalwacht.key", key_));
    fs::create_directories(trusted_);
    ASSERT_FALSE(crypto::savePublicKey(trusted_ / "lehrer.pub", key_.publicKey()));
  }
  std::string secured() const { return "trusted-keys = " + trusted_.string() + "\n"; }
  static std::string pcFingerprint(const StudentPc& pc) {
    std::string error;
    const auto key = crypto::loadPrivateKey(pc.stateDir() / "key" / "kursdienst.key", error);
    return key ? crypto::fingerprint(key->publicKey().bytes) : error;
  }
  std::string knownPcs() { return platform::readFile(home_ / "saalwacht.pcs").value_or(""); }
  void blankAll() { button(console_->mainWindow(), "alle_dunkelschalten_button")->click(); }

  crypto::PrivateKey key_ = crypto::PrivateKey::generate("lehrer");
  fs::path trusted_ = dir_.path() / "trusted";
};

TEST_F(SecuredConsoleEndToEnd, CommandsAndAScreenshotGoThroughTheChannelAndThePcsKeysArePinned) {
  pcSettings_["127.0.2.61"] = pcSettings_["127.0.2.62"] = secured();
  startConsole({"127.0.2.61", "127.0.2.62"});
  // Not secured while no PC is pinned; the thumbnails may meet the PCs first.
  EXPECT_EQ(console_->mainWindow().windowTitle().endsWith("Raum nicht gesichert"), knownPcs().empty())
      << console_->mainWindow().windowTitle().toStdString();
  blankAll();
  ASSERT_TRUE(within(8s, [&] { return blanked(*pcs_[0]) && blanked(*pcs_[1]) && allSent(); }));
  EXPECT_TRUE(within(3s, [&] { return stateOf(1) == "monitordunkel.bmp" && stateOf(2) == "monitordunkel.bmp"; }));
  EXPECT_TRUE(messages_.shown.empty());
  // First contact: each PC's key is pinned, shown on its seat, and the room is secured.
  const std::string known = knownPcs();
  for (int seat : {1, 2}) {
    const auto& pc = *pcs_[seat - 1];
    EXPECT_NE(known.find(pc.address() + " saalwacht-ed25519 "), std::string::npos) << known;
    EXPECT_EQ(seatButton(seat)->toolTip().toStdString(), "Schlüssel des PCs: " + pcFingerprint(pc));
  }
  EXPECT_FALSE(console_->mainWindow().windowTitle().contains("nicht gesichert"));

  button(console_->mainWindow(), "alle_zuruecksetzen_button")->click();
  EXPECT_TRUE(within(8s, [&] { return !blanked(*pcs_[0]) && !blanked(*pcs_[1]) && allSent(); }));
  choose(7);
  seatButton(1)->click();
  ASSERT_TRUE(within(15s, [&] { return !console_->screenshotBytes().isEmpty() && allSent(); })) << pcs_[0]->journal();
  TextMessage error;
  EXPECT_EQ(decodeJpeg(console_->screenshotBytes().toStdString(), error).size(), QSize(640, 480)) << error;
  // The open channels carried every command: no plain command was ever taken.
  EXPECT_EQ(pcs_[0]->journal().find("refused"), std::string::npos) << pcs_[0]->journal();
}

TEST_F(SecuredConsoleEndToEnd, RestartAndLogOffGoThroughTheChannelAndTheFirstOneDecides) {
  pcSettings_["127.0.2.71"] = pcSettings_["127.0.2.72"] = secured();
  startConsole({"127.0.2.71", "127.0.2.72"});
  blankAll();
  ASSERT_TRUE(within(8s, [&] { return blanked(*pcs_[0]) && blanked(*pcs_[1]) && allSent(); }))
      << pcs_[0]->helpers("swdkl").size() << " " << pcs_[1]->helpers("swdkl").size() << " " << allSent() << "\n"
      << pcs_[0]->journal();
  button(console_->mainWindow(), "alle_zuruecksetzen_button")->click();
  ASSERT_TRUE(within(8s, [&] { return !blanked(*pcs_[0]) && !blanked(*pcs_[1]) && allSent(); }));

  choose(8);
  seatButton(1)->click();
  button(console_->restartSeatDialog(), "Button1")->click();
  ASSERT_TRUE(within(5s, [&] { return pcs_[0]->helpers("swsdmsg").size() == 1 && allSent(); }));
  console_->mainWindow().action("Alleabmelden1")->trigger();
  button(console_->logOffAllDialog(), "Button1")->click();
  ASSERT_TRUE(within(5s, [&] { return pcs_[1]->helpers("swsdmsg").size() == 1 && allSent(); }));
  // Both PCs proved themselves and confirmed: nothing to tell the teacher.
  EXPECT_TRUE(messages_.shown.empty());
  ASSERT_TRUE(within(25s, [&] { return fs::exists(pcs_[0]->restartMarker()) && fs::exists(pcs_[1]->logOffMarker()); }));
  std::this_thread::sleep_for(1s);
  // The restart under way on the first PC is not followed by a log-off.
  EXPECT_FALSE(fs::exists(pcs_[0]->logOffMarker()));
  EXPECT_FALSE(fs::exists(pcs_[1]->restartMarker()));
  for (const auto& pc : pcs_) EXPECT_EQ(pc->journal().find("refused"), std::string::npos) << pc->journal();
}

// A secured PC tells its interfaces on its channel (here those its service
// is given: loopback has no hardware address), and the console keeps the
// address of the one it reached the PC on, else the first, in saalwacht.ini;
// no neighbour table is asked. An open PC tells nothing.
TEST_F(SecuredConsoleEndToEnd, APcsHardwareAddressIsLearntFromItsChannelAndKeptInTheIni) {
  pcSettings_["127.0.2.81"] = pcSettings_["127.0.2.82"] = secured();
  pcEnvironment_["127.0.2.81"]["KURSDIENST_INTERFACES"] = "02:00:00:00:81:01 10.9.9.9; 02:00:5e:00:81:02 127.0.2.81 fe80::81";
  pcEnvironment_["127.0.2.82"]["KURSDIENST_INTERFACES"] = "02:00:00:00:82:01 10.9.9.9; 02:00:00:00:82:02";
  pcEnvironment_["127.0.2.83"]["KURSDIENST_INTERFACES"] = "02:00:00:00:83:01 127.0.2.83";
  startConsole({"127.0.2.81", "127.0.2.82", "127.0.2.83"});
  blankAll();
  ASSERT_TRUE(within(8s, [&] { return blanked(*pcs_[0]) && blanked(*pcs_[1]) && blanked(*pcs_[2]) && allSent(); }));
  const auto ini = [&] { return platform::readFile(home_ / "saalwacht.ini").value_or(""); };
  EXPECT_TRUE(within(3s, [&] {
    return ini().find("mac1=02:00:5e:00:81:02") != std::string::npos &&
           ini().find("mac2=02:00:00:00:82:01") != std::string::npos;
  })) << ini();
  EXPECT_EQ(ini().find("mac3"), std::string::npos) << ini();
  EXPECT_EQ(console_->seats().at(1).hardwareAddress(), "02:00:5e:00:81:02");
  EXPECT_EQ(console_->seats().at(3).hardwareAddress(), "");
  button(console_->mainWindow(), "alle_zuruecksetzen_button")->click();
  EXPECT_TRUE(within(8s, [&] { return !blanked(*pcs_[0]) && !blanked(*pcs_[1]) && !blanked(*pcs_[2]) && allSent(); }));
  EXPECT_TRUE(messages_.shown.empty());
}

// The colour of a pixel of a display's screen, as ImageMagick reads it
// ("#RRGGBB"), or empty.
std::string colourAt(const std::string& display, int x, int y) {
  const std::string command = "import -display " + display + " -window root -crop 1x1+" + std::to_string(x) + "+" +
                              std::to_string(y) + " -depth 8 txt:- 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  // After the heading line ("# ImageMagick pixel enumeration: ...").
  const auto line = out.find('\n');
  const auto hash = line == std::string::npos ? line : out.find('#', line);
  return hash == std::string::npos ? std::string() : out.substr(hash, 7);
}

// Whether "#RRGGBB" is within a few steps of `rgb` on each channel: an
// encoded picture is not the exact colour.
bool near(const std::string& colour, std::uint32_t rgb) {
  if (colour.size() != 7 || colour.find_first_not_of("0123456789ABCDEFabcdef", 1) != std::string::npos) return false;
  const auto value = static_cast<std::uint32_t>(std::stoul(colour.substr(1), nullptr, 16));
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>(value >> shift & 0xff) - static_cast<int>(rgb >> shift & 0xff)) > 24) return false;
  }
  return true;
}

// The whole desktop in one colour, as its background picture (xsetroot's
// solid colour reads back black on Xvfb); true once the screen shows it
// (`display` says 1 even when it did).
bool paint(const std::string& display, std::uint32_t rgb) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06X", rgb);
  const std::string picture = "/tmp/saalwacht-paint-" + std::to_string(::getpid()) + ".png";
  std::system(("convert -size 640x480 'xc:" + std::string(colour) + "' " + picture + " && DISPLAY=" + display +
               " display -window root " + picture + " 2>/dev/null").c_str());
  std::remove(picture.c_str());
  return near(colourAt(display, 320, 240), rgb);
}

// "Lehrermonitor an Alle" with our stream sender as the teacher's server:
// four secured PCs, each on a desktop of its own, show the teacher's screen
// (encoded once, through their channels); a change reaches all four; a
// receiver killed on one PC gives its seat back with a mark; "Alle
// zurücksetzen" ends it on the others.
TEST_F(SecuredConsoleEndToEnd, TheTeachersScreenGoesToFourPcsAsOneStream) {
  const fs::path sender = testing::binDir() / "saalwacht-stream";
  if (!fs::exists(sender) || !fs::exists(testing::binDir() / "swempf")) GTEST_SKIP() << "built without GStreamer";
  testing::XvfbDisplay teacher;
  ASSERT_TRUE(teacher.start(640, 480)) << teacher.message();
  ASSERT_TRUE(paint(teacher.name(), 0xc83c14));
  const std::vector<std::string> pcs = {"127.0.12.1", "127.0.12.2", "127.0.12.3", "127.0.12.4"};
  std::vector<std::unique_ptr<testing::XvfbDisplay>> desktops;
  for (const auto& pc : pcs) {
    desktops.push_back(std::make_unique<testing::XvfbDisplay>());
    ASSERT_TRUE(desktops.back()->start(640, 480)) << desktops.back()->message();
    ASSERT_TRUE(paint(desktops.back()->name(), 0x143cc8));
    pcDisplay_[pc] = desktops.back()->name();
    pcSettings_[pc] = secured();
  }
  startConsole(pcs, "--display " + teacher.name() + " --listen 5962", 10000ms, sender.string());
  // The PCs' keys are pinned at first contact (the thumbnails make it).
  ASSERT_TRUE(within(20s, [&] {
    const std::string known = knownPcs();
    return std::count(known.begin(), known.end(), '\n') == 4;
  })) << knownPcs();
  const auto showing = [&](std::uint32_t colour) {
    for (const auto& desktop : desktops) {
      // Away from the middle, where the teacher's pointer is drawn into the stream.
      if (!near(colourAt(desktop->name(), 100, 100), colour) || !near(colourAt(desktop->name(), 540, 380), colour)) {
        return false;
      }
    }
    return true;
  };

  console_->teacherToAll();
  ASSERT_TRUE(within(30s, [&] { return showing(0xc83c14); }))
      << pcs_[0]->journal() << stateOf(1).toStdString() << " " << colourAt(desktops[0]->name(), 100, 100);
  EXPECT_TRUE(within(5s, [&] {
    for (int seat = 1; seat <= 4; ++seat) {
      if (stateOf(seat) == "monitor.bmp") return false;
    }
    return true;
  }));
  ASSERT_TRUE(paint(teacher.name(), 0x1ebe3c));
  EXPECT_TRUE(within(10s, [&] { return showing(0x1ebe3c); }));

  // The student of PC 2 gets rid of his receiver: his seat says so.
  const auto receivers = pcs_[1]->helpers("swempf");
  ASSERT_EQ(receivers.size(), 1u);
  ::kill(receivers[0], SIGKILL);
  EXPECT_TRUE(within(10s, [&] { return stateOf(2) == "monitor.bmp" && seatButton(2)->mark() == SeatButton::Mark::Failed; }))
      << stateOf(2).toStdString();

  button(console_->mainWindow(), "alle_zuruecksetzen_button")->click();
  EXPECT_TRUE(within(15s, [&] {
    for (const auto& pc : pcs_) {
      if (!pc->helpers("swempf").empty()) return false;
    }
    return true;
  }));
  for (const auto& desktop : desktops) EXPECT_TRUE(near(colourAt(desktop->name(), 100, 100), 0x143cc8)) << desktop->name();
}

// A secured PC's screen reaches its thumbnail only through the channel: its
// service starts the VNC server on a socket of its own, and nothing of the
// PC listens for VNC on the network.
TEST_F(SecuredConsoleEndToEnd, AThumbnailComesThroughTheChannelFromAServerTheServiceStarted) {
  pcSettings_["127.0.2.67"] = secured();
  startConsole({"127.0.2.67"});
  ASSERT_TRUE(within(20s, [&] { return !console_->viewer(1)->frame().isNull(); })) << pcs_[0]->journal();
  EXPECT_EQ(pcs_[0]->helpers("x11vnc").size(), 1u);
  const std::string tcp = platform::readFile("/proc/net/tcp").value_or("");
  // 127.0.2.67 as the kernel writes it, listening (state 0A) on any port.
  std::istringstream lines(tcp);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("4302007F:") != std::string::npos && line.find(" 0A ") != std::string::npos &&
                 line.find("4302007F:0FA0") == std::string::npos)
        << "the PC listens beside its service: " << line;
  }
  EXPECT_NE(knownPcs().find("127.0.2.67 "), std::string::npos);
}

TEST_F(SecuredConsoleEndToEnd, AnImpostorAnOpenAnswerAndARelayAtAPinnedPcAreRefusedAndTold) {
  for (const char* pc : {"127.0.2.63", "127.0.2.64", "127.0.2.65", "127.0.2.66"}) pcSettings_[pc] = secured();
  startConsole({"127.0.2.63", "127.0.2.64", "127.0.2.65", "127.0.2.66"});
  blankAll();
  ASSERT_TRUE(within(8s, [&] { return blanked(*pcs_[0]) && blanked(*pcs_[1]) && blanked(*pcs_[2]) && allSent(); }));
  button(console_->mainWindow(), "alle_zuruecksetzen_button")->click();
  ASSERT_TRUE(within(8s, [&] { return !blanked(*pcs_[0]) && !blanked(*pcs_[1]) && !blanked(*pcs_[2]) && allSent(); }));
  ASSERT_TRUE(messages_.shown.empty());
  const std::string pinnedImpostorSeat = pcFingerprint(*pcs_[0]);

  // Seat 1: the student plays the PC with a key of his own (a service on its address with a new key).
  pcs_[0]->stop();
  fs::remove_all(pcs_[0]->stateDir() / "key");
  ASSERT_TRUE(pcs_[0]->start());
  const std::string impostor = pcFingerprint(*pcs_[0]);
  ASSERT_NE(impostor, pinnedImpostorSeat);
  // Seat 2: an open service answers on the pinned PC's address.
  pcs_[1]->stop();
  std::error_code ignored;
  fs::remove(pcs_[1]->settingsFile(), ignored);
  ASSERT_TRUE(pcs_[1]->start());
  // Seat 3: a relay on its address passes everything to the classmate's PC of seat 4.
  pcs_[2]->stop();
  Relay relay(pcs_[2]->address(), pcs_[3]->address());

  blankAll();
  ASSERT_TRUE(within(10s, [&] { return allSent() && messages_.shown.size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(blanked(*pcs_[0]));
  EXPECT_FALSE(blanked(*pcs_[1]));  // the open service would have taken a plain "10"
  EXPECT_GE(relay.relayed.load(), 1);
  EXPECT_TRUE(blanked(*pcs_[3]));  // by its own seat's command only
  for (int seat : {1, 2, 3}) {
    EXPECT_EQ(seatButton(seat)->mark(), SeatButton::Mark::Failed) << seat;
    EXPECT_EQ(stateOf(seat), "monitor.bmp") << seat;
  }
  const QString notice = messages_.shown[0].text;
  EXPECT_TRUE(notice.contains(QString::fromStdString(pinnedImpostorSeat))) << notice.toStdString();
  EXPECT_TRUE(notice.contains(QString::fromStdString(impostor))) << notice.toStdString();
  EXPECT_TRUE(notice.contains("127.0.2.64: antwortet ohne seinen bekannten Schlüssel")) << notice.toStdString();
  EXPECT_TRUE(notice.contains(QString::fromStdString(pcFingerprint(*pcs_[3])))) << notice.toStdString();
  EXPECT_TRUE(seatButton(1)->toolTip().contains(QString::fromStdString(impostor)));

  // The pinned keys stay as they were.
  const std::string known = knownPcs();
  EXPECT_NE(known.find("127.0.2.63 "), std::string::npos);
  EXPECT_EQ(std::count(known.begin(), known.end(), '\n'), 4) << known;
}

TEST_F(ConsoleEndToEnd, TheFirstStartMakesAPrivateKeyThatTheDialogShowsAndExports) {
  startConsole({"127.0.2.44"});
  const fs::path file = home_ / "saalwacht.key";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string error;
  const auto made = crypto::loadPrivateKey(file, error);
  ASSERT_TRUE(made) << error;
  auto& dialog = console_->consoleKeyDialog();
  console_->mainWindow().findChild<QAction*>("Konsolenschluessel1")->trigger();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.findChild<QLabel*>("Fingerabdruck")->text().toStdString(),
            crypto::fingerprint(made->publicKey().bytes));
  messages_.saveAs = QString::fromStdString((dir_.path() / "export.pub").string());
  button(dialog, "Exportieren_Button")->click();
  EXPECT_EQ(platform::readFile(dir_.path() / "export.pub"), crypto::formatPublicKey(made->publicKey()));
  // The PC takes the exported key: the same console commands it.
  console_.reset();
  pcs_.clear();
  pcSettings_["127.0.2.45"] = "trusted-keys = " + dir_.path().string() + "/trusted\n";
  fs::create_directories(dir_.path() / "trusted");
  fs::copy_file(dir_.path() / "export.pub", dir_.path() / "trusted" / "lehrer.pub");
  fs::remove(home_ / "saalwacht.bmp");  // the second start writes it again; the key stays
  startConsole({"127.0.2.45"});
  choose(4);
  seatButton(1)->click();
  EXPECT_TRUE(within(5s, [&] { return blanked(*pcs_[0]); }));
}

TEST_F(ConsoleEndToEnd, ADamagedKeyEndsTheStartWithAMessage) {
  fs::create_directories(home_);
  std::ofstream(home_ / "saalwacht.key") << "saalwacht-ed25519-private kaputt\n";
  fs::permissions(home_ / "saalwacht.key", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(home_ / "saalwacht.ini") << "[Raum]\n";
  TextMessage error;
  fs::copy_file(SAALWACHT_DEFAULT_PICTURE_STORE, home_ / "saalwacht.bmp");
  ASSERT_TRUE(writeRemotePassword(home_ / "saalwacht.bmp", "demo1234", error)) << error;
  Console console(ConsolePaths{testing::binDir() / "saalwacht", testing::binDir(), home_},
                  ConsoleServices{*launcher_, *processes_, echo_, messages_});
  const auto failed = console.start();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->contains("saalwacht.key")) << failed->toStdString();
  EXPECT_TRUE(failed->startsWith("Der Schlüssel dieser Lehrerkonsole")) << failed->toStdString();
}

TEST_F(ConsoleEndToEnd, BlankToggleRefusalAndTheResetOfOneSeat) {
  startConsole({"127.0.2.1", "127.0.2.2", "offline-pc.invalid"});
  auto& pc1 = *pcs_[0];
  auto& w = console_->mainWindow();
  // The default action needs a normal seat.
  EXPECT_EQ(w.actionList()->currentIndex(), 1);

  choose(4);
  seatButton(1)->click();
  // Dark once the PC has taken the command.
  ASSERT_TRUE(within(5s, [&] { return stateOf(1) == "monitordunkel.bmp"; }));
  EXPECT_FALSE(button(w, "lehrer_an_alle_button")->isEnabled());
  ASSERT_TRUE(within(5s, [&] { return blanked(pc1); }));
  // The service writes its flag just after the helper has started.
  EXPECT_TRUE(within(5s, [&] { return platform::readFile(pc1.flagFile()) == "1"; }));

  choose(1);
  seatButton(1)->click();
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text, "Zur Nutzung dieser Aktion erst ALLE ZURÜCKSETZEN wählen!");

  // Clicked again through the list: the seat is reset and the buttons come back.
  choose(4);
  seatButton(1)->click();
  ASSERT_TRUE(within(5s, [&] { return stateOf(1) == "monitor.bmp"; }));
  EXPECT_TRUE(button(w, "lehrer_an_alle_button")->isEnabled());
  ASSERT_TRUE(within(5s, [&] { return !blanked(pc1) && platform::readFile(pc1.flagFile()) == "0"; }));

  // The same two steps through the seat menu leave the same buttons.
  console_->seatMenuAction(2, 4);
  ASSERT_TRUE(within(5s, [&] { return stateOf(2) == "monitordunkel.bmp"; }));
  EXPECT_FALSE(button(w, "lehrer_an_alle_button")->isEnabled());
  console_->seatMenuAction(2, 4);
  ASSERT_TRUE(within(5s, [&] { return stateOf(2) == "monitor.bmp"; }));
  EXPECT_TRUE(button(w, "lehrer_an_alle_button")->isEnabled());
  EXPECT_TRUE(button(w, "alle_dunkelschalten_button")->isEnabled());
  // A seat whose PC does not answer takes no clicks.
  choose(4);
  seatButton(3)->click();
  EXPECT_EQ(stateOf(3), "monitor.bmp");
  EXPECT_TRUE(within(5s, [&] { return allSent(); }));
  EXPECT_EQ(messages_.shown.size(), 1u);
}

TEST_F(ConsoleEndToEnd, MessageToAllCarriesTheTextAsSent) {
  startConsole({"127.0.2.21", "127.0.2.22", "offline-pc.invalid"});
  auto& w = console_->mainWindow();
  button(w, "nachricht_an_alle_button")->click();
  auto& dialog = console_->messageDialog();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.target(), "ALLE");
  button(dialog, "Button1")->click();
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text, "Sie müssen zuerst noch einen Nachrichtentext eingeben!");

  const QString text = QStringLiteral("Grüße an „alle“: \"Bitte speichern!\"\nZweite Zeile – Ä Ö Ü ß");
  dialog.textField()->setPlainText(text);
  button(dialog, "Button1")->click();
  EXPECT_FALSE(dialog.isVisible());
  // Typing on after "Senden" changes nothing that is under way.
  dialog.textField()->setPlainText(QStringLiteral("später"));
  for (int i = 0; i < 2; ++i) {
    // Its command line, once it has one (a process just started may not yet).
    std::vector<std::string> args;
    ASSERT_TRUE(within(5s, [&] {
      const auto windows = pcs_[i]->helpers("swmsg");
      if (windows.size() != 1) return false;
      args = StudentPc::arguments(windows[0]);
      return !args.empty();
    })) << i;
    ASSERT_EQ(args.size(), 2u);
    // Every character here exists in Windows-1252, the wire's code page.
    EXPECT_EQ(args[1], "Grüße an „alle“: \"Bitte speichern!\"\r\nZweite Zeile – Ä Ö Ü ß");
  }

  // To one seat, through the action list: only that PC gets it.
  choose(5);
  seatButton(2)->click();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.target(), "127.0.2.22");
  dialog.textField()->setPlainText(QStringLiteral("Nur für dich"));
  button(dialog, "Button1")->click();
  ASSERT_TRUE(within(5s, [&] { return pcs_[1]->helpers("swmsg").size() == 2; }));
  EXPECT_EQ(pcs_[0]->helpers("swmsg").size(), 1u);
}

TEST_F(ConsoleEndToEnd, ShutdownOfOneSeatAndOfAll) {
  startConsole({"127.0.2.31", "127.0.2.32", "127.0.2.33"});
  choose(6);
  seatButton(2)->click();
  auto& one = console_->shutdownSeatDialog();
  EXPECT_TRUE(one.isVisible());
  EXPECT_EQ(one.findChild<QLabel*>(QStringLiteral("Label3"))->text(), "127.0.2.32");
  button(one, "Button1")->click();
  // The notice shows, and 16.5 s later the power-off stand-in runs.
  ASSERT_TRUE(within(5s, [&] { return pcs_[1]->helpers("swsdmsg").size() == 1; }));
  EXPECT_TRUE(pcs_[0]->helpers("swsdmsg").empty());

  console_->shutdownAllAsked();
  EXPECT_TRUE(console_->shutdownAllDialog().isVisible());
  button(console_->shutdownAllDialog(), "Button1")->click();
  ASSERT_TRUE(within(5s, [&] { return pcs_[0]->helpers("swsdmsg").size() == 1 && pcs_[2]->helpers("swsdmsg").size() == 1; }));
  ASSERT_TRUE(within(25s, [&] {
    return fs::exists(pcs_[0]->powerOffMarker()) && fs::exists(pcs_[1]->powerOffMarker()) &&
           fs::exists(pcs_[2]->powerOffMarker());
  }));
}

// Restart and log-off go as the shutdown does: a question, the notice on the
// PC, and after it that PC's stand-in only; a seat is normal once its PC took it.
struct Ending {
  std::vector<std::string> seats;
  int action;  // in the action list and the seat menu
  ShutdownSeatDialog& (Console::*seatDialog)();
  const char* allItem;  // of the main menu
  ShutdownAllDialog& (Console::*allDialog)();
  const char* notice;   // the notice helper's argument
  fs::path (StudentPc::*marker)() const;
};

class ConsoleEndingEndToEnd : public ConsoleEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleEndingEndToEnd, OfOneSeatAndOfAll) {
  const Ending cases[] = {
      {{"127.0.2.81", "127.0.2.82", "127.0.2.83"}, 8, &Console::restartSeatDialog, "Alleneustarten1",
       &Console::restartAllDialog, "neustart", &StudentPc::restartMarker},
      {{"127.0.2.91", "127.0.2.92", "127.0.2.93"}, 9, &Console::logOffSeatDialog, "Alleabmelden1",
       &Console::logOffAllDialog, "abmelden", &StudentPc::logOffMarker},
  };
  const Ending& e = cases[GetParam()];
  startConsole(e.seats);
  // Seat 3 dark first: the class-wide act brings it back to normal.
  choose(4);
  seatButton(3)->click();
  ASSERT_TRUE(within(8s, [&] { return console_->seats().state(3) == SeatState::Dark; }));

  choose(e.action);
  seatButton(2)->click();
  auto& one = (console_.get()->*e.seatDialog)();
  EXPECT_TRUE(one.isVisible());
  EXPECT_EQ(one.findChild<QLabel*>(QStringLiteral("Label3"))->text(), QString::fromStdString(e.seats[1]));
  button(one, "Button2")->click();  // "NEIN": nothing goes out
  EXPECT_FALSE(one.isVisible());
  seatButton(2)->click();
  button(one, "Button1")->click();
  ASSERT_TRUE(within(5s, [&] { return pcs_[1]->helpers("swsdmsg").size() == 1; }));
  const auto args = StudentPc::arguments(pcs_[1]->helpers("swsdmsg").at(0));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], e.notice);
  EXPECT_TRUE(pcs_[0]->helpers("swsdmsg").empty());

  console_->mainWindow().action(e.allItem)->trigger();
  auto& all = (console_.get()->*e.allDialog)();
  EXPECT_TRUE(all.isVisible());
  button(all, "Button1")->click();
  EXPECT_FALSE(all.isVisible());
  ASSERT_TRUE(within(5s, [&] {
    return pcs_[0]->helpers("swsdmsg").size() == 1 && pcs_[2]->helpers("swsdmsg").size() == 1;
  }));
  EXPECT_TRUE(within(5s, [&] { return console_->seats().state(3) == SeatState::Normal; }));
  ASSERT_TRUE(within(25s, [&] {
    return std::all_of(pcs_.begin(), pcs_.end(), [&](const auto& pc) { return fs::exists(((*pc).*e.marker)()); });
  }));
  for (const auto& pc : pcs_) {
    int acts = 0;
    for (const auto& marker : {pc->powerOffMarker(), pc->restartMarker(), pc->logOffMarker()}) acts += fs::exists(marker);
    EXPECT_EQ(acts, 1) << pc->address();
  }
}

INSTANTIATE_TEST_SUITE_P(RestartAndLogOff, ConsoleEndingEndToEnd, ::testing::Values(0, 1));

TEST_F(ConsoleEndToEnd, ScreenshotSavedUnchangedPrintedAndCancelled) {
  startConsole({"127.0.2.41"});
  choose(7);
  seatButton(1)->click();
  auto& window = console_->screenshotWindow();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.windowTitle().startsWith("Screenshot 127.0.2.41 - ")) << window.windowTitle().toStdString();
  ASSERT_TRUE(within(15s, [&] { return !console_->screenshotBytes().isEmpty(); }));
  EXPECT_TRUE(button(window, "Save_Button")->isEnabled());
  TextMessage error;
  const QImage picture = decodeJpeg(console_->screenshotBytes().toStdString(), error);
  EXPECT_EQ(picture.size(), QSize(640, 480)) << error;

  const QByteArray received = console_->screenshotBytes();
  messages_.saveAs = QString::fromStdString((dir_.path() / "bild.jpg").string());
  button(window, "Save_Button")->click();
  EXPECT_EQ(messages_.proposedFile, window.windowTitle() + ".jpg");
  EXPECT_EQ(platform::readFile(dir_.path() / "bild.jpg"), received.toStdString());
  EXPECT_FALSE(window.isVisible());

  seatButton(1)->click();
  ASSERT_TRUE(within(15s, [&] { return !console_->screenshotBytes().isEmpty(); }));
  messages_.printTo = QString::fromStdString((dir_.path() / "druck.pdf").string());
  button(window, "Druck_Button")->click();
  const auto pdf = platform::readFile(dir_.path() / "druck.pdf").value_or("");
  EXPECT_EQ(pdf.rfind("%PDF", 0), 0u);
  EXPECT_GT(pdf.size(), 10'000u);  // the picture is in it
  EXPECT_FALSE(window.isVisible());

  // Cancelled while waiting: the window goes once the exchange has ended.
  seatButton(1)->click();
  button(window, "Cancel_Button")->click();
  EXPECT_TRUE(within(15s, [&] { return !window.isVisible() && allSent(); }));
  EXPECT_TRUE(console_->screenshotBytes().isEmpty());
  // And the next one works.
  seatButton(1)->click();
  EXPECT_TRUE(within(15s, [&] { return !console_->screenshotBytes().isEmpty(); }));

  // Asked again at once: the older request ends, the window waits for the newer one.
  button(window, "Cancel_Button")->click();
  seatButton(1)->click();
  seatButton(1)->click();
  EXPECT_TRUE(within(15s, [&] { return !console_->screenshotBytes().isEmpty() && allSent(); }));
  EXPECT_TRUE(window.isVisible());
}

TEST_F(ConsoleEndToEnd, ABlankedPcThatComesBackIsBlankedAgain) {
  startConsole({"127.0.2.51", "127.0.2.52"});
  choose(4);
  seatButton(1)->click();
  ASSERT_TRUE(within(5s, [&] { return blanked(*pcs_[0]); }));
  // The PC goes off the network and comes back freshly started.
  echo_.set("127.0.2.51", false);
  ASSERT_TRUE(within(5s, [&] { return !seatButton(1)->isEnabled(); }));
  EXPECT_EQ(stateOf(1), "monitordunkel.bmp");
  pcs_[0]->stop();
  fs::remove(pcs_[0]->flagFile());
  ASSERT_TRUE(within(5s, [&] { return !blanked(*pcs_[0]); }));
  ASSERT_TRUE(pcs_[0]->start());
  echo_.set("127.0.2.51", true);
  EXPECT_TRUE(within(8s, [&] { return seatButton(1)->isEnabled() && blanked(*pcs_[0]); }));
}

TEST_F(ConsoleEndToEnd, CloseSequenceResetsEveryReachablePc) {
  startConsole({"127.0.2.61", "127.0.2.62", "127.0.2.250"});
  button(console_->mainWindow(), "alle_dunkelschalten_button")->click();
  ASSERT_TRUE(within(5s, [&] { return blanked(*pcs_[0]) && blanked(*pcs_[1]); }));
  // A seat that answers the echo but runs no service costs its connect time only.
  echo_.set("127.0.2.250", true);
  ASSERT_TRUE(within(5s, [&] { return seatButton(3)->isEnabled(); }));
  console_->requestClose();
  EXPECT_TRUE(console_->closing());
  ASSERT_TRUE(within(20s, [&] { return console_->closed(); }));
  EXPECT_TRUE(allSent());
  EXPECT_FALSE(blanked(*pcs_[0]));
  EXPECT_EQ(platform::readFile(pcs_[0]->flagFile()), "0");
  EXPECT_EQ(platform::readFile(pcs_[1]->flagFile()), "0");
  for (int seat = 1; seat <= 3; ++seat) EXPECT_EQ(stateOf(seat), "monitor.bmp");
}

TEST_F(ConsoleEndToEnd, APcWithoutItsServiceIsNotDrawnBlankedAndIsNamed) {
  noService_ = {"127.0.2.99"};
  startConsole({"127.0.2.91", "127.0.2.99"});
  auto& w = console_->mainWindow();
  button(w, "alle_dunkelschalten_button")->click();
  ASSERT_TRUE(within(8s, [&] { return allSent() && messages_.shown.size() == 1; }));
  EXPECT_TRUE(within(5s, [&] { return blanked(*pcs_[0]); }));
  EXPECT_EQ(stateOf(1), "monitordunkel.bmp");
  EXPECT_EQ(stateOf(2), "monitor.bmp");
  EXPECT_EQ(seatButton(2)->mark(), SeatButton::Mark::Failed);
  EXPECT_EQ(seatButton(2)->toolTip(), "keine Verbindung (läuft dort kursdienst?)");
  const QString said = messages_.shown[0].text;
  EXPECT_TRUE(said.contains("127.0.2.99: keine Verbindung")) << said.toStdString();
  EXPECT_FALSE(said.contains("127.0.2.91")) << said.toStdString();

  // A message to that PC says so too, and the dialog does not just close.
  button(w, "alle_zuruecksetzen_button")->click();
  ASSERT_TRUE(within(8s, [&] { return allSent() && messages_.shown.size() == 2; }));
  choose(5);
  seatButton(2)->click();
  console_->messageDialog().textField()->setPlainText(QStringLiteral("Hallo"));
  button(console_->messageDialog(), "Button1")->click();
  ASSERT_TRUE(within(8s, [&] { return messages_.shown.size() == 3; }));
  EXPECT_TRUE(messages_.shown[2].text.contains("127.0.2.99")) << messages_.shown[2].text.toStdString();
  // None of them held the console.
  EXPECT_EQ(messages_.notified, 3);
}

TEST_F(ConsoleEndToEnd, ADeletedBlankedSeatsPcIsFreeAndItsPlaceStartsNormal) {
  startConsole({"127.0.2.93", "127.0.2.94"});
  choose(4);
  seatButton(1)->click();
  ASSERT_TRUE(within(5s, [&] { return blanked(*pcs_[0]) && stateOf(1) == "monitordunkel.bmp"; }));
  const auto sentBefore = pcs_[1]->helpers("swdkl").size();

  console_->beginEditing();
  console_->deleteSeat(1);
  // The new seat takes the free place; it is another PC and starts normal.
  console_->addSeat();
  console_->seatNameDialog().nameField()->setText("127.0.2.96");
  button(console_->seatNameDialog(), "Button1")->click();
  EXPECT_EQ(stateOf(1), "monitor.bmp");
  console_->savePlan();
  // Saving returned the PC that left the plan to normal.
  EXPECT_TRUE(within(8s, [&] { return !blanked(*pcs_[0]) && platform::readFile(pcs_[0]->flagFile()) == "0"; }));
  EXPECT_EQ(stateOf(1), "monitor.bmp");
  // The seat whose name stayed got nothing.
  within(1500ms, [] { return false; });
  EXPECT_EQ(pcs_[1]->helpers("swdkl").size(), sentBefore);
  EXPECT_TRUE(seatButton(2)->isEnabled());

  console_->requestClose();
  ASSERT_TRUE(within(20s, [&] { return console_->closed(); }));
  EXPECT_FALSE(blanked(*pcs_[0]));
  EXPECT_EQ(platform::readFile(pcs_[0]->flagFile()), "0");
}

TEST_F(ConsoleEndToEnd, ScreenSharingRunsTheConfiguredProgramsWithTheirCommandLines) {
  startConsole({"127.0.2.71", "127.0.2.72", "offline-pc.invalid", "127.0.2.73"});
  // The programs see their file name as their first argument.
  const std::string server = "tvncserver", viewer = "tvncviewer";
  choose(0);
  seatButton(1)->click();
  choose(1);
  seatButton(2)->click();
  ASSERT_TRUE(within(5s, [&] { return vncLog().size() == 2; }));
  // Viewers run side by side, so their lines may come in either order. They
  // reach the PCs through a door on this PC's loopback (a port of its own).
  EXPECT_EQ(sorted(doors(vncLog()), 0, 2),
            sorted({viewer + "|-fullscreen|-password|demo1234|127.0.0.1::DOOR",
                    viewer + "|-viewonly|-password|demo1234|127.0.0.1::DOOR|-scale|0.5"}));

  // Teacher screen to one seat: the server starts once, the seat gets the hand-over.
  choose(3);
  seatButton(2)->click();
  // The server starts as a step of its own; the seat gets it once it runs.
  EXPECT_TRUE(within(5s, [&] { return console_->serverMarked(); }));
  // The hand-over runs as a second process of the server's name and ends by
  // itself; the seat shows the teacher screen once it has succeeded.
  ASSERT_TRUE(within(5s, [&] { return vncLog().size() >= 4 && stateOf(2) == "monitorlehrer.bmp"; }));
  ASSERT_TRUE(within(5s, [&] { return processes_->count("tvncserver") == 1; }));
  EXPECT_EQ(vncLog()[2], server + "|-forever|-localhost");
  EXPECT_EQ(vncLog()[3], server + "|-connect|127.0.2.72");
  // Again: the teacher screen goes back, the server stops.
  seatButton(2)->click();
  EXPECT_EQ(stateOf(2), "monitor.bmp");
  EXPECT_TRUE(within(5s, [&] { return processes_->count("tvncserver") == 0; }));

  // A student screen to all: the source red, the other answering seats green.
  choose(2);
  seatButton(1)->click();
  EXPECT_TRUE(console_->actionLocked());
  // The loop goes from seat to seat.
  ASSERT_TRUE(within(10s, [&] { return !console_->loopRunning(); }));
  EXPECT_EQ(stateOf(1), "monitorschuelerrot.bmp");
  EXPECT_EQ(stateOf(2), "monitorschuelergruen.bmp");
  EXPECT_EQ(stateOf(3), "monitor.bmp");
  EXPECT_EQ(stateOf(4), "monitorschuelergruen.bmp");
  EXPECT_TRUE(console_->actionLocked());
  const auto log = doors(vncLog());
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(sorted(log, 4, 6), sorted({viewer + "|-fullscreen|-password|demo1234|127.0.0.1::DOOR",
                                       server + "|-forever|-localhost"}));
  EXPECT_EQ(log[6], server + "|-connect|127.0.2.72");
  EXPECT_EQ(log[7], server + "|-connect|127.0.2.73");
  button(console_->mainWindow(), "alle_zuruecksetzen_button")->click();
  EXPECT_FALSE(console_->actionLocked());
  EXPECT_TRUE(within(5s, [&] { return processes_->count("tvncserver") == 0; }));
  EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(ConsoleEndToEnd, AServerThatNeverAppearsEndsTheWaitWithAMessage) {
  // A start script runs as its shell, never as a process of its own name.
  const auto script = vnc_ / "startserver";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  startConsole({"127.0.2.81"}, "-forever", 1000ms, script.string());
  choose(3);
  seatButton(1)->click();
  ASSERT_TRUE(within(5s, [&] { return messages_.shown.size() == 1; }));
  EXPECT_TRUE(messages_.shown[0].text.contains(QString::fromStdString(script.string()))) << messages_.shown[0].text.toStdString();
  EXPECT_FALSE(console_->serverMarked());
}

}  // namespace
}  // namespace saalwacht::console
