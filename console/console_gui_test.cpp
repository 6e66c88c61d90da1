// The console's windows, started for real on the offscreen platform.

#include <QApplication>
#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest/QTest>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <sys/wait.h>
#include <QToolButton>
#include <QPrinter>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <optional>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "console/classroom/console_key.h"
#include "console/classroom/power_on.h"
#include "console/classroom/process_ending.h"
#include "console/classroom/reachability_monitor.h"
#include "console/classroom/seats.h"
#include "console/console.h"
#include "console/core/console_home.h"
#include "console/core/interface_texts.h"
#include "console/core/profile_file.h"
#include "console/message_display.h"
#include "console/windows/pictures.h"
#include "crypto/signing.h"
#include "console/thumbnail_viewer.h"
#include "platform/echo.h"
#include "platform/launcher.h"
#include "platform/neighbours.h"
#include "platform/processes.h"
#include "platform/posix/spawn_posix.h"
#include "platform/system.h"
#include "console_fakes.h"
#include "temp_dir.h"
#include "vnc_test_server.h"

// QT_BEGIN_NAMESPACE opens Qt's own namespace when Qt is built with one, so this PrintTo sits
// where GoogleTest's argument-dependent lookup finds it for QString. A failed EXPECT_EQ on two
// QStrings then prints both texts quoted and in UTF-8 instead of as raw bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace saalwacht::console {
namespace {

namespace fs = std::filesystem;

using testing::FakeEcho;
using testing::RecordingMessages;
using testing::within;

// A program the fake launcher started; the test ends it, or it ends when the
// console asks.
struct FakeProgram : platform::StartedProgram {
  // The program's state lives apart from its handle and is shared through a shared_ptr. The
  // console owns the FakeProgram handle while the launcher keeps the State in `programs`, so a
  // test can still end or inspect a program after the console has dropped its handle.
  struct State {
    std::string file;
    std::optional<int> status;
    std::function<void(int)> onExit;
    // Only the first end counts: once `status` is set, a later requestEnd, kill or test-driven end
    // changes nothing. A program that was asked to end and was then killed keeps its first status.
    void end(int code) {
      if (status) return;
      status = code;
      // The callback is taken out with std::exchange before it runs, so a callback that ends the
      // program again or installs a new callback neither runs twice nor calls back into itself.
      if (auto call = std::exchange(onExit, {})) call(code);
    }
  };
  explicit FakeProgram(std::shared_ptr<State> state) : state(std::move(state)) {}
  // Clearing onExit means that ending the State later, through the launcher's list or through
  // FakeProcesses, no longer calls whatever the console registered through this handle once the
  // handle is gone.
  ~FakeProgram() override { state->onExit = nullptr; }
  std::optional<int> exitStatus() override { return state->status; }
  // A callback registered after the end is called at once with the stored status, so the console
  // sees the end whatever the order of calls. Otherwise the callback is kept, and a second
  // registration replaces the first.
  void onExit(std::function<void(int)> call) override {
    if (state->status) {
      call(*state->status);
    } else {
      state->onExit = std::move(call);
    }
  }
  // requestEnd and kill both end the program at once, each with its own status.
  // FakeProcesses::Handle uses the same two codes, so a test can tell which way a program was
  // ended.
  void requestEnd() override { state->end(143); }
  void kill() override { state->end(137); }
  std::shared_ptr<State> state;
};

struct FakeLauncher : platform::ProgramLauncher {
  // Every call is recorded, including the calls start() makes, so count() sees program starts as
  // well as opened files. whenOpened runs before `result` is read, so a hook can change the result
  // of this very call.
  int open(const std::string& file, const std::string& parameters) override {
    opened.push_back({file, parameters});
    if (whenOpened) whenOpened(file, parameters);
    return result;
  }
  std::unique_ptr<platform::StartedProgram> start(const std::string& file, const std::string& parameters,
                                                  int& code) override {
    code = open(file, parameters);
    // A result of 32 or less counts as a failed start here: no program comes back, and `code`
    // carries the result to the caller. Only above that is a State created and listed.
    if (code <= 32) return nullptr;
    auto state = std::make_shared<FakeProgram::State>();
    state->file = file;
    programs.push_back(state);
    // The hook runs after the State is already in `programs`. A hook that ends the program at
    // once, as the failing-server cases do, therefore leaves a listed program with a status, which
    // running() no longer counts.
    if (whenStarted) whenStarted(file, parameters, state);
    return std::make_unique<FakeProgram>(state);
  }
  // How often `file` was started with `parameters`.
  int count(const std::string& file, const std::string& parameters) const {
    // Matches file and parameters exactly. handOvers("pc1") counts only starts of kServer whose
    // parameters are "-connect pc1", and serverStarts() counts only those whose parameters are
    // "-forever".
    return static_cast<int>(std::count(opened.begin(), opened.end(), std::pair(file, parameters)));
  }
  // Started programs of this file name that still run.
  int running(std::string_view name) const {
    // Compares only the last path element with `name`. A program started as "/opt/vnc/tvncserver"
    // therefore counts for running("tvncserver") until it has a status.
    return static_cast<int>(std::count_if(programs.begin(), programs.end(), [name](const auto& program) {
      return !program->status && fs::path(program->file).filename() == name;
    }));
  }
  std::vector<std::pair<std::string, std::string>> opened;
  std::vector<std::shared_ptr<FakeProgram::State>> programs;
  // Defaults to a successful start; a test sets another value to make every following open or
  // start fail until it sets the value back.
  int result = platform::kLaunchStarted;
  std::function<void(const std::string&, const std::string&)> whenOpened;
  std::function<void(const std::string&, const std::string&, const std::shared_ptr<FakeProgram::State>&)> whenStarted;
};

// Keeps the magic packets instead of sending them; `answering` is the echo
// test's list, so a PC "starts" when its packet arrives.
struct FakeWakeSender : WakeSender {
  // Each packet is kept together with the PC address it was meant for, and then whenSent runs.
  // This lets a test mark a PC as answering the moment its packet goes out.
  void send(const QByteArray& packet, const QString& pcAddress) override {
    sent.push_back({packet, pcAddress});
    if (whenSent) whenSent(packet);
  }
  // Only the last route is kept, so a test can compare it with the room's configured targets and
  // port.
  void route(std::vector<QHostAddress> targets, quint16 port) override { routed = {std::move(targets), port}; }
  std::pair<std::vector<QHostAddress>, quint16> routed;
  std::vector<std::pair<QByteArray, QString>> sent;
  std::function<void(const QByteArray&)> whenSent;
};

// Names resolve only when they are dotted addresses: the tests' seat names
// (pc1, ...) must never reach the school's name service.
struct FakeNeighbours : platform::NeighbourTable {
  // The mutex is also taken by the tests' writes to `table`, so a test can fill the table under
  // the lock while the console may already be reading it. entries() returns a copy taken under the
  // lock.
  std::vector<platform::Neighbour> entries() override {
    std::lock_guard lock(mutex);
    return table;
  }
  std::string ipv4Of(const std::string& name) override {
    return QHostAddress(QString::fromStdString(name)).protocol() == QAbstractSocket::IPv4Protocol ? name : "";
  }
  std::mutex mutex;
  std::vector<platform::Neighbour> table;
};

// The processes by name: those `running` says, and the programs the fake
// launcher started that still run.
struct FakeProcesses : platform::ProcessControl {
  explicit FakeProcesses(FakeLauncher& launcher) : launcher(launcher) {}
  // Every look at the process list for a name is counted in `looks`; the background-server test
  // uses that count to limit how often the console may poll.
  int count(std::string_view name) override {
    ++looks[std::string(name)];
    return running_(name);
  }
  // Adds the processes a test declared in `running` to the launcher's programs of that file name
  // that still run. Unlike count() it adds no look, so the fake uses it for its own work.
  int running_(std::string_view name) {
    // `running` is checked with count() first so that asking about an unknown name does not insert
    // a zero entry into the map.
    return (running.count(std::string(name)) ? running[std::string(name)] : 0) + launcher.running(name);
  }
  // Records the name and lowers the declared count by one, never below zero, then reports success
  // whatever was running. Programs started through the launcher are left untouched.
  bool terminateFirst(std::string_view name) override {
    terminated.push_back(std::string(name));
    if (running[std::string(name)] > 0) --running[std::string(name)];
    return true;
  }
  int terminateProgram(const std::filesystem::path&) override { return 0; }  // the console never asks
  // Ends everything of that name: the declared count drops to zero and each launcher program still
  // running ends with the request status. The return value is how many processes were told; one
  // declared process plus two started programs gives 3.
  int endAll(std::string_view name, bool) override {
    ended.push_back(std::string(name));
    int told = running[std::string(name)];
    running[std::string(name)] = 0;
    for (const auto& program : launcher.programs) {
      if (!program->status && fs::path(program->file).filename() == name) {
        program->end(143);
        ++told;
      }
    }
    return told;
  }
  // Each process of `running`, and each started program of that name that still runs.
  std::vector<std::unique_ptr<platform::ProcessHandle>> open(std::string_view name) override {
    // Opening handles is also a look at the list, so it adds to `looks` just as count() does.
    ++looks[std::string(name)];
    std::vector<std::unique_ptr<platform::ProcessHandle>> handles;
    // running_(name) minus launcher.running(name) is just the declared count, so this loop makes
    // one plain handle per declared process. The loop below adds one handle per started program,
    // each tied to that program's State.
    for (int i = 0; i < running_(name) - launcher.running(name); ++i) {
      handles.push_back(std::make_unique<Handle>(*this, std::string(name)));
    }
    for (const auto& program : launcher.programs) {
      if (!program->status && fs::path(program->file).filename() == name) {
        handles.push_back(std::make_unique<Handle>(*this, std::string(name), program));
      }
    }
    return handles;
  }
  // Ends at once when asked (or, for the names in `stubborn`, only when killed).
  struct Handle : platform::ProcessHandle {
    // Each handle enters itself in its owner's `handles` on construction and leaves on
    // destruction, so the set always holds exactly the handles the console still has, which
    // vanish() walks.
    Handle(FakeProcesses& owner, std::string name, std::shared_ptr<FakeProgram::State> program = nullptr)
        : owner(owner), name(std::move(name)), program(std::move(program)) {
      owner.handles.insert(this);
    }
    ~Handle() override { owner.handles.erase(this); }
    // A plain handle counts as ended only once it is marked gone. A handle tied to a started
    // program also counts as ended once that program has a status, however it got it.
    bool ended() override { return gone || (program && program->status); }
    // If the process is already gone the call runs at once; otherwise the single callback is kept
    // for end() or vanish() to call.
    void onEnd(std::function<void()> call) override {
      if (gone) return call();
      whenGone = std::move(call);
    }
    void requestEnd() override {
      // A name listed in `stubborn` ignores the polite request and ends only through kill(); this
      // is how tests make the console wait out its grace period.
      if (!owner.stubborn.count(name)) end(143);
    }
    void kill() override { end(137); }
    // Runs once per handle. The name goes to `ended`; a program-backed handle ends its program
    // with the given code, while a plain one lowers the declared count and is listed in
    // `terminated`. Only then is the callback called, so it already sees the lowered counts.
    void end(int code) {
      if (gone) return;
      gone = true;
      owner.ended.push_back(name);
      if (program) {
        program->end(code);
      } else {
        owner.terminated.push_back(name);
        if (owner.running[name] > 0) --owner.running[name];
      }
      if (auto call = std::exchange(whenGone, {})) call();
    }
    FakeProcesses& owner;
    std::string name;
    std::shared_ptr<FakeProgram::State> program;
    bool gone = false;
    std::function<void()> whenGone;
  };
  // The processes of `name` that `running` counts end by themselves, as a
  // server in the background that someone else ends.
  void vanish(const std::string& name) {
    running[name] = 0;
    // Walks a copy of the set, because a callback may lead the console to destroy handles, and
    // each destroyed handle erases itself from `handles` during the loop.
    for (Handle* handle : std::set<Handle*>(handles)) {
      // Touches only plain handles of that name that are not already gone; handles tied to started
      // programs are left alone.
      if (handle->name != name || handle->program || handle->gone) continue;
      // Unlike end(), this puts nothing into `ended` or `terminated`: the process went away by
      // itself, not because the console asked it to.
      handle->gone = true;
      if (auto call = std::exchange(handle->whenGone, {})) call();
    }
  }
  FakeLauncher& launcher;
  std::map<std::string, int> running;
  // Counts count() calls and open() calls alike, per name.
  std::map<std::string, int> looks;  // how often the list was looked at for a name
  // The raw pointers are entered and removed only by Handle's own constructor and destructor.
  std::set<Handle*> handles;         // held by the console
  // Names whose processes ignore requestEnd and end only when killed.
  std::set<std::string> stubborn;
  std::vector<std::string> terminated;
  std::vector<std::string> ended;
};

// Each test gets its own temporary folder with a program folder and a home folder, plus fakes for
// the platform services, and builds the console through make() or started(). A test that starts
// twice replaces the first console with the second.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    fs::create_directories(program_);
    fs::create_directories(home_);
  }

  // Written in binary mode so the "\n" line ends stay exactly as given; each call replaces the
  // whole file.
  void writeIni(const std::string& text) { std::ofstream(home_ / "saalwacht.ini", std::ios::binary) << text; }

  // A picture store holding `password` ("0": none set yet).
  void writeStore(const std::string& password) {
    // The default store is copied first, overwriting any earlier one. For "0" nothing is written
    // into it, and the tests treat that as no password set.
    fs::copy_file(SAALWACHT_DEFAULT_PICTURE_STORE, home_ / "saalwacht.bmp", fs::copy_options::overwrite_existing);
    TextMessage error;
    if (password != "0") {
      // ASSERT_TRUE in a void helper returns only from writeStore; the calling test goes on,
      // although the failure is recorded.
      ASSERT_TRUE(writeRemotePassword(home_ / "saalwacht.bmp", password, error)) << error;
    }
  }

  std::string storedPassword() {
    TextMessage error;
    // When the read fails, the error text is returned in angle brackets instead, so a comparison
    // with an expected password shows why it failed.
    return readRemotePassword(home_ / "saalwacht.bmp", error).value_or("<" + defaultInterfaceTexts().say(error) + ">");
  }

  Console& make() {
    // The old console is destroyed before the new one is built, so two consoles never share the
    // fakes. The services take commandTimeouts_ and vncWaitBound_ as they stand at this moment, so
    // a test must set them before calling make().
    console_.reset();
    ConsoleServices services{launcher_, processes_, echo_, messages_, commandTimeouts_, vncWaitBound_};
    services.wakeSender = &wake_;
    services.neighbours = &neighbours_;
    // The executable path is program_/saalwacht, so texts that name the program, such as the echo
    // warning, show a path inside the test folder.
    console_ = std::make_unique<Console>(ConsolePaths{program_ / "saalwacht", program_, home_}, services);
    // Seat names such as pc1 are no PCs; they must not reach the name service.
    console_->commandClient().setNameService([](const QString& name) -> std::optional<QHostAddress> {
      const QHostAddress address(name);
      // Anything that does not parse as an address yields no address, so seat names such as "pc1"
      // never lead to a lookup on the network.
      if (address.isNull()) return std::nullopt;
      return address;
    });
    return *console_;
  }

  // Starts the console; fails the test on a start-up error.
  Console& started() {
    auto& c = make();
    const auto error = c.start();
    // EXPECT rather than ASSERT: the test goes on with the console, so it can still check further
    // effects after a failed start.
    EXPECT_FALSE(error) << error->toStdString();
    return c;
  }

  template <typename T>
  static T* child(QWidget& window, const char* name) {
    auto* found = window.findChild<T*>(QString::fromLatin1(name));
    // A missing object fails the test with its name but still returns null, which the caller must
    // not use.
    EXPECT_TRUE(found) << name;
    return found;
  }

  // Runs `step` as soon as the next modal dialog is open.
  static void whenModal(std::function<void(QWidget*)> step) {
    // A zero-delay timer runs on the next turn of whichever event loop is running, which is the
    // loop the modal dialog starts. Set up before start(), the step therefore reaches the
    // first-start prompt that start() opens.
    QTimer::singleShot(0, [step = std::move(step)] {
      QWidget* modal = QApplication::activeModalWidget();
      // ASSERT here leaves only the lambda: if no modal dialog is open, the step is skipped and
      // the test fails.
      ASSERT_TRUE(modal);
      step(modal);
    });
  }

  // The teacher's VNC server of the [Befehle] below runs until it is ended;
  // a hand-over ends by itself after `handOverMs` with `handOverStatus`.
  static constexpr const char* kServer = "/opt/vnc/tvncserver";
  static std::string vncCommands(int handOverPauseMs = 100) {
    // vncCommands(100), for example, gives a [Befehle] section where the server starts as kServer
    // with "-forever", hands over as kServer with "-connect", and pauses 100 between pupils. A
    // negative argument is written as it is.
    return std::string("[Befehle]\nServer_starten_befehl=") + kServer + "\nServer_starten_parameter=-forever\n" +
           "Lehrermonitor_an_Schuelermonitor_schicken_befehl=" + kServer +
           "\nLehrermonitor_an_Schuelermonitor_schicken_parameter=-connect\n" +
           "TimeToWait_before_sending_teachermonitor_to_next_pupil=" + std::to_string(handOverPauseMs) + "\n";
  }
  void handOversEnd(int handOverMs = 30) {
    // Only starts of kServer other than the "-forever" server count as hand-overs; the server
    // itself is left running until something ends it.
    launcher_.whenStarted = [this, handOverMs](const std::string& file, const std::string& parameters,
                                               const std::shared_ptr<FakeProgram::State>& program) {
      if (file != kServer || parameters == "-forever") return;
      // The computer name is the last word of the parameters, so "-connect pc2" gives "pc2". Its
      // status comes from handOverStatus, or 0 where the test set none.
      const int status = handOverStatus.count(parameters.substr(parameters.rfind(' ') + 1))
                             ? handOverStatus[parameters.substr(parameters.rfind(' ') + 1)]
                             : 0;
      // The timer's context object is timers_, so a hand-over still pending when the fixture is
      // destroyed never runs its lambda.
      QTimer::singleShot(handOverMs, &timers_, [program, status] { program->end(status); });
    };
  }
  // Counts through FakeProcesses::count, so each call also adds to looks["tvncserver"]; the test
  // that limits looks does not call it.
  int serverProcesses() { return processes_.count("tvncserver"); }
  int serverStarts() const { return launcher_.count(kServer, "-forever"); }
  int handOvers(const std::string& name) const { return launcher_.count(kServer, "-connect " + name); }
  // Every named seat answers and the walk has enabled it.
  bool seatsEnabled(std::initializer_list<int> seats) {
    // Polls for up to five seconds until every listed seat's button is enabled, and returns false
    // if the time runs out.
    return within(std::chrono::seconds(5), [&] {
      for (int seat : seats) {
        if (!console_->mainWindow().seatButton(seat)->isEnabled()) return false;
      }
      return true;
    });
  }
  // The index chooses what the next click on a seat does. The tests use 3 to send the teacher's
  // screen to one PC, 4 to blank it and 7 to take a screenshot.
  void choose(int action) { console_->mainWindow().actionList()->setCurrentIndex(action); }
  QAbstractButton* barButton(const char* name) {
    return console_->mainWindow().findChild<QAbstractButton*>(QString::fromLatin1(name));
  }
  SeatState stateOf(int seat) { return console_->mainWindow().seatButton(seat)->state(); }
  // What the console asked of the seat's PC and the PC confirmed.
  void setState(int seat, SeatState state) { console_->seats().setState(seat, state); }
  // The close sequence has run to its end.
  bool closed() { return console_->closed(); }

  // dir_ is declared before program_ and home_, which are built from its path. Members are
  // initialised in declaration order, so declaring dir_ after them would have them computed before
  // the folder exists.
  testing::TempDir dir_{"console_gui_test"};
  fs::path program_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  FakeLauncher launcher_;
  // Holds a reference to launcher_, which is declared above it, so the launcher is built first and
  // destroyed last.
  FakeProcesses processes_{launcher_};
  // Read by handOversEnd's hook whenever a hand-over ends.
  std::map<std::string, int> handOverStatus;  // by computer name; 0 where none is set
  FakeEcho echo_;
  FakeWakeSender wake_;
  FakeNeighbours neighbours_;
  RecordingMessages messages_;
  CommandTimeouts commandTimeouts_{};
  // Matches the default in ConsoleServices; a test lowers it before make() so that waiting for a
  // server that never appears takes less time.
  std::chrono::milliseconds vncWaitBound_{10000};
  // Parent of every delayed step a test schedules; it is destroyed with the fixture, which drops
  // any step that has not run yet.
  QObject timers_;  // the stand-ins' pending steps end with the test
  // Declared last, so by default it would be destroyed before the fakes; the destructor below also
  // resets it explicitly.
  std::unique_ptr<Console> console_;

 public:
  ~ConsoleTest() override {
    // The fake echo must outlive a seat check that is still under way.
    console_.reset();
    // The destructor body runs before the members are destroyed, so this wait happens while echo_
    // still exists. Checks still running in the monitor's workers get up to ten seconds to finish.
    within(std::chrono::seconds(10), [] { return ReachabilityMonitor::liveWorkers() == 0; });
  }
};

TEST_F(ConsoleTest, StartShowsNamedSeatsAtTheirPlacesAndTheTexts) {
  writeStore("geheim");
  // Seats 3 and 17 have no position key and seat 20 has one. Menue_2 is set empty, so an empty
  // value also replaces a default text.
  writeIni(
      "[Raum]\nrechnername3=pc03\nrechnername17=192.168.1.17\nrechnername20=pc20\nposition_rechner20=200,100\n"
      "[Language]\nHead=Saalwacht – Raum 12\nButton_AllReset=Reset für alle\nMenue_3_1=Nicht dieser\n"
      "PopupMenue_2_5=Schwarz\nFormular_SendMessage_ButtonDeleteText=Weg damit\nMenue_2=\n"
      "[Einstellungen]\nRaumbezeichnung=Raum 12\n");
  auto& c = started();
  auto& w = c.mainWindow();

  // Before the seat walk has heard from any PC no seat is enabled, not even a named one, and every
  // button shows the plain monitor picture.
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    SeatButton* button = w.seatButton(seat);
    const bool named = seat == 3 || seat == 17 || seat == 20;
    EXPECT_EQ(w.seatPanel(seat)->isVisibleTo(&w), named) << seat;
    EXPECT_FALSE(button->isEnabled()) << seat;
    EXPECT_EQ(button->stateName(), "monitor.bmp");
    EXPECT_EQ(button->objectName(), QStringLiteral("RechnerButton%1").arg(seat));
  }
  // Seats without a position_rechner key keep a place of their own: seat 3 at (156, 456) and seat
  // 17 at (12, 280). Seat 20 takes (200, 100) from the file.
  EXPECT_EQ(w.seatPanel(3)->pos(), QPoint(156, 456));
  EXPECT_EQ(w.seatPanel(17)->pos(), QPoint(12, 280));
  EXPECT_EQ(w.seatPanel(20)->pos(), QPoint(200, 100));
  // A dotted address is kept as the computer name exactly as written.
  EXPECT_EQ(w.seatButton(17)->computerName(), "192.168.1.17");

  // No PC has proven a key yet.
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Saalwacht – Raum 12 – Raum nicht gesichert"));
  EXPECT_EQ(w.roomPlan()->title(), "Raum 12");
  EXPECT_EQ(child<QAbstractButton>(w, "alle_zuruecksetzen_button")->text(), "Reset für alle");
  EXPECT_EQ(child<QAbstractButton>(w, "alle_dunkelschalten_button")->text(), "Alle dunkelschalten");
  // The later of the two keys decides the menu item.
  EXPECT_EQ(w.action("Miniaturbildereinblenden1")->text(), "Miniaturbilder einblenden");
  // Menue_2= gave an empty title rather than the default.
  EXPECT_EQ(w.submenu("Bearbeiten1")->title(), "");
  EXPECT_EQ(w.action("Monitordunkelschalten")->text(), "Schwarz");
  ASSERT_EQ(w.actionList()->count(), 10);
  // PopupMenue_2_5 names the seat menu item and also entry 4 of the action list. Key 2_N is entry
  // N−1, just as 2_3 is entry 2 in the next test.
  EXPECT_EQ(w.actionList()->itemText(4), "Schwarz");
  EXPECT_EQ(w.actionList()->itemText(0), "Schülermonitor holen");
  // The list starts on entry 1, not on entry 0.
  EXPECT_EQ(w.actionList()->currentIndex(), 1);
  auto* clear = child<QToolButton>(c.messageDialog(), "loeschen_button");
  // The delete button shows its text only as a tooltip and has no caption.
  EXPECT_EQ(clear->toolTip(), "Weg damit");
  EXPECT_EQ(clear->text(), "");

  // The cursor starts on the first named seat, 3, and that seat's name becomes the current
  // computer name.
  EXPECT_EQ(c.seatCursor(), 3);
  EXPECT_EQ(c.currentComputerName(), "pc03");
  EXPECT_TRUE(c.monitoring());
  EXPECT_EQ(c.remotePassword(), "geheim");
  // The view parameters end in "-password" followed by the stored password.
  EXPECT_EQ(c.viewParameters(), "0 -password geheim");
  // A start without problems shows no message.
  EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(ConsoleTest, EveryLanguageKeyReachesItsControl) {
  writeStore("geheim");
  // Each key gets a text of its own, so a wrong target shows.
  std::string ini = "[Language]\n";
  for (const auto& key : interfaceTextKeys()) ini += std::string(key.key) + "=<" + std::string(key.key) + ">\n";
  writeIni(ini);
  auto& c = started();
  // Fifteen windows are listed; every key must belong to one of them, or the ASSERT below stops
  // the test.
  const std::map<std::string_view, QWidget*> windows = {
      {"TForm1", &c.mainWindow()},        {"TForm4", &c.settingsDialog()},  {"TForm13", &c.securityDialog()},
      {"TForm_Screenshot", &c.screenshotWindow()}, {"TForm5", &c.shutdownSeatDialog()},
      {"TForm6", &c.aboutBox()},          {"TForm7", &c.shutdownAllDialog()}, {"TForm11", &c.exitWaitWindow()},
      {"TForm12", &c.seatNameDialog()},   {"TForm2", &c.messageDialog()},
      {"TForm14", &c.consoleKeyDialog()}, {"TForm5_Neustart", &c.restartSeatDialog()},
      {"TForm5_Abmelden", &c.logOffSeatDialog()}, {"TForm7_Neustart", &c.restartAllDialog()},
      {"TForm7_Abmelden", &c.logOffAllDialog()},
  };
  int reached = 0;
  for (const auto& key : interfaceTextKeys()) {
    SCOPED_TRACE(std::string(key.key));
    ASSERT_TRUE(windows.count(key.window));
    QWidget* window = windows.at(key.window);
    // The expected text is what the loaded texts give for this window, control and property, not
    // the raw file value, so any formatting the texts apply is included.
    const QString expected = QString::fromUtf8(c.texts().controlText(key.window, key.control, key.property));
    QString shown;
    // An empty control name means the key sets the window's title.
    if (key.control.empty()) {
      shown = window->windowTitle();
    } else {
      QObject* target = window->findChild<QObject*>(QString::fromUtf8(key.control.data(), key.control.size()));
      if (!target) continue;  // a text kept for a message
      // The control's type decides where its text shows; for a button, the key's property chooses
      // between the tooltip and the caption.
      if (auto* menu = qobject_cast<QMenu*>(target)) shown = menu->title();
      else if (auto* action = qobject_cast<QAction*>(target)) shown = action->text();
      else if (auto* label = qobject_cast<QLabel*>(target)) shown = label->text();
      else if (auto* button = qobject_cast<QAbstractButton*>(target))
        shown = key.property == TextProperty::Hint ? button->toolTip() : button->text();
    }
    EXPECT_EQ(shown, expected);
    ++reached;
  }
  // All but the 107 texts that are kept for messages, titles and file filters have a control.
  EXPECT_EQ(reached, static_cast<int>(interfaceTextKeys().size()) - 107);
}

// Every entry of the action list shows in full, in German and in English;
// the action box takes the room it needs from beside the menu button, and
// nothing in the bar overlaps.
TEST_F(ConsoleTest, EveryActionShowsInFullAndTheBarStillFits) {
  // The English text file is read in one piece and used as the whole saalwacht.ini for that case.
  std::ifstream in(SAALWACHT_ENGLISH_TEXTS, std::ios::binary);
  const std::string english{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string overlong = "Schülermonitor an Alle übertragen und ihn von hier aus fernsteuern, bis Sie es beenden";
  const struct {
    const char* what;
    std::string ini;
    bool fits;
  } cases[] = {
      {"German", "", true},
      {"English", english, true},
      {"a translation too long for any box", "[Language]\nPopupMenue_2_3=" + overlong + "\n", false},
  };
  writeStore("geheim");
  // Each case writes its own file and starts a new console, which replaces the previous one.
  for (const auto& language : cases) {
    SCOPED_TRACE(language.what);
    writeIni(language.ini);
    auto& c = started();
    c.showMainWindow();
    auto& w = c.mainWindow();
    QComboBox* list = w.actionList();
    ASSERT_EQ(list->count(), static_cast<int>(kSeatActionCount));
    int widest = 0;
    for (int i = 0; i < list->count(); ++i) {
      const int width = list->fontMetrics().horizontalAdvance(list->itemText(i));
      widest = std::max(widest, width);
      // Only the two real languages must fit within actionTextRoom; the overlong case is checked
      // only through the drop-down and the tooltip below.
      if (language.fits) EXPECT_LE(width, w.actionTextRoom()) << list->itemText(i).toStdString();
    }
    // The drop-down shows every entry in full; one cut in the box is told as its tip.
    EXPECT_GE(list->view()->minimumWidth(), widest);
    list->setCurrentIndex(2);
    // Entry 2 is the one PopupMenue_2_3 translated. A tooltip appears only when the text is cut
    // off in the box.
    EXPECT_EQ(list->toolTip(), language.fits ? QString() : QString::fromStdString(overlong));

    // The box keeps its right edge, title and hint above and below the list.
    EXPECT_EQ(list->geometry().right(), 997);
    EXPECT_EQ(child<QWidget>(w, "Actionbox_Titel")->geometry().left(), list->x());
    EXPECT_EQ(child<QWidget>(w, "Actionbox_Infotext")->width(), list->width());
    // The menu button, the seven buttons and the box stand side by side.
    int right = child<QWidget>(w, "menuebutton")->geometry().right();
    for (const char* name : {"alle_zuruecksetzen_button", "alle_dunkelschalten_button", "lehrer_an_alle_button",
                             "nachricht_an_alle_button", "alle_herunterfahren_button", "alle_einschalten_button",
                             "Internetfreigebenbutton"}) {
      const QRect button = child<QWidget>(w, name)->geometry();
      EXPECT_GT(button.left(), right) << name;
      EXPECT_EQ(button.width(), 98) << name;
      right = button.right();
    }
    // Release and lock share one place; the internet test shows that only one of them is visible
    // at a time.
    EXPECT_EQ(child<QWidget>(w, "Internetsperrenbutton")->geometry(), child<QWidget>(w, "Internetfreigebenbutton")->geometry());
    // The action list must start to the right of the last button.
    EXPECT_GT(list->x(), right);
  }
}

TEST_F(ConsoleTest, SettingsFromTheFileReachTheWindows) {
  writeStore("geheim");
  const std::string picture = SAALWACHT_SOURCE_DIR "/service/fallback_picture.jpg";
  // Every setting gets a value other than its default, and the picture is a real JPEG from the
  // source tree, so each control has something to show.
  writeIni("[Einstellungen]\nWindowSize=Fullscreen\nBildgroesse_fuer_Schuelermonitor_holen=3\n"
           "Groesse_der_Miniaturbilder=12\nMiniaturbilder=ausblenden\nButton_Miniaturbilder_einausblenden=ausblenden\n"
           "Internetfreigabebutton=ausblenden\nRaumplanhintergrundbild=" + picture + "\n");
  auto& c = started();
  auto& s = c.settingsDialog();
  EXPECT_TRUE(s.radio("Fenstergroesse_Vollbild")->isChecked());
  EXPECT_TRUE(s.radio("Bildgroesse_gross_Button")->isChecked());
  EXPECT_EQ(s.zoomControl()->value(), 12);
  EXPECT_TRUE(s.radio("Miniaturbilder_ausblenden")->isChecked());
  EXPECT_TRUE(s.radio("Miniaturbilder_einausblenden_Button_ausblenden")->isChecked());
  EXPECT_TRUE(s.radio("Internetfreigabebutton_ausblenden")->isChecked());
  EXPECT_EQ(s.pictureField()->text().toStdString(), picture);
  EXPECT_FALSE(c.mainWindow().background()->picture().isNull());
  EXPECT_EQ(s.sizeSuggestion()->text(), "(Bildgröße möglichst 965x590)");
  auto& w = c.mainWindow();
  // With Miniaturbilder=ausblenden and the toggle button hidden, the whole Ansicht menu is hidden,
  // while its "einblenden" item is the visible one.
  EXPECT_FALSE(w.submenu("Ansicht1")->menuAction()->isVisible());
  EXPECT_TRUE(w.action("Miniaturbildereinblenden1")->isVisible());
  EXPECT_FALSE(w.action("Miniaturbilderausblenden1")->isVisible());
  // Internetfreigabebutton=ausblenden hides release and lock alike.
  EXPECT_FALSE(child<QWidget>(w, "Internetfreigebenbutton")->isVisibleTo(&w));
  EXPECT_FALSE(child<QWidget>(w, "Internetsperrenbutton")->isVisibleTo(&w));

  // A missing picture is dropped without a word; a lower-case value is neither size.
  writeIni("[Einstellungen]\nWindowSize=fullscreen\nRaumplanhintergrundbild=/nirgends/bild.jpg\n");
  auto& again = started();
  // "fullscreen" in lower case is not recognised, so the window size falls back to normal.
  EXPECT_TRUE(again.settingsDialog().radio("Fenstergroesse_normal")->isChecked());
  EXPECT_EQ(again.settingsDialog().pictureField()->text(), "");
  EXPECT_TRUE(again.mainWindow().background()->picture().isNull());
  // Neither problem produces a message.
  EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(ConsoleTest, NormalWindowKeepsItsDesignSize) {
  writeStore("geheim");
  auto& c = started();
  c.showMainWindow();
  auto& w = c.mainWindow();
  // The main window keeps its design size of 1007 x 711; the plan, background and grid keep 990 x
  // 620, 965 x 590 and 940 x 560.
  EXPECT_EQ(w.size(), QSize(1007, 711));
  // A resize to 1200 x 900 is not honoured.
  w.resize(1200, 900);
  EXPECT_EQ(w.size(), QSize(1007, 711));
  EXPECT_EQ(w.roomPlan()->size(), QSize(990, 620));
  EXPECT_EQ(w.background()->size(), QSize(965, 590));
  EXPECT_EQ(w.grid()->size(), QSize(940, 560));
}

TEST_F(ConsoleTest, EmptyRoomPlanStartsIdle) {
  writeStore("geheim");
  auto& c = started();
  // With no seat named, the current computer name is empty and no panel is visible.
  EXPECT_EQ(c.currentComputerName(), "");
  for (int seat = 1; seat <= kSeatCount; ++seat) EXPECT_FALSE(c.mainWindow().seatPanel(seat)->isVisibleTo(&c.mainWindow()));
}

TEST_F(ConsoleTest, StartUpErrorsEndTheStartWithAClearMessage) {
  writeStore("geheim");
  // A position that is not two numbers stops the start, and the message names both the key and its
  // value.
  writeIni("[Raum]\nrechnername2=pc02\nposition_rechner2=links,oben\n");
  auto error = make().start();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->contains("position_rechner2")) << error->toStdString();
  EXPECT_TRUE(error->contains("links,oben")) << error->toStdString();

  writeIni("");
  // The empty entry removes the store; the other replaces it with text that is not a bitmap. Both
  // must end the start with a message naming saalwacht.bmp.
  for (const char* broken : {"", "BM not really a bitmap"}) {
    if (*broken) std::ofstream(home_ / "saalwacht.bmp", std::ios::binary | std::ios::trunc) << broken;
    else fs::remove(home_ / "saalwacht.bmp");
    error = make().start();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->contains("saalwacht.bmp")) << error->toStdString();
  }
}

TEST_F(ConsoleTest, FirstStartAsksForThePasswordBeforeTheWindowShows) {
  writeStore("0");
  bool asked = false;
  // Set up before started(), so the step runs inside start(), in the modal loop of the password
  // prompt, while the main window is still hidden.
  whenModal([&](QWidget* dialog) {
    asked = true;
    EXPECT_EQ(dialog->objectName(), "TForm13");
    // On a first start there is no old password, so its field is hidden and the new-password field
    // has the focus.
    EXPECT_FALSE(child<QLineEdit>(*dialog, "RemotePasswort_alt")->isVisible());
    EXPECT_EQ(dialog->focusWidget(), child<QLineEdit>(*dialog, "RemotePasswort_neu"));
    EXPECT_FALSE(console_->mainWindow().isVisible());
    child<QLineEdit>(*dialog, "RemotePasswort_neu")->setText("Lehr");
    child<QLineEdit>(*dialog, "RemotePasswort_wiederholung")->setText("Lehr");
    child<QPushButton>(*dialog, "Button1")->click();
  });
  auto& c = started();
  EXPECT_TRUE(asked);
  EXPECT_EQ(c.remotePassword(), "Lehr");
  EXPECT_EQ(storedPassword(), "Lehr");
  // The new password replaces the start-up one: the viewer never sees two.
  EXPECT_EQ(c.viewParameters(), "0 -password Lehr");
  EXPECT_EQ(c.controlParameters(), "0 -password Lehr");
  // The only message is the confirmation that the password was stored.
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text, "Remote-Passwort wurde gespeichert!");

  // Cancelled, the password stays unset and the next start asks again.
  writeStore("0");
  // Button2 cancels the prompt; start() still returns without an error.
  whenModal([](QWidget* dialog) { child<QPushButton>(*dialog, "Button2")->click(); });
  auto& again = started();
  // Nothing was stored, so the password in memory and in the store stays "0".
  EXPECT_EQ(again.remotePassword(), "0");
  EXPECT_EQ(storedPassword(), "0");
  asked = false;
  // reject() is another way to cancel; the fact that the prompt appears again shows the earlier
  // cancel stored no password.
  whenModal([&](QWidget* dialog) {
    asked = true;
    static_cast<QDialog*>(dialog)->reject();
  });
  // The third start must ask again.
  started();
  EXPECT_TRUE(asked);
}

TEST_F(ConsoleTest, SecurityDialogRefusesAndKeepsTheOldPassword) {
  // "alt1" is the old password that every refusal below must keep.
  writeStore("alt1");
  auto& c = started();
  auto& d = c.securityDialog();
  d.show();
  auto* old = child<QLineEdit>(d, "RemotePasswort_alt");
  auto* neu = child<QLineEdit>(d, "RemotePasswort_neu");
  auto* repeat = child<QLineEdit>(d, "RemotePasswort_wiederholung");
  auto* ok = child<QPushButton>(d, "Button1");
  EXPECT_TRUE(old->isVisible());
  // The new-password field takes at most eight characters.
  EXPECT_EQ(neu->maxLength(), 8);
  // Masked while typed; the toggle shows all three, and a new opening masks again.
  auto* reveal = child<QCheckBox>(d, "Passwort_anzeigen");
  for (const bool shown : {false, true, false}) {
    reveal->setChecked(shown);
    for (auto* edit : {old, neu, repeat}) EXPECT_EQ(edit->echoMode(), shown ? QLineEdit::Normal : QLineEdit::Password);
  }
  reveal->setChecked(true);
  // Closing with reject() unchecks the toggle and masks all three fields again before the dialog
  // is next shown.
  d.reject();
  EXPECT_FALSE(reveal->isChecked());
  EXPECT_EQ(neu->echoMode(), QLineEdit::Password);
  d.show();

  // Each row gives what is typed, the one message expected, and which fields the refusal clears. A
  // wrong old password clears only the old field, a new password that is too short or cannot be
  // stored clears new and repeat, and a wrong repeat clears only the repeat.
  const struct {
    const char *old, *neu, *repeat, *message;
    bool oldCleared, neuCleared, repeatCleared;
  } refusals[] = {
      {"ALT1", "neues1", "neues1", "Falsches altes Passwort. Bitte noch einmal eingeben!", true, false, false},
      {"alt1", "abc", "abc", "Bitte wählen Sie ein Passwort mit mindestens 4 Zeichen!", false, true, true},
      {"alt1", "neues1", "neues2", "Bitte wiederholen Sie noch einmal korrekt das Remote-Passwort!", false, false, true},
      // The picture store cannot hold these; taking them would lose the password.
      {"alt1", "ab#cd", "ab#cd", "Das Zeichen # kann nicht gespeichert werden", false, true, true},
      {"alt1", "ab€cd", "ab€cd", "Zeichen außerhalb von Latin-1 (z. B. €) können nicht gespeichert werden", false,
       true, true},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    // Messages are cleared for each row, so exactly one message is expected per refusal.
    messages_.shown.clear();
    old->setText(QString::fromUtf8(r.old));
    neu->setText(QString::fromUtf8(r.neu));
    repeat->setText(QString::fromUtf8(r.repeat));
    ok->click();
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].text, QString::fromUtf8(r.message));
    EXPECT_EQ(old->text().isEmpty(), r.oldCleared);
    EXPECT_EQ(neu->text().isEmpty(), r.neuCleared);
    EXPECT_EQ(repeat->text().isEmpty(), r.repeatCleared);
    // A refusal keeps the dialog open, and neither the password in memory nor the one in the store
    // changes.
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(c.remotePassword(), "alt1");
    EXPECT_EQ(storedPassword(), "alt1");
  }
  EXPECT_EQ(c.viewParameters(), "0 -password alt1");

  // Nine characters do not fit; four are enough.
  neu->setText("123456789");
  // The maximum length cuts "123456789" to its first eight characters.
  EXPECT_EQ(neu->text(), "12345678");
  old->setText("alt1");
  // "Neu!" has four characters, the fewest the dialog accepts.
  neu->setText("Neu!");
  repeat->setText("Neu!");
  ok->click();
  // Acceptance closes the dialog, stores the password, puts it into both parameter strings and
  // empties all three fields.
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(c.remotePassword(), "Neu!");
  EXPECT_EQ(storedPassword(), "Neu!");
  EXPECT_EQ(c.viewParameters(), "0 -password Neu!");
  EXPECT_EQ(c.controlParameters(), "0 -password Neu!");
  EXPECT_TRUE(old->text().isEmpty() && neu->text().isEmpty() && repeat->text().isEmpty());
}

// Pieces of the German defaults that the English file replaces: the parts
// between the %N places, of five characters or more.
std::vector<QString> germanPieces() {
  // The shipped English text file is loaded the same way the console loads [Language].
  auto loaded = ProfileFile::load(SAALWACHT_ENGLISH_TEXTS);
  EXPECT_TRUE(std::holds_alternative<ProfileFile>(loaded));
  const InterfaceTexts english = loadInterfaceTexts(std::get<ProfileFile>(loaded));
  std::vector<QString> pieces;
  for (const auto& key : interfaceTextKeys()) {
    // Keys the English file leaves at the German default are skipped, since their text may appear
    // in any window without being a left-over.
    if (english.text(key.key) == key.defaultText) continue;
    const QString german = QString::fromUtf8(key.defaultText.data(), static_cast<qsizetype>(key.defaultText.size()));
    // Each default is split at every %digit place and at line breaks, and pieces shorter than five
    // characters after trimming are dropped. A default such as "Rechner %1 fehlt" gives "Rechner"
    // and "fehlt", and both are kept.
    for (const QString& piece : german.split(QRegularExpression(QStringLiteral("%\\d|\\n")))) {
      if (piece.trimmed().size() >= 5) pieces.push_back(piece.trimmed());
    }
  }
  return pieces;
}

// Every text the console's windows carry: titles, captions, hints, menu items, list entries.
std::vector<QString> windowTexts() {
  std::vector<QString> texts;
  // Walks every widget the application has, shown or hidden, including menus, which are widgets of
  // their own.
  for (QWidget* w : QApplication::allWidgets()) {
    // Only top-level widgets add a title; every widget adds its tooltip, and each type adds the
    // texts it shows.
    if (w->isWindow()) texts.push_back(w->windowTitle());
    texts.push_back(w->toolTip());
    if (auto* label = qobject_cast<QLabel*>(w)) texts.push_back(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts.push_back(button->text());
    if (auto* edit = qobject_cast<QLineEdit*>(w)) texts.push_back(edit->placeholderText());
    if (auto* list = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < list->count(); ++i) texts.push_back(list->itemText(i));
    }
    if (auto* menu = qobject_cast<QMenu*>(w)) {
      texts.push_back(menu->title());
      for (QAction* action : menu->actions()) texts.push_back(action->text());
    }
  }
  return texts;
}

TEST_F(ConsoleTest, EnglishTextsLeaveNoGermanInAnyWindowOrMessage) {
  std::ifstream in(SAALWACHT_ENGLISH_TEXTS, std::ios::binary);
  const std::string english{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  writeStore("geheim");
  // Two named seats, the server commands and the whole English file, so the server and the seat
  // actions run with English texts.
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\n" + vncCommands() + english);
  // Every PC answers, so both seats become enabled.
  echo_.everyone = true;
  auto& c = started();
  c.showMainWindow();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  const auto pieces = germanPieces();
  // Requiring more than a hundred pieces makes sure the comparison at the end has something to
  // check.
  ASSERT_GT(pieces.size(), 100u);
  std::vector<std::pair<std::string, QString>> seen;  // where, text
  const auto look = [&](const std::string& where) {
    for (const QString& text : windowTexts()) seen.emplace_back(where, text);
  };

  // Every window, shown once.
  look("main window");
  for (QWidget* window : std::initializer_list<QWidget*>{
           &c.settingsDialog(), &c.aboutBox(), &c.exitWaitWindow(), &c.seatNameDialog(), &c.shutdownSeatDialog(),
           &c.shutdownAllDialog(), &c.restartSeatDialog(), &c.logOffSeatDialog(), &c.restartAllDialog(),
           &c.logOffAllDialog(), &c.messageDialog(), &c.screenshotWindow(), &c.consoleKeyDialog()}) {
    // Each window is shown only while its texts are collected and is then hidden again.
    window->show();
    look(window->objectName().toStdString());
    window->hide();
  }
  // The about box is collected again through showAbout(), together with its version line.
  c.showAbout();
  look("about box with its version");
  c.securityDialog().show();
  look("security dialog");

  // The messages of the actions: a program that cannot be started, a
  // security refusal, a teacher server that does not start, the file dialogs.
  launcher_.result = platform::kLaunchFileNotFound;
  c.openHelp();
  child<QLineEdit>(c.securityDialog(), "RemotePasswort_alt")->setText("geheim");
  // "abc" is too short, so OK brings a refusal message.
  child<QLineEdit>(c.securityDialog(), "RemotePasswort_neu")->setText("abc");
  child<QPushButton>(c.securityDialog(), "Button1")->click();
  c.securityDialog().reject();
  choose(3);
  c.mainWindow().seatButton(1)->click();
  // Help, the refusal and the failed server start make at least three messages; the server's
  // message may come later, so this waits up to three seconds.
  ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return messages_.shown.size() >= 3; }));
  c.mainWindow().findChild<QAbstractButton*>(QStringLiteral("alle_zuruecksetzen_button"))->click();
  // Opening the picture chooser and exporting the console's public key each leave a file filter,
  // and these must be English too.
  child<QAbstractButton>(c.settingsDialog(), "Raumplanhintergrundbilddatei_Dialog_aufrufen_Button")->click();
  c.consoleKey().exportPublicKey();
  for (const auto& m : messages_.shown) {
    seen.emplace_back("message caption", m.caption);
    seen.emplace_back("message", m.text);
  }
  for (const auto& filter : messages_.filters) seen.emplace_back("file dialog", filter);
  ASSERT_GE(messages_.filters.size(), 2u);

  // A background picture that is no JPEG.
  const fs::path noPicture = dir_.path() / "kein-bild.jpg";
  std::ofstream(noPicture) << "not a picture";
  // The fake file dialog answers with this file, so the next click loads a file that is not a JPEG
  // and produces exactly one message.
  messages_.openFile = QString::fromStdString(noPicture.string());
  const std::size_t before = messages_.shown.size();
  child<QAbstractButton>(c.settingsDialog(), "Raumplanhintergrundbilddatei_Dialog_aufrufen_Button")->click();
  ASSERT_EQ(messages_.shown.size(), before + 1);
  seen.emplace_back("picture that is no JPEG", messages_.shown.back().text);

  // What stops the start, and the warning of an echo test without permission.
  const struct {
    const char* what;
    std::string ini;
    // Runs after the file is written and before start(), to spoil the store or the key for that
    // case.
    std::function<void()> spoil;
  } stops[] = {
      {"a position that is no number", "[Raum]\nrechnername2=pc02\nposition_rechner2=links,oben\n", [] {}},
      {"a picture store that is no bitmap", "",
       [this] { std::ofstream(home_ / "saalwacht.bmp", std::ios::binary | std::ios::trunc) << "BM not really a bitmap"; }},
      {"no picture store", "", [this] { fs::remove(home_ / "saalwacht.bmp"); }},
      {"a console key that is none", "",
       [this] {
         std::ofstream(home_ / "saalwacht.key", std::ios::trunc) << "no key here\n";
         fs::permissions(home_ / "saalwacht.key", fs::perms::owner_read | fs::perms::owner_write);
       }},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.what);
    writeStore("geheim");
    // The key file is removed before each case, so no key file from an earlier start remains.
    fs::remove(home_ / "saalwacht.key");
    writeIni(stop.ini + english);
    stop.spoil();
    const auto error = make().start();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->isEmpty());
    // Each start error must itself be in English.
    seen.emplace_back(stop.what, *error);
  }
  writeStore("geheim");
  fs::remove(home_ / "saalwacht.key");
  writeIni(english);
  // Echo without permission brings a warning once the window is shown.
  echo_.forbidden = true;
  messages_.shown.clear();
  started().showMainWindow();
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return !messages_.shown.empty(); }));
  seen.emplace_back("echo warning", messages_.shown[0].text);

  // Every collected text is checked against every German piece, so a single left-over fails
  // together with the place where it was seen.
  for (const auto& [where, text] : seen) {
    for (const QString& piece : pieces) {
      EXPECT_FALSE(text.contains(piece)) << where << ": \"" << text.toStdString() << "\" holds \""
                                         << piece.toStdString() << "\"";
    }
  }
}

TEST_F(ConsoleTest, HelpAndAboutBox) {
  writeStore("geheim");
  auto& c = started();
  c.openHelp();
  ASSERT_EQ(launcher_.opened.size(), 1u);
  // Help opens index.htm in the Hilfe folder beside the program, with parameters "0".
  EXPECT_EQ(launcher_.opened[0].first, (program_ / "Hilfe" / "index.htm").string());
  EXPECT_EQ(launcher_.opened[0].second, "0");

  launcher_.result = platform::kLaunchFileNotFound;
  c.mainWindow().action("Hilfe2")->trigger();
  ASSERT_EQ(messages_.shown.size(), 1u);
  // A failed start is reported under the caption "Fehler", with the launcher's text followed by
  // the program that failed.
  EXPECT_EQ(messages_.shown[0].caption, "Fehler");
  // The launcher's text, then which program failed.
  EXPECT_EQ(messages_.shown[0].text, "Die angegebene Datei wurde nicht gefunden !\n\nProgramm: " +
                                         QString::fromStdString((program_ / "Hilfe" / "index.htm").string()));
  // notified counts messages told at once, without waiting for the teacher.
  EXPECT_EQ(messages_.notified, 1);

  // A translated menu caption names another folder.
  writeIni("[Language]\nMenue_4_1=Aide\nFormular_Info_Head=À propos\n");
  launcher_.result = platform::kLaunchStarted;
  auto& french = started();
  french.openHelp();
  EXPECT_EQ(launcher_.opened.back().first, (program_ / "Aide" / "index.htm").string());

  french.mainWindow().action("Info1")->trigger();
  auto& about = french.aboutBox();
  EXPECT_TRUE(about.isVisible());
  EXPECT_EQ(about.windowTitle(), "À propos");
  // The about box stays on top of other windows.
  EXPECT_TRUE(about.windowFlags() & Qt::WindowStaysOnTopHint);
  // The fake executable carries no version.
  EXPECT_EQ(child<QLabel>(about, "Label2")->text(), "Version: ");
  french.showAbout();
  // showAbout() shows the same box again instead of making a new one.
  EXPECT_EQ(&french.aboutBox(), &about);  // the same box again
  EXPECT_TRUE(about.isVisible());
  emit about.webLinkClicked(AboutBox::webAddress());
  // A click on the web link opens the address through the launcher, with parameters "0".
  EXPECT_EQ(launcher_.opened.back(), std::pair(AboutBox::webAddress().toStdString(), std::string("0")));
}

bool catchesSigterm(pid_t pid) {
  // /proc/<pid>/status lists the caught signals as a hexadecimal mask on its SigCgt line; a
  // missing file or line counts as not caught.
  const auto status = platform::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  const auto at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  // The mask starts right after the seven characters of "SigCgt:"; stoull skips the whitespace
  // before the hex digits.
  const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  // Signal n is bit n−1: SIGTERM, which is 15 on Linux, is bit 14, the value 0x4000.
  return mask & (1ULL << (SIGTERM - 1));
}

// The real program: SIGTERM ends it like closing the window, also while the
// first-start prompt is open, and while the main window is shown.
TEST_F(ConsoleTest, SigtermEndsTheProgram) {
  for (const bool withPassword : {false, true}) {
    SCOPED_TRACE(withPassword);
    // Without a password: a home folder that does not exist yet, so the
    // program makes it with the store that asks for one.
    fs::remove_all(home_);
    if (withPassword) {
      fs::create_directories(home_);
      writeStore("geheim");
    }
    // The real binary is started on the offscreen platform, with its own home, runtime folder and
    // HOME inside the test folder.
    auto child = platform::posix::spawn(
        {fs::path(SAALWACHT_BIN_DIR) / "saalwacht", {},
         std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "SAALWACHT_HOME=" + home_.string(),
                                  "XDG_RUNTIME_DIR=" + dir_.path().string(), "HOME=" + dir_.path().string()},
         std::nullopt});
    ASSERT_TRUE(child);
    // Signal only once the program catches SIGTERM, then let it get going.
    for (int i = 0; i < 2000 && !catchesSigterm(child->pid()); ++i) QThread::msleep(5);
    ASSERT_TRUE(catchesSigterm(child->pid()));
    // A further 300 ms lets the program reach the prompt or the shown window before the signal
    // arrives.
    QThread::msleep(300);
    ::kill(child->pid(), SIGTERM);
    // Twenty seconds cover the close sequence, which per the header waits at most 15 s for the
    // deliveries and then 1 s.
    ASSERT_TRUE(child->waitForExit(std::chrono::seconds(20)));
    int status = -1;
    // waitpid collects the exit status; the program must have ended normally with status 0.
    ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(ConsoleTest, MissingEchoPermissionIsSaidOnce) {
  writeStore("geheim");
  echo_.forbidden = true;
  auto& c = started();
  c.showMainWindow();
  // Two turns of the event loop give a warning posted after the window shows the chance to arrive;
  // more than one message fails the test.
  QApplication::processEvents();
  QApplication::processEvents();
  ASSERT_EQ(messages_.shown.size(), 1u);
  // What an admin types names this program.
  const QString text = messages_.shown[0].text;
  // The text starts with the program's name and lists the sysctl and setcap commands, the latter
  // with the console's own executable path.
  EXPECT_TRUE(text.startsWith("Saalwacht kann nicht prüfen, welche Schüler-PCs eingeschaltet sind")) << text.toStdString();
  EXPECT_TRUE(text.contains("\n  sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"\n")) << text.toStdString();
  EXPECT_TRUE(text.endsWith(QString::fromStdString("\n  setcap cap_net_raw+ep " + (program_ / "saalwacht").string())))
      << text.toStdString();
}

// Echo answers only once released, to hold a check in flight.
struct HeldEcho : platform::EchoTest {
  // Each check blocks until release() lets it go; `entered` is set under the lock first, so the
  // test thread can see that a check has begun.
  int averageRoundTripMs(const std::string&) override {
    std::unique_lock lock(mutex);
    entered = true;
    released.wait(lock, [this] { return go; });
    return 0;
  }
  bool inCheck() {
    std::lock_guard lock(mutex);
    return entered;
  }
  // `go` is set under the lock before notify_all, so a check that is about to wait cannot miss the
  // release.
  void release() {
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    released.notify_all();
  }
  bool entered = false;
  // Echo is always permitted here, so no warning gets in the way.
  bool permitted() override { return true; }
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
};

// Ending real processes: the call returns while they still run, the loop
// goes on serving timers, and the step after comes once the handles say
// they are gone, also for one that ignores the request to end.
TEST(ProcessEnding, EndsWithoutHoldingTheLoop) {
  struct Case {
    const char* what;
    bool ignoresRequest;
    int processes;
  };
  // A process that ends when asked, one that ignores SIGTERM, two that both ignore it, and none at
  // all.
  const Case cases[] = {{"ends when asked", false, 1}, {"ignores the request", true, 1}, {"two, both stubborn", true, 2},
                        {"none running", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // The name is unique per test process, count and behaviour, for example "swend_4242_2s" for
    // two stubborn copies in process 4242, so the process count finds only the copies made here.
    const std::string name = "swend_" + std::to_string(::getpid()) + "_" + std::to_string(c.processes) +
                             (c.ignoresRequest ? "s" : "p");
    const fs::path program = dir.path() / name;
    // A copy of /bin/sleep under that name, so the processes can be found by it.
    fs::copy_file("/bin/sleep", program);
    auto launcher = platform::createProgramLauncher();
    std::vector<std::unique_ptr<platform::StartedProgram>> started;
    for (int i = 0; i < c.processes; ++i) {
      int result = 0;
      // An ignored signal stays ignored across exec.
      const std::string script = std::string(c.ignoresRequest ? "trap '' TERM; " : "") + "exec " + program.string() + " 30";
      // Runs through sh -c: the trap makes the shell ignore SIGTERM, and exec replaces the shell
      // with the copy, which keeps ignoring the signal and runs under that name for 30 s.
      started.push_back(launcher->start("/bin/sh", "-c " + platform::quoteParameter(script), result));
      ASSERT_TRUE(started.back()) << result;
    }
    auto control = platform::createProcessControl();
    // The console's process control must see all copies before ending starts; with none it sees
    // zero at once.
    ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return control->count(name) == c.processes; }));

    QObject context;
    ProcessEnding ending(&context);
    int ticks = 0, ticksAtEnd = -1;
    QTimer tick;
    // A 5 ms timer counts turns of the event loop while the ending is under way, which shows
    // whether the ending held up the loop.
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(5);
    std::optional<bool> allGone;
    // end() takes the opened handles and reports through the callback whether all of them went;
    // the tick count at that moment is kept.
    ending.end(control->open(name), [&](bool gone) {
      allGone = gone;
      ticksAtEnd = ticks;
    });
    // Back at once: a stubborn program still runs, nothing has been reported.
    EXPECT_FALSE(allGone);
    if (c.ignoresRequest) EXPECT_EQ(control->count(name), c.processes);
    ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return allGone.has_value(); }));
    // Every case, stubborn ones included, must end with all processes gone.
    EXPECT_TRUE(*allGone);
    EXPECT_EQ(control->count(name), 0);
    // Each started shell must also report an exit status within two seconds.
    for (auto& s : started) EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return s->exitStatus().has_value(); }));
    // The grace before the kill passed on the loop, with the timer running.
    if (c.ignoresRequest) EXPECT_GT(ticksAtEnd, 3);
  }
}

// A check that hangs holds up neither the monitor's end nor the window
// thread; its result, when it comes, goes nowhere.
TEST(ReachabilityMonitor, ItsEndDoesNotWaitForAHangingCheck) {
  HeldEcho echo;
  bool releasedBeforeTheEnd = false;
  {
    // The monitor is on the heap so the test can destroy it while its check still hangs in the
    // echo.
    auto monitor = std::make_unique<ReachabilityMonitor>(echo);
    bool delivered = false;
    QObject::connect(monitor.get(), &ReachabilityMonitor::checked, [&] { delivered = true; });
    // The check enters HeldEcho and blocks there until released.
    monitor->check("haengt");
    ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return echo.inCheck(); }));
    // Should the end wait for the check after all, this lets it go on.
    std::thread rescue([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      echo.release();
    });
    monitor.reset();
    {
      // Read under the lock, since the rescue thread writes it under the same lock.
      std::lock_guard lock(echo.mutex);
      releasedBeforeTheEnd = echo.go;
    }
    // The rescue thread still releases the check after the monitor is gone, so the worker can
    // finish.
    rescue.join();
    // Runs the event loop for 100 ms (the predicate is never true), so a result still queued for
    // delivery would arrive before the check below.
    within(std::chrono::milliseconds(100), [] { return false; });
    EXPECT_FALSE(delivered);
  }
  EXPECT_FALSE(releasedBeforeTheEnd) << "the monitor's end waited for the check";
  // Once released, the worker ends by itself; liveWorkers counts it until then.
  EXPECT_TRUE(within(std::chrono::seconds(3), [] { return ReachabilityMonitor::liveWorkers() == 0; }));
}

TEST(ReachabilityMonitor, AResultFromBeforeAStopIsDropped) {
  HeldEcho echo;
  std::vector<QString> results;
  {
    ReachabilityMonitor monitor(echo);
    QObject::connect(&monitor, &ReachabilityMonitor::checked, [&](const QString& name, bool) { results.push_back(name); });
    // "alt" is asked before stop() and "neu" after it; both block in the echo until released
    // below.
    monitor.check("alt");
    monitor.stop();
    monitor.check("neu");
    {
      std::lock_guard lock(echo.mutex);
      // One release lets both waiting checks finish.
      echo.go = true;
    }
    echo.released.notify_all();
    // Up to 200 rounds of event processing, each followed by a 5 ms sleep, until the first result
    // arrives.
    for (int i = 0; i < 200 && results.empty(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(5);
    }
    // A further 50 ms and one more round, so a late result for "alt" would also be delivered and
    // counted.
    QThread::msleep(50);
    QApplication::processEvents();
  }
  ASSERT_EQ(results.size(), 1u);
  // Only the check asked for after stop() delivers its result.
  EXPECT_EQ(results[0], "neu");
}

TEST(Thumbnails, SizeFollowsTheZoom) {
  const struct {
    int zoom;
    QSize size;
  } cases[] = {{7, {72, 52}}, {8, {82, 59}}, {14, {144, 104}}, {21, {216, 156}}, {28, {288, 208}}, {35, {360, 260}}};
  for (const auto& c : cases) EXPECT_EQ(thumbnailSize(c.zoom), c.size) << c.zoom;
}

TEST(Thumbnails, ShowTheScaledScreenWithTheRightPassword) {
  // Each test uses its own loopback address, so servers of different tests never meet.
  testing::VncTestServer server("127.0.4.1", 5911, 640, 480, "geheim");
  ASSERT_TRUE(server.running());
  // The same frame must come out whether the server scales the picture or the viewer does.
  for (const bool serverScaling : {true, false}) {
    SCOPED_TRACE(serverScaling);
    QWidget parent;
    ThumbnailViewer viewer(1, &parent);
    viewer.resize(144, 104);
    viewer.setServerSideScaling(serverScaling);
    std::optional<bool> ended;
    QObject::connect(&viewer, &ThumbnailViewer::ended, [&](bool auth) { ended = auth; });
    viewer.connectTo("127.0.4.1", 5911, "geheim");
    // connectTo reports the connection as up at once, before the first frame has arrived.
    EXPECT_TRUE(viewer.connectionUp());
    ASSERT_TRUE(within(std::chrono::milliseconds(10000), [&] { return !viewer.frame().isNull(); }));
    const QImage frame = viewer.frame();
    EXPECT_EQ(frame.size(), QSize(144, 104));
    // 4:3 in 144 x 104: the picture is 138 wide, centred; red left, blue right.
    const QColor left = frame.pixelColor(30, 52), right = frame.pixelColor(114, 52);
    EXPECT_GT(left.red(), 180) << left.name().toStdString();
    EXPECT_LT(left.blue(), 80) << left.name().toStdString();
    EXPECT_GT(right.blue(), 180) << right.name().toStdString();
    EXPECT_LT(right.red(), 80) << right.name().toStdString();
    // An end the console asked for reports false, not a failed authentication.
    viewer.disconnectFromServer();
    ASSERT_TRUE(within(std::chrono::milliseconds(5000), [&] { return ended.has_value(); }));
    EXPECT_FALSE(*ended);
    EXPECT_FALSE(viewer.connectionUp());
  }
}

TEST(Thumbnails, AWrongPasswordAndARefusedConnectionEndTheViewer) {
  testing::VncTestServer server("127.0.4.2", 5912, 320, 240, "richtig");
  ASSERT_TRUE(server.running());
  const struct {
    const char* host;
    const char* password;
    bool authFailed;
  } cases[] = {{"127.0.4.2", "falsch", true}, {"127.0.4.3", "richtig", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    QWidget parent;
    ThumbnailViewer viewer(2, &parent);
    viewer.resize(72, 52);
    std::optional<bool> ended;
    QObject::connect(&viewer, &ThumbnailViewer::ended, [&](bool auth) { ended = auth; });
    viewer.connectTo(c.host, 5912, c.password);
    // "connect" is drawn while it tries.
    EXPECT_TRUE(viewer.grab().toImage().pixelColor(0, 0).isValid());
    ASSERT_TRUE(within(std::chrono::milliseconds(15000), [&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, c.authFailed);
    // Neither case ever delivers a frame.
    EXPECT_TRUE(viewer.frame().isNull());
  }
}

TEST_F(ConsoleTest, TheSeatWalkConnectsThumbnailsAndHidesThoseThatEnd) {
  testing::VncTestServer good("127.0.4.11", 5913, 640, 480, "geheim");
  // Both servers use port 5913, set as Schuelermonitor_holen_port below, and differ only in their
  // password; the stored password matches the first server's.
  testing::VncTestServer other("127.0.4.12", 5913, 640, 480, "anderes");
  ASSERT_TRUE(good.running() && other.running());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.4.11\nrechnername2=127.0.4.12\n[Befehle]\nSchuelermonitor_holen_port=5913\n"
           "[Einstellungen]\nGroesse_der_Miniaturbilder=14\n");
  // Only these two names answer the echo, so the walk enables just these two seats.
  echo_.answering = {"127.0.4.11", "127.0.4.12"};
  auto& c = started();
  ThumbnailViewer* first = c.viewer(1);
  ThumbnailViewer* second = c.viewer(2);
  // Viewer n is named "ViewerX" followed by its seat number.
  EXPECT_EQ(first->objectName(), "ViewerX1");
  ASSERT_TRUE(within(std::chrono::milliseconds(10000), [&] { return !first->frame().isNull(); }));
  EXPECT_TRUE(first->isVisibleTo(&c.mainWindow()));
  // Zoom 14 gives 144 x 104. The viewer sits at (0, 20) in its panel, so the panel grows to 144 x
  // 124.
  EXPECT_EQ(first->size(), QSize(144, 104));
  EXPECT_EQ(first->pos(), QPoint(0, 20));
  // The seat grows with its miniature.
  EXPECT_EQ(c.mainWindow().seatPanel(1)->size(), QSize(144, 124));
  // The refused password hides the miniature again. The walk retries at every
  // visit, so the state is looked at right when a refusal ends a connection.
  std::optional<bool> hiddenAfterRefusal;
  QObject::connect(second, &ThumbnailViewer::ended, [&](bool authenticationFailed) {
    if (authenticationFailed && !hiddenAfterRefusal) {
      hiddenAfterRefusal = !second->connectionUp() && !second->isVisibleTo(&c.mainWindow());
    }
  });
  ASSERT_TRUE(within(std::chrono::milliseconds(10000), [&] { return hiddenAfterRefusal.has_value(); }));
  EXPECT_TRUE(*hiddenAfterRefusal);

  // Hidden through the menu: every viewer ends and hides.
  c.mainWindow().action("Miniaturbilderausblenden1")->trigger();
  // Hiding through the menu changes the shown state at once and makes the "einblenden" item
  // visible.
  EXPECT_FALSE(c.thumbnailsShown());
  EXPECT_TRUE(c.mainWindow().action("Miniaturbildereinblenden1")->isVisible());
  ASSERT_TRUE(within(std::chrono::milliseconds(5000), [&] { return !first->connectionUp() && !first->isVisibleTo(&c.mainWindow()); }));
  // The seat walk's checks are stopped before the fixture ends.
  c.monitor().stop();
}

TEST_F(ConsoleTest, RoomPlanEditingAddRenameDeleteSaveAndCancel) {
  writeStore("geheim");
  // A comment line before [Raum] that must survive the save at the end.
  std::string ini = "; eigene Zeile\n[Raum]\n";
  for (int seat = 1; seat <= 10; ++seat) ini += "rechnername" + std::to_string(seat) + "=pc" + std::to_string(seat) + "\n";
  ini += "[Language]\nHead=Mein Titel\n";
  writeIni(ini);
  auto& c = started();
  auto& w = c.mainWindow();
  // Seat 2 is set to dark without sending anything, so the test can see that states survive
  // editing.
  setState(2, SeatState::Dark);

  w.action("Raumplan_bearbeiten")->trigger();
  EXPECT_TRUE(c.editing());
  // Editing stops monitoring and shows the grid.
  EXPECT_FALSE(c.monitoring());
  EXPECT_TRUE(w.grid()->isVisibleTo(&w));
  EXPECT_TRUE(w.seatButton(1)->isEnabled());  // every seat in the plan can be dragged
  // Seat 11 is not in the plan and cannot be dragged.
  EXPECT_FALSE(w.seatButton(11)->isEnabled());

  // A seat click drags instead of acting.
  QTest::mousePress(w.seatButton(1), Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseMove(w.seatButton(1), QPoint(27, 1));
  QTest::mouseRelease(w.seatButton(1), Qt::LeftButton, {}, QPoint(27, 1));
  // Pressed at (10, 10) and released at (27, 1), the mouse moved by (17, −9); the panel moves from
  // seat 1's default place (12, 456) by (16, −8).
  EXPECT_EQ(w.seatPanel(1)->pos(), QPoint(12 + 16, 456 - 8));
  // Nothing was launched, because a click while editing carries out no seat action.
  EXPECT_TRUE(launcher_.opened.empty());

  c.addSeat();
  EXPECT_TRUE(w.seatPanel(11)->isVisibleTo(&w));
  // The new seat is the first free one, 11, placed at (320, 10), and the name dialog opens empty
  // for it.
  EXPECT_EQ(w.seatPanel(11)->pos(), QPoint(320, 10));
  EXPECT_TRUE(c.seatNameDialog().isVisible());
  EXPECT_EQ(c.seatNameDialog().nameField()->text(), "");
  c.seatNameDialog().nameField()->setText("neu-pc");
  c.seatNameDialog().findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(w.seatButton(11)->computerName(), "neu-pc");

  // The dialog opened for seat 5, then the menu on seat 9: "OK" renames seat 9.
  emit w.seatButton(5)->customContextMenuRequested(QPoint(5, 5));
  w.action("Rechnernamenaendern1")->trigger();
  // Opened for seat 5, the dialog shows that seat's name.
  EXPECT_EQ(c.seatNameDialog().nameField()->text(), "pc5");
  emit w.seatButton(9)->customContextMenuRequested(QPoint(5, 5));
  // On seat 9, which is already in the plan, "activate" is disabled and renaming is enabled.
  EXPECT_FALSE(w.action("Rechneraktivieren1")->isEnabled());
  EXPECT_TRUE(w.action("Rechnernamenaendern1")->isEnabled());
  c.seatNameDialog().nameField()->setText("umbenannt");
  // OK applies to the seat the menu was last opened on, 9, not to seat 5, for which the dialog was
  // opened.
  c.seatNameDialog().findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(w.seatButton(9)->computerName(), "umbenannt");
  EXPECT_EQ(w.seatButton(5)->computerName(), "pc5");
  emit w.seatButton(3)->customContextMenuRequested(QPoint(5, 5));
  w.action("Rechnerdeaktivieren1")->trigger();
  // Removing a seat hides its panel.
  EXPECT_FALSE(w.seatPanel(3)->isVisibleTo(&w));

  // Cancel: only [Raum] comes back; the title and the states stay.
  w.setWindowTitle("geändert");
  c.cancelEditing();
  EXPECT_FALSE(c.editing());
  // Cancel reloads only the room plan, so a title changed in the meantime stays, and so does seat
  // 2's dark state.
  EXPECT_EQ(w.windowTitle(), "geändert");
  EXPECT_TRUE(w.seatPanel(3)->isVisibleTo(&w));
  EXPECT_EQ(w.seatButton(9)->computerName(), "pc9");
  EXPECT_FALSE(w.seatPanel(11)->isVisibleTo(&w));
  // Seat 1 is back at its default place, seat 9 has its old name, seat 3 is back and seat 11 is
  // gone.
  EXPECT_EQ(w.seatPanel(1)->pos(), QPoint(12, 456));
  EXPECT_EQ(w.seatButton(2)->stateName(), "monitordunkel.bmp");

  // Save: all 48 seats are written, the rest of the file stays.
  w.action("Raumplan_bearbeiten")->trigger();
  c.deleteSeat(10);
  c.addSeat();
  // OK with an empty field leaves the added seat without a name.
  c.seatNameDialog().findChild<QPushButton*>("Button1")->click();  // left without a name
  c.savePlan();
  EXPECT_FALSE(c.editing());
  EXPECT_TRUE(c.monitoring());
  EXPECT_FALSE(w.seatPanel(10)->isVisibleTo(&w));
  EXPECT_EQ(w.seatButton(2)->stateName(), "monitordunkel.bmp");
  auto saved = std::get<ProfileFile>(ProfileFile::load(home_ / "saalwacht.ini"));
  // All 48 seats are written with a name key and a position key each, 96 keys in [Raum].
  EXPECT_EQ(saved.keys("Raum").size(), 96u);
  // The deleted seat 10 is written with an empty name.
  EXPECT_EQ(saved.value("Raum", "rechnername10"), "");
  EXPECT_EQ(saved.value("Raum", "position_rechner1"), "12,456");
  EXPECT_EQ(saved.value("Language", "Head"), "Mein Titel");
  // The file still starts with the comment line.
  EXPECT_EQ(platform::readFile(home_ / "saalwacht.ini")->rfind("; eigene Zeile\n", 0), 0u);
  // Saving the plan leaves the password in the store as it was.
  EXPECT_EQ(storedPassword(), "geheim");
}

TEST_F(ConsoleTest, SettingsActAtOnceAndOkWritesThem) {
  writeStore("geheim");
  writeIni("[Einstellungen]\nRaumbezeichnung=Raum 1\n");
  auto& c = started();
  c.showMainWindow();
  auto& s = c.settingsDialog();
  auto& w = c.mainWindow();
  w.action("Einstellungen1")->trigger();
  // Opening the dialog fills it from the configuration.
  EXPECT_EQ(s.roomNameField()->text(), "Raum 1");

  // This radio acts at once: both thumbnail items of the view menu are hidden.
  s.radio("Miniaturbilder_einausblenden_Button_ausblenden")->click();
  EXPECT_FALSE(w.action("Miniaturbildereinblenden1")->isVisible());
  EXPECT_FALSE(w.action("Miniaturbilderausblenden1")->isVisible());
  EXPECT_TRUE(w.submenu("Ansicht1")->menuAction()->isVisible());  // only after "OK"

  // A typed name without "OK" changes nothing; the next showing refills it.
  s.roomNameField()->setText("Entwurf");
  s.hide();
  EXPECT_EQ(w.roomPlan()->title(), "Raum 1");
  s.show();
  // Hiding drops the draft, and the next showing fills in the stored name again.
  EXPECT_EQ(s.roomNameField()->text(), "Raum 1");

  s.roomNameField()->setText("Raum 234");
  s.zoomControl()->setValue(21);
  s.radio("Bildgroesse_gross_Button")->setChecked(true);
  // OK hides the dialog and applies and writes every setting. Because the thumbnails are shown and
  // their settings changed, the teacher is asked to hide and show them again.
  s.findChild<QPushButton*>("Button1")->click();
  EXPECT_FALSE(s.isVisible());
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text,
            "Bitte blenden Sie die Miniaturbilder aus und wieder erneut ein, damit die Änderung aktiviert wird!");
  EXPECT_EQ(w.roomPlan()->title(), "Raum 234");
  EXPECT_FALSE(w.submenu("Ansicht1")->menuAction()->isVisible());
  auto saved = std::get<ProfileFile>(ProfileFile::load(home_ / "saalwacht.ini"));
  EXPECT_EQ(saved.value("Einstellungen", "Raumbezeichnung"), "Raum 234");
  EXPECT_EQ(saved.value("Einstellungen", "Groesse_der_Miniaturbilder"), "21");
  // The large picture size is written as "3", and the normal window as "Normal".
  EXPECT_EQ(saved.value("Einstellungen", "Bildgroesse_fuer_Schuelermonitor_holen"), "3");
  EXPECT_EQ(saved.value("Einstellungen", "WindowSize"), "Normal");
  EXPECT_EQ(saved.value("Einstellungen", "Button_Miniaturbilder_einausblenden"), "ausblenden");

  // The message comes once; thumbnails hidden, no message at all.
  s.show();
  s.findChild<QPushButton*>("Button1")->click();
  // Pressing OK again without a change brings no second message.
  EXPECT_EQ(messages_.shown.size(), 1u);
  s.show();
  s.radio("Miniaturbilder_ausblenden")->setChecked(true);
  s.zoomControl()->setValue(8);
  s.findChild<QPushButton*>("Button1")->click();
  // With the thumbnails hidden, a changed zoom brings no message.
  EXPECT_EQ(messages_.shown.size(), 1u);

  // A background picture: chosen, it hides the grid; removed while editing, the grid shows.
  messages_.openFile = SAALWACHT_SOURCE_DIR "/service/fallback_picture.jpg";
  // While editing, the grid shows unless there is a background picture.
  w.action("Raumplan_bearbeiten")->trigger();
  // The chooser returns messages_.openFile, which becomes the picture, and the grid is hidden.
  s.findChild<QAbstractButton*>("Raumplanhintergrundbilddatei_Dialog_aufrufen_Button")->click();
  EXPECT_EQ(s.pictureField()->text(), messages_.openFile);
  EXPECT_FALSE(w.background()->picture().isNull());
  EXPECT_FALSE(w.grid()->isVisibleTo(&w));
  // Removing the picture while editing brings the grid back.
  s.findChild<QAbstractButton*>("Hintergrundbild_loeschen_Button")->click();
  EXPECT_TRUE(w.background()->picture().isNull());
  EXPECT_TRUE(w.grid()->isVisibleTo(&w));
}

TEST_F(ConsoleTest, InternetButtonsFollowTheReleaseProcess) {
  writeStore("geheim");
  // Release and lock name the same program, and no lock parameters are given.
  writeIni("[Internetfreigabe]\nInternetfreigabebefehl=/opt/netz/freigabe\nInternetsperrbefehl=/opt/netz/freigabe\n");
  auto& c = started();
  auto& w = c.mainWindow();
  auto* release = w.findChild<QAbstractButton*>("Internetfreigebenbutton");
  auto* lock = w.findChild<QAbstractButton*>("Internetsperrenbutton");
  EXPECT_TRUE(release->isVisibleTo(&w));
  EXPECT_FALSE(lock->isVisibleTo(&w));

  release->click();
  ASSERT_EQ(launcher_.opened.size(), 1u);
  // The release program is opened with "0" as its parameters, and the lock button takes the
  // release button's place.
  EXPECT_EQ(launcher_.opened[0], std::pair(std::string("/opt/netz/freigabe"), std::string("0")));
  EXPECT_TRUE(lock->isVisibleTo(&w));
  // The release process now shows as running, so the check keeps the lock button.
  processes_.running["freigabe"] = 1;
  c.checkInternetButtons();
  EXPECT_TRUE(lock->isVisibleTo(&w));

  // Without lock parameters, locking ends the release process.
  lock->click();
  // Without lock parameters, locking ends the release process by name, once.
  EXPECT_EQ(processes_.terminated, std::vector<std::string>{"freigabe"});
  EXPECT_TRUE(release->isVisibleTo(&w));
  c.checkInternetButtons();
  // With the process gone, the check keeps the release button.
  EXPECT_TRUE(release->isVisibleTo(&w));

  // One that ignores the request to end is killed after its grace, on the
  // loop: the click comes back while it still runs.
  processes_.stubborn.insert("freigabe");
  release->click();
  processes_.running["freigabe"] = 1;
  lock->click();
  // Right after the click the process still runs, because the click did not wait for it.
  EXPECT_EQ(processes_.running["freigabe"], 1);
  // Within two seconds the grace period runs out and the kill, run on the event loop, ends the
  // process.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return processes_.running["freigabe"] == 0; }));
  // The kill through the handle lists the name a second time.
  EXPECT_EQ(processes_.terminated, (std::vector<std::string>{"freigabe", "freigabe"}));

  // Hidden by the settings, both stay hidden.
  c.settingsDialog().radio("Internetfreigabebutton_ausblenden")->click();
  // Hidden by the settings, neither button shows, whatever the release state is; showing them
  // again brings back the release button.
  EXPECT_FALSE(release->isVisibleTo(&w));
  EXPECT_FALSE(lock->isVisibleTo(&w));
  c.settingsDialog().radio("Internetfreigabebutton_anzeigen")->click();
  EXPECT_TRUE(release->isVisibleTo(&w));
}

// ---------------------------------------------------------------- waits and the world around them

TEST_F(ConsoleTest, TeacherScreenToOneSeatStartsOneServerWhateverIsClickedDuringItsStart) {
  writeStore("geheim");
  // Two seats, every PC answers, and each hand-over ends by itself after 30 ms.
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\n" + vncCommands());
  echo_.everyone = true;
  handOversEnd();
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  choose(3);
  // A second seat asked for while the server starts waits for the same server.
  QTimer::singleShot(50, &timers_, [&] { c.mainWindow().seatButton(2)->click(); });
  c.mainWindow().seatButton(1)->click();
  // Until its hand-over has succeeded the seat is what it was.
  EXPECT_EQ(stateOf(1), SeatState::Normal);
  // Each seat gets exactly one hand-over, yet the server is started only once.
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return handOvers("pc1") == 1 && handOvers("pc2") == 1; }));
  EXPECT_EQ(serverStarts(), 1);
  // The hand-overs end by themselves; one server stays.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return serverProcesses() == 1; }));
  EXPECT_TRUE(c.serverMarked());
  // Seat 2's hand-over may finish later than seat 1's, so this waits for it.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return stateOf(2) == SeatState::Teacher; }));
  EXPECT_EQ(stateOf(1), SeatState::Teacher);
}

TEST_F(ConsoleTest, AStopDuringTheServerStartLeavesNoServerAndNoMark) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\n" + vncCommands());
  echo_.everyone = true;
  // Three ways to stop the teacher's screen while the server is starting: clicking the same seat
  // again, resetting all, and shutting down all as confirmed in its dialog.
  const struct {
    const char* what;
    std::function<void()> interfere;
  } cases[] = {
      {"the same seat again", [this] { console_->mainWindow().seatButton(1)->click(); }},
      {"Alle zurücksetzen", [this] { barButton("alle_zuruecksetzen_button")->click(); }},
      {"Alle herunterfahren",
       [this] {
         console_->shutdownAllAsked();
         console_->shutdownAllDialog().findChild<QPushButton*>("Button1")->click();
       }},
  };
  // Late in the start (the server is up, its pause runs) and early (it is not up yet).
  for (const int at : {400, 100}) {
    for (const auto& interference : cases) {
      SCOPED_TRACE(std::string(interference.what) + " at " + std::to_string(at) + " ms");
      // The declared processes and the launch record are cleared, so each round counts only its
      // own starts.
      processes_.running.clear();
      launcher_.opened.clear();
      handOversEnd();
      auto& c = started();
      ASSERT_TRUE(seatsEnabled({1, 2}));
      choose(3);
      QTimer::singleShot(at, &timers_, [&] { interference.interfere(); });
      c.mainWindow().seatButton(1)->click();
      // The server that was asked for and then stopped does not outlive the stop.
      EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
        // The one server started must be gone, and unmarked, within five seconds.
        return serverProcesses() == 0 && serverStarts() == 1 && !c.serverMarked();
      }));
      // Another 800 ms, so a server started late or a hand-over still pending would show up in the
      // checks below.
      within(std::chrono::milliseconds(800), [] { return false; });
      EXPECT_EQ(serverProcesses(), 0);
      EXPECT_FALSE(c.serverMarked());
      EXPECT_EQ(handOvers("pc1"), 0);
      EXPECT_EQ(stateOf(1), SeatState::Normal);
    }
  }
}

TEST_F(ConsoleTest, AFailedServerStartLeavesTheSeatsNormalTheClassUsableAndNamesTheServer) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\n" + vncCommands());
  echo_.everyone = true;
  const struct {
    const char* what;
    bool wholeClass;
    int launchResult;   // what the launcher says
    int serverStatus;   // how the server ends at once (-1: it does not start)
    const char* said;   // in the message
  } cases[] = {
      {"ends at once, one seat", false, platform::kLaunchStarted, 1, "Rückgabewert 1"},
      {"ends at once, whole class", true, platform::kLaunchStarted, 1, "Rückgabewert 1"},
      {"cannot be started, whole class", true, platform::kLaunchFileNotFound, -1, "nicht gefunden"},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.what);
    messages_.shown.clear();
    launcher_.opened.clear();
    // The server's program ends at once with the case's status, so it is started but does not
    // stay.
    launcher_.whenStarted = [&](const std::string& file, const std::string&,
                                const std::shared_ptr<FakeProgram::State>& program) {
      if (file == kServer) program->end(failure.serverStatus);
    };
    // whenOpened runs inside open() before the result is read, so only the server's start gets the
    // case's launch result and every other launch succeeds.
    launcher_.whenOpened = [&](const std::string& file, const std::string&) {
      launcher_.result = file == kServer ? failure.launchResult : platform::kLaunchStarted;
    };
    auto& c = started();
    ASSERT_TRUE(seatsEnabled({1, 2}));
    if (failure.wholeClass) {
      barButton("lehrer_an_alle_button")->click();
    } else {
      choose(3);
      c.mainWindow().seatButton(1)->click();
    }
    // Exactly one message, naming the server program and what went wrong.
    ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return messages_.shown.size() == 1; }));
    const QString text = messages_.shown[0].text;
    EXPECT_TRUE(text.contains(QString::fromLatin1(kServer))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8(failure.said))) << text.toStdString();
    // Told without waiting for the teacher.
    EXPECT_EQ(messages_.notified, static_cast<int>(messages_.shown.size()));
    // A whole-class loop ends by itself after the failure.
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !c.loopRunning(); }));
    EXPECT_EQ(stateOf(1), SeatState::Normal);
    EXPECT_EQ(stateOf(2), SeatState::Normal);
    EXPECT_EQ(handOvers("pc1"), 0);
    EXPECT_FALSE(c.serverMarked());
    // Nothing took hold, so nothing stays locked.
    EXPECT_FALSE(c.actionLocked());
    for (const char* button : {"lehrer_an_alle_button", "alle_dunkelschalten_button", "alle_herunterfahren_button",
                               "nachricht_an_alle_button"}) {
      EXPECT_TRUE(barButton(button)->isEnabled()) << button;
    }
    EXPECT_TRUE(c.mainWindow().actionList()->isEnabled());
    // notified and the launch result are reset so the next case counts from zero.
    messages_.notified = 0;
    launcher_.result = platform::kLaunchStarted;
  }
}

// A server whose program goes into the background: the console looks for it
// a few times a second at most while it waits (not every 20 ms), and once
// found follows it by its handle, so its end outside the console is seen.
TEST_F(ConsoleTest, AServerInTheBackgroundIsLookedForSparinglyAndFollowedToItsEnd) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\n" + vncCommands());
  echo_.everyone = true;
  // The wait for the server is limited to two seconds, so the "never appears" case ends quickly
  // and its message says "2 Sekunden".
  vncWaitBound_ = std::chrono::milliseconds(2000);
  const struct {
    const char* what;
    int appearsAfterMs;  // -1: never
  } cases[] = {{"appears after a second", 1000}, {"never appears", -1}};
  for (const auto& server : cases) {
    SCOPED_TRACE(server.what);
    processes_.running.clear();
    processes_.looks.clear();
    messages_.shown.clear();
    launcher_.opened.clear();
    handOversEnd();
    // The hand-over hook from handOversEnd is kept and called for everything except the server
    // start.
    const auto handOver = launcher_.whenStarted;
    launcher_.whenStarted = [&, handOver](const std::string& file, const std::string& parameters,
                                          const std::shared_ptr<FakeProgram::State>& program) {
      if (file != kServer || parameters != "-forever") return handOver(file, parameters, program);
      // Its program hands over to a process of its own and ends at once.
      program->end(0);
      if (server.appearsAfterMs >= 0) {
        // A second later the server shows up among the declared processes, as a process the
        // launcher did not start.
        QTimer::singleShot(server.appearsAfterMs, &timers_, [this] { processes_.running["tvncserver"] = 1; });
      }
    };
    auto& c = started();
    ASSERT_TRUE(seatsEnabled({1, 2}));
    choose(3);
    c.mainWindow().seatButton(1)->click();
    if (server.appearsAfterMs < 0) {
      ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return messages_.shown.size() == 1; }));
      EXPECT_TRUE(messages_.shown[0].text.contains("nach 2 Sekunden nicht gestartet")) << messages_.shown[0].text.toStdString();
      EXPECT_FALSE(c.serverMarked());
      EXPECT_EQ(stateOf(1), SeatState::Normal);
      // Two seconds of waiting: a handful of looks, not a hundred.
      EXPECT_LE(processes_.looks["tvncserver"], 20);
      continue;
    }
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return stateOf(1) == SeatState::Teacher; }));
    EXPECT_TRUE(c.serverMarked());
    EXPECT_EQ(handOvers("pc1"), 1);
    // Found after one second, the server needed at most 15 looks.
    EXPECT_LE(processes_.looks["tvncserver"], 15);
    // Found, it is followed by its handle: no more looks at the list.
    const int looks = processes_.looks["tvncserver"];
    within(std::chrono::milliseconds(600), [] { return false; });
    EXPECT_EQ(processes_.looks["tvncserver"], looks);

    // Ended outside the console: the seat is normal again, the mark gone.
    processes_.vanish("tvncserver");
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return stateOf(1) == SeatState::Normal && !c.serverMarked(); }));
    // The server was started once; its end outside the console does not start it again.
    EXPECT_EQ(serverStarts(), 1);
  }
}

TEST_F(ConsoleTest, TheCloseSequenceEndsLockedResetAndWithoutServerWhateverIsClicked) {
  // Two services on loopback addresses, which record the commands the console sends them.
  testing::FakeService pc1("127.0.16.1"), pc2("127.0.16.2");
  ASSERT_TRUE(pc1.listening() && pc2.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.1\nrechnername2=127.0.16.2\n" + vncCommands() +
           "[Internetfreigabe]\nInternetfreigabebefehl=/opt/netz/freigabe\nInternetsperrbefehl=/opt/netz/freigabe\n");
  echo_.everyone = true;
  handOversEnd();
  // Each start of the release program adds a declared process, so the close sequence has one to
  // end.
  launcher_.whenOpened = [&](const std::string& file, const std::string&) {
    if (file == "/opt/netz/freigabe") ++processes_.running["freigabe"];
  };
  auto& c = started();
  c.showMainWindow();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  barButton("Internetfreigebenbutton")->click();
  ASSERT_EQ(processes_.running["freigabe"], 1);

  // The launches so far; none may be added once the close has begun.
  const std::size_t launchesBefore = launcher_.opened.size();
  // 100 ms after the close begins, release, teacher's screen to seat 1, blank all and teacher to
  // all are all clicked.
  QTimer::singleShot(100, &timers_, [&] {
    barButton("Internetfreigebenbutton")->click();
    choose(3);
    c.mainWindow().seatButton(1)->click();
    barButton("alle_dunkelschalten_button")->click();
    barButton("lehrer_an_alle_button")->click();
  });
  c.requestClose();
  // Up to twenty seconds for the close sequence.
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return closed(); }));
  // A further 300 ms, so a launch caused late by the clicks would still be counted.
  within(std::chrono::milliseconds(300), [] { return false; });
  // Nothing was started after the close began, and the release process is gone.
  EXPECT_EQ(launcher_.opened.size(), launchesBefore);
  EXPECT_EQ(processes_.running["freigabe"], 0);
  EXPECT_EQ(serverProcesses(), 0);
  for (const auto* pc : {&pc1, &pc2}) {
    ASSERT_FALSE(pc->commands().empty());
    // The last command each PC got is "00", which is also the last command after "Alle
    // zurücksetzen" in the loop test.
    EXPECT_EQ(pc->commands().back(), "00");
  }
  EXPECT_EQ(stateOf(1), SeatState::Normal);
  EXPECT_EQ(stateOf(2), SeatState::Normal);
}

TEST_F(ConsoleTest, ANegativeHandOverPauseIsHeldAtZero) {
  writeStore("geheim");
  // vncCommands(-5) writes a pause of −5.
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\nrechnername3=pc3\n" + vncCommands(-5));
  echo_.everyone = true;
  handOversEnd();
  started();
  ASSERT_TRUE(seatsEnabled({1, 2, 3}));
  barButton("lehrer_an_alle_button")->click();
  // With the pause held at zero, all three seats reach the teacher's screen within five seconds.
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
    return stateOf(1) == SeatState::Teacher && stateOf(2) == SeatState::Teacher && stateOf(3) == SeatState::Teacher;
  }));
  // "Alle zurücksetzen" is usable after the loop.
  EXPECT_TRUE(barButton("alle_zuruecksetzen_button")->isEnabled());
}

TEST_F(ConsoleTest, RoomPlanEditingWaitsForAWholeClassLoop) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\nrechnername3=aus\n" + vncCommands());
  // "aus" does not answer the echo, so seat 3 stays disabled.
  echo_.answering = {"pc1", "pc2"};
  handOversEnd();
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  ASSERT_FALSE(c.mainWindow().seatButton(3)->isEnabled());
  // Editing is requested 100 ms into the whole-class loop.
  QTimer::singleShot(100, &timers_, [&] { c.mainWindow().action("Raumplan_bearbeiten")->trigger(); });
  barButton("lehrer_an_alle_button")->click();
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !c.loopRunning(); }));
  // The loop went over the seats that answered, and only then did editing begin.
  EXPECT_EQ(handOvers("pc1"), 1);
  EXPECT_EQ(handOvers("pc2"), 1);
  EXPECT_EQ(handOvers("aus"), 0);
  // The seat that did not answer got no hand-over and stays normal.
  EXPECT_EQ(stateOf(3), SeatState::Normal);
  // Editing begins only after the loop has ended.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return c.editing(); }));
}

TEST_F(ConsoleTest, AWholeClassLoopShowsItsProgressAndAllezuruecksetzenCancelsIt) {
  std::vector<std::unique_ptr<testing::FakeService>> pcs;
  std::string plan = "[Raum]\n";
  for (int i = 1; i <= 4; ++i) {
    pcs.push_back(std::make_unique<testing::FakeService>(QStringLiteral("127.0.16.%1").arg(110 + i)));
    ASSERT_TRUE(pcs.back()->listening());
    plan += "rechnername" + std::to_string(i) + "=127.0.16." + std::to_string(110 + i) + "\n";
  }
  writeStore("geheim");
  writeIni(plan + vncCommands());
  echo_.everyone = true;
  // Each hand-over takes 400 ms, so the loop is slow enough to be caught half-way.
  handOversEnd(400);  // slow hand-overs
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2, 3, 4}));
  auto* info = c.mainWindow().findChild<QLabel*>(QStringLiteral("Actionbox_Infotext"));
  // The info line's own text, which must come back after the cancel.
  const QString infoText = info->text();
  barButton("lehrer_an_alle_button")->click();

  // Half-way: the info line says how far the loop is and at which PC, and
  // "Alle zurücksetzen" can be clicked; editing asked for now says it waits.
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return info->text() == "2 von 4: 127.0.16.112"; }))
      << info->text().toStdString();
  EXPECT_TRUE(c.loopRunning());
  EXPECT_EQ(stateOf(1), SeatState::Teacher);
  EXPECT_TRUE(barButton("alle_zuruecksetzen_button")->isEnabled());
  messages_.shown.clear();
  // Editing requested during the loop is answered by one message naming "Alle zurücksetzen", and
  // editing does not begin.
  c.mainWindow().action("Raumplan_bearbeiten")->trigger();
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_TRUE(messages_.shown[0].text.contains("Alle zurücksetzen")) << messages_.shown[0].text.toStdString();
  EXPECT_FALSE(c.editing());
  barButton("alle_zuruecksetzen_button")->click();

  // Every PC is normal again, none got the teacher screen after the click,
  // and the info line is its own again.
  EXPECT_FALSE(c.loopRunning());
  // The cancel ends the loop at once and gives the info line its own text back.
  EXPECT_EQ(info->text(), infoText);
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
    for (int seat = 1; seat <= 4; ++seat) {
      if (stateOf(seat) != SeatState::Normal) return false;
    }
    return true;
  }));
  within(std::chrono::milliseconds(800), [] { return false; });
  for (int seat = 1; seat <= 4; ++seat) {
    EXPECT_EQ(stateOf(seat), SeatState::Normal) << seat;
    ASSERT_FALSE(pcs[seat - 1]->commands().empty()) << seat;
    // Each PC's last command is "00".
    EXPECT_EQ(pcs[seat - 1]->commands().back(), "00") << seat;
  }
  // PCs 3 and 4 never got a hand-over.
  EXPECT_EQ(handOvers("127.0.16.113"), 0);
  EXPECT_EQ(handOvers("127.0.16.114"), 0);
  EXPECT_EQ(serverProcesses(), 0);
  EXPECT_FALSE(c.actionLocked());
  // The edit asked for during the loop follows its end.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return c.editing(); }));
}

TEST_F(ConsoleTest, AfterEditingUnderTheLockTheCursorSaysLocked) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\n");
  auto& c = started();
  // "Alle dunkelschalten" locks the actions.
  barButton("alle_dunkelschalten_button")->click();
  ASSERT_TRUE(c.actionLocked());
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save);
    c.mainWindow().action("Raumplan_bearbeiten")->trigger();
    // While editing, the seat shows the dragging cursor.
    EXPECT_EQ(c.mainWindow().seatButton(1)->cursor().shape(), Qt::PointingHandCursor);
    if (save) c.savePlan();
    else c.cancelEditing();
    // After save or cancel the seat shows the forbidden cursor again, because the lock still
    // holds.
    EXPECT_EQ(c.mainWindow().seatButton(1)->cursor().shape(), Qt::ForbiddenCursor);
  }
}

TEST_F(ConsoleTest, SeatNameDialogASecondEnterPressesOk) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\n");
  auto& c = started();
  c.mainWindow().action("Raumplan_bearbeiten")->trigger();
  c.addSeat();
  auto& dialog = c.seatNameDialog();
  ASSERT_TRUE(dialog.isVisible());
  QTest::keyClicks(dialog.nameField(), "neu");
  // The first Return does not close the dialog; it moves the focus to OK.
  QTest::keyClick(dialog.nameField(), Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  auto* ok = dialog.findChild<QPushButton*>("Button1");
  EXPECT_TRUE(ok->hasFocus() || dialog.focusWidget() == ok);
  // The second Return presses OK and closes the dialog.
  QTest::keyClick(ok, Qt::Key_Return);
  EXPECT_FALSE(dialog.isVisible());
  // The new seat is 2, the first free one after seat 1.
  EXPECT_EQ(c.mainWindow().seatButton(2)->computerName(), "neu");
}

TEST_F(ConsoleTest, ARightClickWhileEditingLeavesNothingToDrag) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\n");
  auto& c = started();
  auto& w = c.mainWindow();
  w.action("Raumplan_bearbeiten")->trigger();
  // The edit menu takes the release of a right click.
  QTest::mousePress(w.seatButton(1), Qt::RightButton, {}, QPoint(10, 10));
  // The edit menu is hidden so that the next press reaches the seat button.
  w.editMenu()->hide();
  c.savePlan();
  const QPoint before = w.seatPanel(1)->pos();
  QTest::mousePress(w.seatButton(1), Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseMove(w.seatButton(1), QPoint(50, 40));
  QTest::mouseRelease(w.seatButton(1), Qt::LeftButton, {}, QPoint(50, 40));
  // After saving, a left drag no longer moves the panel.
  EXPECT_EQ(w.seatPanel(1)->pos(), before);
}

TEST_F(ConsoleTest, FullscreenSuggestionNamesTheEnlargedPicture) {
  writeStore("geheim");
  auto& c = started();
  c.showMainWindow();
  auto& s = c.settingsDialog();
  s.show();
  // Full screen enlarges the background beyond 965 pixels.
  s.radio("Fenstergroesse_Vollbild")->click();
  ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return c.mainWindow().background()->width() > 965; }));
  // One more round of events, so the suggestion can follow the resize.
  QApplication::processEvents();
  const QSize picture = c.mainWindow().background()->size();
  EXPECT_EQ(s.sizeSuggestion()->text(),
            QStringLiteral("(Bildgröße möglichst %1x%2)").arg(picture.width()).arg(picture.height()));
  s.radio("Fenstergroesse_normal")->click();
  ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return c.mainWindow().background()->width() == 965; }));
  QApplication::processEvents();
  // Back in the normal window, it names 965x590 again.
  EXPECT_EQ(s.sizeSuggestion()->text(), "(Bildgröße möglichst 965x590)");
}

TEST_F(ConsoleTest, AStoreWithoutTerminatorsTakesAPasswordAndTheRoomPlan) {
  // An admin's own picture: nothing in it reads as a field end.
  const auto bytes = makeTrueColourBmp(200, 160, 24, false, [](int, int) { return 0xFFFFFFu; });
  std::ofstream(home_ / "saalwacht.bmp", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  writeIni("[Raum]\nrechnername1=pc1\n");
  bool asked = false;
  whenModal([&](QWidget* dialog) {
    asked = true;
    child<QLineEdit>(*dialog, "RemotePasswort_neu")->setText("Lehr");
    child<QLineEdit>(*dialog, "RemotePasswort_wiederholung")->setText("Lehr");
    // With no password readable from this picture, the first-start prompt opens and is answered
    // with "Lehr".
    child<QPushButton>(*dialog, "Button1")->click();
  });
  auto& c = started();
  EXPECT_TRUE(asked);
  EXPECT_EQ(c.remotePassword(), "Lehr");
  EXPECT_EQ(storedPassword(), "Lehr");
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text, "Remote-Passwort wurde gespeichert!");
  c.mainWindow().action("Raumplan_bearbeiten")->trigger();
  // Saving the plan writes into the same store, without another message, and monitoring resumes.
  c.savePlan();
  EXPECT_TRUE(c.monitoring());
  EXPECT_EQ(messages_.shown.size(), 1u);
}

TEST_F(ConsoleTest, AMissingPictureStoreEndsTheStartOfAnExistingHome) {
  writeIni("[Raum]\nrechnername1=pc1\n");
  // As main() does: the folder is prepared, then the console starts.
  ASSERT_EQ(prepareConsoleHome(home_, program_), std::nullopt);
  EXPECT_FALSE(fs::exists(home_ / "saalwacht.bmp"));
  const auto error = make().start();
  ASSERT_TRUE(error);
  // The start then stops with a message naming saalwacht.bmp.
  EXPECT_TRUE(error->contains("saalwacht.bmp")) << error->toStdString();
}

TEST_F(ConsoleTest, ACancelledEditWithABrokenRoomPlanGoesBackToMonitoring) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\n");
  auto& c = started();
  auto& w = c.mainWindow();
  w.action("Raumplan_bearbeiten")->trigger();
  ASSERT_TRUE(w.seatButton(1)->isEnabled());
  // The file is broken while editing runs, so the reload that cancel does meets a bad position.
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\nposition_rechner2=links,oben\n");
  c.cancelEditing();
  ASSERT_EQ(messages_.shown.size(), 1u);
  // One message names the bad key.
  EXPECT_TRUE(messages_.shown[0].text.contains("position_rechner2")) << messages_.shown[0].text.toStdString();
  EXPECT_FALSE(c.editing());
  EXPECT_TRUE(c.monitoring());
  // Monitoring resumes with the seats disabled until the walk reaches them, and the seat names are
  // kept.
  EXPECT_FALSE(w.seatButton(1)->isEnabled());
  EXPECT_FALSE(w.seatButton(2)->isEnabled());
  EXPECT_EQ(w.seatButton(2)->computerName(), "pc2");
}

TEST_F(ConsoleTest, ASeatNameWithALineBreakIsNotSaved) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\n");
  auto& c = started();
  auto& w = c.mainWindow();
  w.action("Raumplan_bearbeiten")->trigger();
  emit w.seatButton(1)->customContextMenuRequested(QPoint(5, 5));
  w.editMenu()->hide();
  w.action("Rechnernamenaendern1")->trigger();
  // The dialog accepts a name with a line break; only saving refuses it.
  c.seatNameDialog().nameField()->setText("pc\neins");
  c.seatNameDialog().findChild<QPushButton*>("Button1")->click();
  c.savePlan();
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_TRUE(messages_.shown[0].text.contains("Zeilenumbruch")) << messages_.shown[0].text.toStdString();
  // Nothing is lost: the edit goes on and the file keeps the old name.
  EXPECT_TRUE(c.editing());
  auto saved = std::get<ProfileFile>(ProfileFile::load(home_ / "saalwacht.ini"));
  // The file still holds the old name.
  EXPECT_EQ(saved.value("Raum", "rechnername1"), "pc1");
}

// A saalwacht.ini that cannot be written: the message names the file and
// the system's reason, and the teacher's changes stay where he made them.
TEST_F(ConsoleTest, AnUnwritableConfigurationIsNamedWithItsReasonAndKeepsTheChanges) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\n[Einstellungen]\nRaumbezeichnung=Raum 1\n");
  auto& c = started();
  // A folder where the temporary file must go refuses the write, even for root.
  fs::create_directory(home_ / "saalwacht.ini.tmp");
  // The expected reason is the system's text for EISDIR.
  const QString reason = QString::fromStdString(std::generic_category().message(EISDIR));
  const QString file = QString::fromStdString((home_ / "saalwacht.ini").string());

  auto& s = c.settingsDialog();
  c.mainWindow().action("Einstellungen1")->trigger();
  s.roomNameField()->setText("Raum 234");
  s.findChild<QPushButton*>("Button1")->click();
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_TRUE(messages_.shown[0].text.contains(file)) << messages_.shown[0].text.toStdString();
  EXPECT_TRUE(messages_.shown[0].text.contains(reason)) << messages_.shown[0].text.toStdString();
  // The settings dialog stays open with the typed name, so nothing typed is lost.
  EXPECT_TRUE(s.isVisible());
  EXPECT_EQ(s.roomNameField()->text(), "Raum 234");

  auto& w = c.mainWindow();
  w.action("Raumplan_bearbeiten")->trigger();
  emit w.seatButton(1)->customContextMenuRequested(QPoint(5, 5));
  w.editMenu()->hide();
  w.action("Rechnernamenaendern1")->trigger();
  c.seatNameDialog().nameField()->setText("pc-neu");
  c.seatNameDialog().findChild<QPushButton*>("Button1")->click();
  c.savePlan();
  ASSERT_EQ(messages_.shown.size(), 2u);
  EXPECT_TRUE(messages_.shown[1].text.contains(file)) << messages_.shown[1].text.toStdString();
  EXPECT_TRUE(messages_.shown[1].text.contains(reason)) << messages_.shown[1].text.toStdString();
  // Editing goes on with the new name on the seat, while the file keeps "pc1".
  EXPECT_TRUE(c.editing());
  EXPECT_EQ(w.seatButton(1)->computerName(), "pc-neu");
  auto saved = std::get<ProfileFile>(ProfileFile::load(home_ / "saalwacht.ini"));
  EXPECT_EQ(saved.value("Raum", "rechnername1"), "pc1");
}

TEST_F(ConsoleTest, RefusedWritesAreReportedInGerman) {
  writeStore("alt1");
  writeIni("[Raum]\nrechnername1=pc1\n");
  auto& c = started();
  // A folder where the temporary file must go refuses the write, even for root.
  fs::create_directory(home_ / "saalwacht.bmp.tmp");
  auto& d = c.securityDialog();
  d.show();
  child<QLineEdit>(d, "RemotePasswort_alt")->setText("alt1");
  child<QLineEdit>(d, "RemotePasswort_neu")->setText("neues1");
  child<QLineEdit>(d, "RemotePasswort_wiederholung")->setText("neues1");
  child<QPushButton>(d, "Button1")->click();
  c.mainWindow().action("Raumplan_bearbeiten")->trigger();
  c.savePlan();
  // Both the password change and the plan save report a failed write naming saalwacht.bmp, so
  // saving the plan also writes the store.
  ASSERT_EQ(messages_.shown.size(), 2u);
  for (const auto& shown : messages_.shown) {
    // The reason must be worded in German, not English.
    EXPECT_FALSE(shown.text.contains("cannot")) << shown.text.toStdString();
    EXPECT_TRUE(shown.text.contains("kann nicht")) << shown.text.toStdString();
    EXPECT_TRUE(shown.text.contains("saalwacht.bmp")) << shown.text.toStdString();
  }
  // The failed store write leaves the old password in memory.
  EXPECT_EQ(c.remotePassword(), "alt1");
}

TEST_F(ConsoleTest, ScreenshotCaptionFileNameAndPrintedPage) {
  // A real JPEG, so the fake service answers with a picture.
  const QByteArray jpeg = QByteArray::fromStdString(*platform::readFile(SAALWACHT_SOURCE_DIR "/service/fallback_picture.jpg"));
  testing::FakeService pc("127.0.16.11", jpeg);
  ASSERT_TRUE(pc.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.11\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1}));
  auto& window = c.screenshotWindow();
  // The default locale is saved here and restored after the loop.
  const QLocale before;
  for (const auto& locale : {QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::English, QLocale::UnitedStates)}) {
    SCOPED_TRACE(locale.name().toStdString());
    QLocale::setDefault(locale);
    // Seat menu item 7 takes a screenshot.
    c.seatMenuAction(1, 7);
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !c.screenshotBytes().isEmpty(); }));
    const std::string caption = window.windowTitle().toStdString();
    if (locale.language() == QLocale::German) {
      // In German the caption holds the computer name, the date as dd.mm.yyyy and the time with a
      // dot.
      EXPECT_TRUE(std::regex_match(caption, std::regex(R"(Screenshot 127\.0\.16\.11 - \d\d\.\d\d\.\d{4} - \d{1,2}\.\d\d)")))
          << caption;
    }
    messages_.saveAs.clear();
    window.findChild<QPushButton*>("Save_Button")->click();
    // The proposed file name has no folder part and ends in ".jpg".
    EXPECT_FALSE(messages_.proposedFile.contains('/')) << messages_.proposedFile.toStdString();
    EXPECT_TRUE(messages_.proposedFile.endsWith(".jpg"));
  }
  QLocale::setDefault(before);

  // The page is portrait whatever the print dialog was left at.
  messages_.printTo = QString::fromStdString((dir_.path() / "druck.pdf").string());
  // The print dialog is answered with a PDF file and left set to landscape.
  messages_.printLandscape = true;
  window.findChild<QPushButton*>("Druck_Button")->click();
  const auto pdf = platform::readFile(dir_.path() / "druck.pdf").value_or("");
  std::smatch box;
  ASSERT_TRUE(std::regex_search(pdf, box, std::regex(R"(/MediaBox \[0 0 ([0-9.]+) ([0-9.]+)\])"))) << pdf.substr(0, 400);
  // The PDF's MediaBox is narrower than it is high, which means portrait.
  EXPECT_LT(std::stod(box[1]), std::stod(box[2]));
  // Printing closes the screenshot window.
  EXPECT_FALSE(window.isVisible());
}

TEST_F(ConsoleTest, ASizeThatIsNoNumberEndsTheScreenshotWithAMessage) {
  testing::FakeService pc("127.0.16.22");
  // The service answers the size request with a word instead of a number.
  pc.sizeAnswer = "zwölf";
  ASSERT_TRUE(pc.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.22\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1}));
  c.seatMenuAction(1, 7);
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !messages_.shown.empty(); }));
  EXPECT_EQ(messages_.shown.back().text, "Der Rechner 127.0.16.22 hat kein Bild geschickt. Ein Screenshot ist nicht möglich.");
  // The window closes instead of staying open.
  EXPECT_FALSE(c.screenshotWindow().isVisible()) << "the window would wait for ever";
  // The PC was told the exchange is over.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !pc.received.empty(); }));
  EXPECT_TRUE(pc.received.back().endsWith("42"));
}

TEST_F(ConsoleTest, AServiceThatDoesNotKnowTheGreetingGetsThePlainCommand) {
  testing::FakeService pc("127.0.16.23");
  // The service knows only plain commands, not the greeting.
  pc.plainOnly = true;
  ASSERT_TRUE(pc.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.23\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1}));
  // Item 4 of the seat menu reaches the service as "10" after one greeting attempt.
  c.seatMenuAction(1, 4);
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !pc.received.empty(); }));
  EXPECT_EQ(pc.greetings, 1);
  // Only the plain command reaches the service.
  EXPECT_EQ(pc.commands(), std::vector<QByteArray>{"10"});
}

TEST_F(ConsoleTest, ACancelledScreenshotThatWaitsIsNeverStarted) {
  testing::FakeService pc("127.0.16.21");
  // The service never answers screenshot requests.
  pc.silentScreenshots = true;
  ASSERT_TRUE(pc.listening());
  // Shorter command timeouts, so the first request ends within the test.
  commandTimeouts_ = {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)};
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.21\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1}));
  c.seatMenuAction(1, 7);
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return pc.screenshotRequests == 1; }));
  // Asked again while the first still waits, then given up.
  c.seatMenuAction(1, 7);
  c.screenshotWindow().findChild<QPushButton*>("Cancel_Button")->click();
  // No command is left outstanding.
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return c.commandClient().outstanding() == 0; }));
  within(std::chrono::milliseconds(300), [] { return false; });
  // The PC received only the first request.
  EXPECT_EQ(pc.screenshotRequests, 1);
  EXPECT_FALSE(c.screenshotWindow().isVisible());
}

// A seat check that hangs in the echo does not keep the console from
// ending once the close sequence is through: nothing joins the check.
TEST_F(ConsoleTest, AHangingSeatCheckDoesNotHoldUpTheEnd) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\n");
  // Each echo takes three seconds, so a seat check is still running when the close starts.
  echo_.delay = std::chrono::seconds(3);
  auto& c = started();
  ASSERT_TRUE(c.monitor().checking());
  c.requestClose();
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return closed(); }));
  console_.reset();
  // A worker still lives after the console is gone, which shows the end did not wait for the
  // check.
  EXPECT_GT(ReachabilityMonitor::liveWorkers(), 0) << "the check had ended before the console did";
}

TEST_F(ConsoleTest, TheResetAtCloseDoesNotWaitBehindAScreenshot) {
  testing::FakeService pc("127.0.16.31");
  // A screenshot request that is never answered.
  pc.silentScreenshots = true;
  ASSERT_TRUE(pc.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.31\n");
  echo_.everyone = true;
  auto& c = started();
  c.showMainWindow();
  ASSERT_TRUE(seatsEnabled({1}));
  c.seatMenuAction(1, 7);
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return pc.screenshotRequests == 1; }));
  c.requestClose();
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return closed(); }));
  const auto commands = pc.commands();
  // The reset "00" reached the PC even though a screenshot was still pending.
  EXPECT_NE(std::find(commands.begin(), commands.end(), QByteArray("00")), commands.end());
}

// ---------------------------------------------------------------- what the room did

TEST_F(ConsoleTest, AResetThatFailsLeavesTheSeatDarkAndMarkedAndTellsWhy) {
  auto pc = std::make_unique<testing::FakeService>("127.0.16.41");
  ASSERT_TRUE(pc->listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.41\nrechnername2=127.0.16.42\n");
  echo_.everyone = true;
  // A short connect timeout, so the failed reset is reported quickly.
  commandTimeouts_.connect = std::chrono::milliseconds(1500);
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  // Seat 1 is blanked first, so its state is dark.
  choose(4);
  c.mainWindow().seatButton(1)->click();
  ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return stateOf(1) == SeatState::Dark; }));
  EXPECT_EQ(c.mainWindow().seatButton(1)->mark(), SeatButton::Mark::None);
  // The PC's service goes away; the reset cannot reach it.
  pc.reset();
  barButton("alle_zuruecksetzen_button")->click();
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return messages_.shown.size() == 1; }));
  EXPECT_EQ(stateOf(1), SeatState::Dark);
  // The failed reset leaves the seat dark and marked as failed, with the reason as its tooltip.
  EXPECT_EQ(c.mainWindow().seatButton(1)->mark(), SeatButton::Mark::Failed);
  EXPECT_EQ(c.mainWindow().seatButton(1)->toolTip(), "keine Verbindung (läuft dort kursdienst?)");
  // Both PCs are named, each with its reason, in one message that did not wait.
  EXPECT_TRUE(messages_.shown[0].text.startsWith("„Alle zurücksetzen“ wurde auf diesen Schüler-PCs nicht ausgeführt:"))
      << messages_.shown[0].text.toStdString();
  EXPECT_TRUE(messages_.shown[0].text.contains("127.0.16.41: keine Verbindung")) << messages_.shown[0].text.toStdString();
  // Seat 2 had no service either and is named in the same message.
  EXPECT_TRUE(messages_.shown[0].text.contains("127.0.16.42: keine Verbindung")) << messages_.shown[0].text.toStdString();
  // Reported at once, with a single notification.
  EXPECT_EQ(messages_.notified, 1);
}

// A secured PC whose service is older than restart and log-off resets their
// streams, as it does with any code it does not know, and keeps the channel:
// the teacher is told that its service does not know the command, not that
// the connection broke off, and the PC goes on taking what it knows.
TEST_F(ConsoleTest, RestartAndLogOffToAnOlderSecuredServiceAreToldAsNotKnownThere) {
  const auto key = crypto::PrivateKey::generate("lehrer");
  // savePrivateKey returns an empty result on success; the key is the console's own, and the PC
  // trusts its public half.
  ASSERT_FALSE(crypto::savePrivateKey(home_ / "saalwacht.key", key));
  testing::FakeSecuredService pc("127.0.16.53", key.publicKey().bytes);
  ASSERT_TRUE(pc.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.53\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1}));
  const QString reason = QStringLiteral("sein kursdienst kennt diesen Befehl noch nicht (ältere Version)");
  struct Case {
    const char* code;
    std::function<void()> ask;
  } cases[] = {
      {"21", [&] {
         // Seat menu item 8 restarts the seat, confirmed in its dialog.
         c.seatMenuAction(1, 8);
         c.restartSeatDialog().findChild<QAbstractButton*>("Button1")->click();
       }},
      {"22", [&] {
         // "Log off all", confirmed in its dialog.
         c.mainWindow().action("Alleabmelden1")->trigger();
         c.logOffAllDialog().findChild<QAbstractButton*>("Button1")->click();
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].code);
    cases[i].ask();
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return messages_.shown.size() == i + 1; }));
    // The service refused that code.
    EXPECT_EQ(pc.refused.back(), cases[i].code);
    EXPECT_TRUE(messages_.shown[i].text.contains("127.0.16.53: " + reason)) << messages_.shown[i].text.toStdString();
    EXPECT_EQ(c.mainWindow().seatButton(1)->mark(), SeatButton::Mark::Failed);
    // The seat is marked as failed, with the reason as its tooltip.
    EXPECT_EQ(c.mainWindow().seatButton(1)->toolTip(), reason);
  }
  choose(4);
  c.mainWindow().seatButton(1)->click();
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return stateOf(1) == SeatState::Dark; }));
  // Blanking still works: the only command carried out is "10".
  EXPECT_EQ(pc.carriedOut, std::vector<QByteArray>{"10"});
  // No further message appears.
  EXPECT_EQ(messages_.shown.size(), 2u);
}

TEST_F(ConsoleTest, ABlankedSeatWhoseStudentKeepsLiftingTheBlankIsMarkedUntilItHolds) {
  const auto key = crypto::PrivateKey::generate("lehrer");
  ASSERT_FALSE(crypto::savePrivateKey(home_ / "saalwacht.key", key));
  // Two secured services that both trust the console's key.
  testing::FakeSecuredService pc1("127.0.16.73", key.publicKey().bytes), pc2("127.0.16.74", key.publicKey().bytes);
  ASSERT_TRUE(pc1.listening() && pc2.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.73\nrechnername2=127.0.16.74\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  barButton("alle_dunkelschalten_button")->click();
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return stateOf(1) == SeatState::Dark && stateOf(2) == SeatState::Dark; }));
  EXPECT_EQ(c.mainWindow().seatButton(1)->mark(), SeatButton::Mark::None);

  // pc1 reports five lifts of the blank.
  pc1.tellBlankState(5u);
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return c.mainWindow().seatButton(1)->mark() == SeatButton::Mark::Failed; }));
  EXPECT_TRUE(c.mainWindow().seatButton(1)->toolTip().contains(QStringLiteral("Die Dunkelschaltung hält nicht")))
      << c.mainWindow().seatButton(1)->toolTip().toStdString();
  // The tooltip states the count.
  EXPECT_TRUE(c.mainWindow().seatButton(1)->toolTip().contains(QStringLiteral("5 Angriffe in den letzten Sekunden")));
  EXPECT_EQ(stateOf(1), SeatState::Dark);
  // The other seat stays unmarked.
  EXPECT_EQ(c.mainWindow().seatButton(2)->mark(), SeatButton::Mark::None);

  // An empty report clears the mark; the seat stays dark and no message appears.
  pc1.tellBlankState(std::nullopt);
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return c.mainWindow().seatButton(1)->mark() == SeatButton::Mark::None; }));
  EXPECT_EQ(stateOf(1), SeatState::Dark);
  EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(ConsoleTest, BlankingOneOfTwoTeacherScreenSeatsReturnsTheOtherToNormal) {
  testing::FakeService pc1("127.0.16.51"), pc2("127.0.16.52");
  ASSERT_TRUE(pc1.listening() && pc2.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.51\nrechnername2=127.0.16.52\n" + vncCommands());
  echo_.everyone = true;
  handOversEnd();
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  choose(3);
  c.mainWindow().seatButton(1)->click();
  // Both seats get the teacher's screen from the one server.
  c.mainWindow().seatButton(2)->click();
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
    return stateOf(1) == SeatState::Teacher && stateOf(2) == SeatState::Teacher;
  }));
  choose(4);
  c.mainWindow().seatButton(1)->click();
  // The server stopped for both: the other seat shows it no longer does.
  EXPECT_EQ(stateOf(2), SeatState::Normal);
  EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return stateOf(1) == SeatState::Dark; }));
  // No server is left running.
  EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return serverProcesses() == 0; }));
}

TEST_F(ConsoleTest, ThumbnailsHiddenDuringALoopStayHidden) {
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=pc1\nrechnername2=pc2\n" + vncCommands());
  echo_.everyone = true;
  // 300 ms per hand-over.
  handOversEnd(300);
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  ASSERT_TRUE(c.thumbnailsShown());
  barButton("lehrer_an_alle_button")->click();
  // The thumbnails are hidden 200 ms into the loop.
  QTimer::singleShot(200, &timers_, [&] { c.mainWindow().action("Miniaturbilderausblenden1")->trigger(); });
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !c.loopRunning(); }));
  // They stay hidden after the loop ends.
  EXPECT_FALSE(c.thumbnailsShown());
  EXPECT_TRUE(c.mainWindow().action("Miniaturbildereinblenden1")->isVisible());
}

TEST_F(ConsoleTest, SavingOrCancellingThePlanSendsNothingToSeatsWhoseNameStayed) {
  testing::FakeService pc1("127.0.16.61"), pc2("127.0.16.62");
  ASSERT_TRUE(pc1.listening() && pc2.listening());
  writeStore("geheim");
  writeIni("[Raum]\nrechnername1=127.0.16.61\nrechnername2=127.0.16.62\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1, 2}));
  barButton("alle_dunkelschalten_button")->click();
  // "Alle dunkelschalten" sends one command to each PC.
  ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return pc1.commands().size() == 1 && pc2.commands().size() == 1; }));
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save);
    c.beginEditing();
    if (save) c.savePlan();
    else c.cancelEditing();
    // The walk goes round the seats again; the blanked PCs get nothing new.
    within(std::chrono::seconds(1), [] { return false; });
    // After save or cancel the walk enables both seats again without sending anything new.
    EXPECT_TRUE(seatsEnabled({1, 2}));
    EXPECT_EQ(pc1.commands().size(), 1u);
    EXPECT_EQ(pc2.commands().size(), 1u);
    EXPECT_EQ(stateOf(1), SeatState::Dark);
    EXPECT_EQ(stateOf(2), SeatState::Dark);
  }
}

TEST_F(ConsoleTest, AScreenshotOfAPcThatCannotBeReachedEndsWithAMessage) {
  writeStore("geheim");
  // Nothing listens at that address.
  writeIni("[Raum]\nrechnername1=127.0.16.71\n");
  echo_.everyone = true;
  auto& c = started();
  ASSERT_TRUE(seatsEnabled({1}));
  // Action 7, the screenshot, for a PC with no service.
  choose(7);
  c.mainWindow().seatButton(1)->click();
  // The screenshot window opens at once while it waits.
  EXPECT_TRUE(c.screenshotWindow().isVisible());
  // Up to eight seconds for the failed connection to be reported.
  ASSERT_TRUE(within(std::chrono::seconds(8), [&] { return !c.screenshotWindow().isVisible(); }));
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text,
            "Vom Rechner 127.0.16.71 kommt kein Screenshot: keine Verbindung (läuft dort kursdienst?).");
  // The seat is marked as failed.
  EXPECT_EQ(c.mainWindow().seatButton(1)->mark(), SeatButton::Mark::Failed);
}

TEST_F(ConsoleTest, TheMenuButtonOpensTheMainMenuOnAnyButton) {
  writeStore("geheim");
  auto& c = started();
  c.showMainWindow();
  auto* button = child<QToolButton>(c.mainWindow(), "menuebutton");
  for (const auto mouse : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
    SCOPED_TRACE(mouse);
    // The menu is hidden before each press, so only the press can show it.
    c.mainWindow().mainMenu()->hide();
    QTest::mousePress(button, mouse);
    EXPECT_TRUE(c.mainWindow().mainMenu()->isVisible());
    QTest::mouseRelease(button, mouse);
  }
  c.mainWindow().mainMenu()->hide();
}

TEST(SeatPictures, StatesDifferAndGreyedHalvesStayApart) {
  std::vector<QImage> enabled, greyed;
  for (int i = 0; i < kSeatStateCount; ++i) {
    const QImage strip = seatPictureStrip(static_cast<SeatState>(i));
    // Each strip is 96 x 48: the enabled look in the left 48 pixels, the greyed look in the right
    // 48.
    ASSERT_EQ(strip.size(), QSize(96, 48));
    enabled.push_back(strip.copy(0, 0, 48, 48));
    greyed.push_back(strip.copy(48, 0, 48, 48));
    // seatPicture returns the matching half of the strip.
    EXPECT_EQ(seatPicture(static_cast<SeatState>(i), true), enabled.back());
    EXPECT_EQ(seatPicture(static_cast<SeatState>(i), false), greyed.back());
    // The greyed look has no colour.
    const QRgb centre = greyed.back().pixel(24, 20);
    EXPECT_EQ(qRed(centre), qGreen(centre));
    EXPECT_EQ(qGreen(centre), qBlue(centre));
  }
  // Every pair of states differs in both looks.
  for (int a = 0; a < kSeatStateCount; ++a) {
    for (int b = a + 1; b < kSeatStateCount; ++b) {
      EXPECT_NE(enabled[a], enabled[b]) << a << " " << b;
      EXPECT_NE(greyed[a], greyed[b]) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace saalwacht::console

namespace saalwacht::console {
namespace {

QByteArray bytesOf(const std::vector<std::uint8_t>& bytes) {
  // Copies the bytes into a QByteArray of the same length.
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The real sender, aimed at a listener on loopback instead of the broadcasts.
TEST(UdpWakeSenderTest, MagicPacketArrivesAtTheListener) {
  QUdpSocket listener;
  // Port 0 lets the system choose a free port.
  ASSERT_TRUE(listener.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  QString asked;
  // The target function answers with loopback for every PC and records the PC address it was asked
  // about.
  UdpWakeSender sender(
      [&](const QString& pc) {
        asked = pc;
        return std::vector<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
      },
      listener.localPort());
  const HardwareAddress address{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  sender.send(bytesOf(magicPacket(address)), QStringLiteral("192.168.10.23"));
  EXPECT_EQ(asked, QStringLiteral("192.168.10.23"));
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return listener.hasPendingDatagrams(); }));
  QByteArray datagram(static_cast<qsizetype>(listener.pendingDatagramSize()), '\0');
  listener.readDatagram(datagram.data(), datagram.size());
  // 102 bytes: six 0xff bytes, then the six-byte address sixteen times, 6 + 16 × 6.
  ASSERT_EQ(datagram.size(), 102);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<std::uint8_t>(datagram[i]), 0xff) << i;
  // Each byte i from 6 on is address[(i − 6) % 6]; byte 13, for example, is address[1], 0x1a.
  for (int i = 6; i < 102; ++i) EXPECT_EQ(static_cast<std::uint8_t>(datagram[i]), address[(i - 6) % 6]) << i;

  // A configured route replaces the worked-out targets and the port.
  QUdpSocket second;
  ASSERT_TRUE(second.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  // A configured route replaces both the targets and the port.
  sender.route({QHostAddress(QStringLiteral("127.0.0.1"))}, second.localPort());
  asked.clear();
  sender.send(bytesOf(magicPacket(address)), QStringLiteral("192.168.10.24"));
  // The target function is no longer asked.
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return second.hasPendingDatagrams(); }));
}

TEST(UdpWakeSenderTest, RealTargetsAreTheBroadcastsOfTheLocalNetworks) {
  // Only computed, never sent to: the limited broadcast comes first, and
  // loopback's own network is among those 127.0.0.9 fits.
  const auto targets = localBroadcastTargets(QStringLiteral("127.0.0.9"));
  // The targets are only computed; nothing is sent.
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), QHostAddress(QHostAddress::Broadcast));
  EXPECT_NE(std::find(targets.begin(), targets.end(), QHostAddress(QStringLiteral("127.255.255.255"))), targets.end());
  // Without a PC address, only the limited broadcast is left.
  EXPECT_EQ(localBroadcastTargets(QString()).size(), 1u);
}

TEST_F(ConsoleTest, AddressesOfAnsweringPcsAreLearntAndKeptInTheIni) {
  writeIni(
      "[Raum]\nrechnername1=127.0.0.5\nposition_rechner1=40,50\nrechnername2=127.0.0.6\n"
      "rechnername3=127.0.0.7\nmac3=aa:bb:cc:dd:ee:ff\n[Einstellungen]\nRaumbezeichnung=Raum 7\n"
      "[Internetfreigabe]\nInternetfreigabebefehl=/opt/frei\n");
  writeStore("geheim");
  {
    std::lock_guard lock(neighbours_.mutex);
    // The table as the system reports it.
    neighbours_.table = {{"127.0.0.5", "00:1A:2B:3C:4D:5E"},
                         {"127.0.0.6", "00:00:00:00:00:00"},  // incomplete: nothing to learn
                         {"127.0.0.7", "aa:bb:cc:dd:ee:01"}};  // another card in the PC
  }
  // Only seats 1 and 3 answer; seat 2 does not.
  echo_.set("127.0.0.5", true);
  echo_.set("127.0.0.7", true);
  auto& c = started();
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    // Addresses are kept in lower case, so "00:1A:2B:3C:4D:5E" becomes "00:1a:2b:3c:4d:5e"; seat
    // 3's configured address is replaced by the one learnt.
    return c.seats().at(1).hardwareAddress() == QStringLiteral("00:1a:2b:3c:4d:5e") &&
           c.seats().at(3).hardwareAddress() == QStringLiteral("aa:bb:cc:dd:ee:01");
  }));
  // The address the seat answered from is kept too.
  EXPECT_EQ(c.seats().at(1).lastAddress(), QStringLiteral("127.0.0.5"));
  EXPECT_EQ(c.seats().at(2).hardwareAddress(), QString());

  auto loaded = ProfileFile::load(home_ / "saalwacht.ini");
  const auto& ini = std::get<ProfileFile>(loaded);
  EXPECT_EQ(ini.value("Raum", "mac1", ""), "00:1a:2b:3c:4d:5e");
  // Nothing is written for seat 2.
  EXPECT_EQ(ini.value("Raum", "mac2"), std::nullopt);
  EXPECT_EQ(ini.value("Raum", "mac3", ""), "aa:bb:cc:dd:ee:01");
  // The other keys and sections of the file stay as they were.
  EXPECT_EQ(ini.value("Raum", "position_rechner1", ""), "40,50");
  EXPECT_EQ(ini.value("Einstellungen", "Raumbezeichnung", ""), "Raum 7");
  EXPECT_EQ(ini.value("Internetfreigabe", "Internetfreigabebefehl", ""), "/opt/frei");

  // A saved room plan keeps them; a seat given another PC's name forgets its address.
  c.beginEditing();
  // Seat 3 gets another PC's name, so its hardware address is dropped on save.
  c.seats().at(3).setName(QStringLiteral("127.0.0.8"));
  c.savePlan();
  auto again = ProfileFile::load(home_ / "saalwacht.ini");
  const auto& saved = std::get<ProfileFile>(again);
  EXPECT_EQ(saved.value("Raum", "mac1", ""), "00:1a:2b:3c:4d:5e");
  // mac3 is written empty.
  EXPECT_EQ(saved.value("Raum", "mac3", "?"), "");
}

TEST_F(ConsoleTest, SwitchingAllOnWakesTheSilentPcsAndNamesThoseThatStayOff) {
  writeIni(
      "[Raum]\nrechnername1=127.0.0.5\nmac1=00:00:00:00:00:05\nrechnername2=127.0.0.6\nmac2=00:00:00:00:00:06\n"
      "rechnername3=127.0.0.7\nrechnername4=127.0.0.8\nmac4=00:00:00:00:00:08\n"
      "[Einstellungen]\nEinschalten_Wartezeit=2\n");
  writeStore("geheim");
  // Seat 4's PC already answers and gets no packet.
  echo_.set("127.0.0.8", true);  // already on: left alone
  // Seat 1's PC starts when its packet arrives; seat 2's never does.
  wake_.whenSent = [this](const QByteArray& packet) {
    // Seat 1's PC answers as soon as its packet is sent.
    if (packet == bytesOf(magicPacket({0, 0, 0, 0, 0, 5}))) echo_.set("127.0.0.5", true);
  };
  auto& c = started();
  c.showMainWindow();
  ASSERT_TRUE(seatsEnabled({4}));
  auto* button = c.mainWindow().barButton("alle_einschalten_button");
  ASSERT_TRUE(button->isVisible());
  ASSERT_TRUE(button->isEnabled());
  button->click();

  // Seat 3 has no address; it is named with the others, in one message at the end.
  EXPECT_TRUE(c.seats().at(1).starting() || c.seats().at(1).reachable());
  EXPECT_TRUE(c.seats().at(2).starting());
  // Seat 3 has no hardware address and gets no packet.
  EXPECT_FALSE(c.seats().at(3).starting());
  EXPECT_FALSE(c.seats().at(4).starting());
  // Seat 2 is marked as starting.
  EXPECT_EQ(c.mainWindow().seatButton(2)->mark(), SeatButton::Mark::Starting);

  // Seat 1 answers and is drawn normal again.
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return c.seats().at(1).reachable(); }));
  EXPECT_FALSE(c.seats().at(1).starting());
  // An answer clears the mark.
  EXPECT_EQ(c.mainWindow().seatButton(1)->mark(), SeatButton::Mark::None);
  EXPECT_TRUE(messages_.shown.empty());

  // Seat 2's time runs out: one message names seat 2 and seat 3, not seat 1.
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !messages_.shown.empty(); }));
  // Seat 2's time has run out.
  EXPECT_FALSE(c.seats().at(2).starting());
  EXPECT_EQ(c.seats().at(2).outcome(), Outcome::NotReached);
  EXPECT_EQ(c.seats().at(3).outcome(), Outcome::NotReached);
  EXPECT_EQ(c.mainWindow().seatButton(2)->mark(), SeatButton::Mark::Failed);
  // One message covers both seats that stayed off.
  ASSERT_EQ(messages_.shown.size(), 1u);
  const QString text = messages_.shown[0].text;
  EXPECT_TRUE(text.contains(QStringLiteral("Alle einschalten"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("127.0.0.6: hat 2 Sekunden nach dem Einschalten nicht geantwortet")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("127.0.0.7: seine Hardware-Adresse ist nicht bekannt"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("127.0.0.5"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("127.0.0.8"))) << text.toStdString();

  // Three rounds of one packet each for seats 1 and 2, to the address the name gives.
  int toSeat1 = 0, toSeat2 = 0;
  for (const auto& [packet, address] : wake_.sent) {
    if (packet == bytesOf(magicPacket({0, 0, 0, 0, 0, 5}))) {
      ++toSeat1;
      // Each packet for seat 1 goes to the address its name gives.
      EXPECT_EQ(address, QStringLiteral("127.0.0.5"));
    } else if (packet == bytesOf(magicPacket({0, 0, 0, 0, 0, 6}))) {
      ++toSeat2;
    } else {
      ADD_FAILURE() << "a packet for no seat that was off";
    }
  }
  EXPECT_EQ(toSeat1, 3);
  EXPECT_EQ(toSeat2, 3);
}

TEST_F(ConsoleTest, SeatActionSwitchesOneSeatOnAndTheSettingHidesTheButton) {
  writeIni("[Raum]\nrechnername1=127.0.0.5\nmac1=00:00:00:00:00:05\nrechnername2=127.0.0.6\n"
           "mac2=00:00:00:00:00:06\n[Einstellungen]\nEinschaltenbutton=ausblenden\n"
           "Einschalten_Ziele=10.1.2.255\nEinschalten_Port=7\n");
  writeStore("geheim");
  auto& c = started();
  c.showMainWindow();
  // The room's own route goes to the sender.
  EXPECT_EQ(wake_.routed.first, std::vector{QHostAddress(QStringLiteral("10.1.2.255"))});
  EXPECT_EQ(wake_.routed.second, 7);
  EXPECT_FALSE(c.mainWindow().barButton("alle_einschalten_button")->isVisible());
  // The menu action stays enabled although the button is hidden.
  EXPECT_TRUE(c.mainWindow().action("Alleeinschalten1")->isEnabled());
  // The menu of a seat that does not answer offers switching it on.
  EXPECT_TRUE(c.mainWindow().offlineSeatMenu()->actions().contains(c.mainWindow().action("Rechnereinschalten")));
  c.powerOnSeat(2);
  // The one seat gets three packets.
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return wake_.sent.size() == 3u; }));
  for (const auto& sent : wake_.sent) EXPECT_EQ(sent.first, bytesOf(magicPacket({0, 0, 0, 0, 0, 6})));
  EXPECT_TRUE(c.seats().at(2).starting());
  EXPECT_FALSE(c.seats().at(1).starting());
  // The settings dialog shows the setting and changes it.
  auto& settings = c.settingsDialog();
  EXPECT_TRUE(settings.radio("Einschaltenbutton_ausblenden")->isChecked());
  settings.radio("Einschaltenbutton_anzeigen")->click();
  // OK writes the setting, and the other [Raum] and [Einstellungen] values stay.
  child<QPushButton>(settings, "Button1")->click();
  EXPECT_TRUE(c.mainWindow().barButton("alle_einschalten_button")->isVisible());
  auto loaded = ProfileFile::load(home_ / "saalwacht.ini");
  const auto& ini = std::get<ProfileFile>(loaded);
  EXPECT_EQ(ini.value("Einstellungen", "Einschaltenbutton", ""), "anzeigen");
  EXPECT_EQ(ini.value("Raum", "mac2", ""), "00:00:00:00:00:06");
  EXPECT_EQ(ini.value("Einstellungen", "Einschalten_Ziele", ""), "10.1.2.255");
}

}  // namespace
}  // namespace saalwacht::console
