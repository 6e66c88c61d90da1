#pragma once
// Screen sharing through the configured VNC programs: the viewer on the
// teacher PC (to watch or to control a student screen), the teacher's VNC
// server, the hand-over (the teacher-screen command that has the server
// connect out to one student PC), and the two loops that hand the teacher's
// server to every reachable seat in turn ("Schülermonitor an Alle und
// fernsteuern", "Lehrermonitor an Alle").
//
// The server is this console's own process: started, watched and ended
// through its handle; where its program hands the work to a process of the
// same name and ends (a server that goes into the background), that process
// is found among this console's own processes only, never another program of
// that name on the machine, and from then on followed through its handle:
// the list of processes is looked at only while the server is awaited, a few
// times a second at most. Hand-overs run one at a time, each followed
// through its handle: a seat shows the teacher's screen only once its
// hand-over program has ended reporting success, and the next hand-over
// starts only after that, and after the configured pause. Every wait is a
// step on the event loop; the step after it looks again at its seat and at
// the console. Window thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "console/classroom/outcomes.h"
#include "console/classroom/process_ending.h"
#include "console/classroom/waiter.h"
#include "console/core/configuration.h"

namespace saalwacht::platform {
class ProcessControl;
class ProcessHandle;
class StartedProgram;
}

namespace saalwacht::console {

class ActionLock;
class MainWindow;
class MessageDisplay;
class ProgramStarter;
class Seats;
class Thumbnails;

class ScreenSharing : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    ProgramStarter& starter;
    platform::ProcessControl& processes;  // this console's own processes
    MessageDisplay& messages;
    MainWindow& window;
    Seats& seats;
    Thumbnails& thumbnails;
    ActionLock& lock;
    Outcomes& outcomes;
  };
  struct Texts {
    QString serverFailed;   // %1: the program, %2: what happened
    QString serverEnded;    // what happened: ended at once (%1: its exit status)
    QString serverMissing;  // what happened: did not come up within %1 seconds
    QString viewerFailed;   // %1: the program, %2: the launcher's text
    QString noWay = QStringLiteral("%1 ist nicht zu erreichen");  // %1: the PC
    QString transferLost = QStringLiteral("der PC zeigt den Lehrermonitor nicht mehr");
  };
  // `bound`: the longest wait for the server to come up or for a hand-over to end.
  ScreenSharing(Parts parts, std::chrono::milliseconds bound, QObject* parent = nullptr);
  ~ScreenSharing() override;

  void setTexts(const Texts& texts) { texts_ = texts; }
  // The [Befehle] texts, and the password option of the viewer parameters
  // (" -password " and the password). A changed password replaces the
  // option: one password stands on the viewer's command line, never two.
  void configure(const CommandTexts& commands, const QString& password);
  void setPassword(const QString& password);
  const QString& viewParameters() const { return viewParameters_; }
  const QString& controlParameters() const { return controlParameters_; }

  // The viewer, to watch with the scaling of preset 1..3, or to control.
  void view(const QString& name, int preset);
  void control(const QString& name);
  // The viewer reaches the PC through a door on this PC's loopback (see
  // console/screen_forwarder.h; `control`: the viewer may control);
  // nothing: no way to it. Without it, straight to the PC.
  using Forward = std::function<std::optional<int>(const QString& host, int vncPort, bool control)>;
  void setForwarding(Forward forward) { forward_ = std::move(forward); }
  // The hand-over to a PC whose key is pinned goes through its channel: the
  // PC's service starts the viewer, which reaches the teacher's server at
  // this PC's `serverPort` through it; `done` follows once the viewer is
  // connected (nothing) or the way failed (why). Returns what carries it
  // (dropping it ends the transfer), or null where the hand-over program
  // is to do it.
  // `password`: the server's, where this console gave it one. `encoded`:
  // the server is our own stream sender (saalwacht-stream), whose one
  // encoded stream the PC's receiver shows, not a VNC server.
  struct ServerAccess {
    quint16 port = 5900;
    std::optional<QString> password;
    bool encoded = false;
  };
  using ChannelHandOver = std::function<QObject*(const QString& name, const ServerAccess& server,
                                                  std::function<void(std::optional<CommandFailure>)> done)>;
  void setChannelHandOver(ChannelHandOver handOver) { channelHandOver_ = std::move(handOver); }
  // Whether every PC of the room is reached through its channel only: an
  // x11vnc started as the teacher's server then gets a fresh password at
  // each start (it asked none: open PCs' listening viewers know none), which
  // only this console knows.
  void setRoomSecured(std::function<bool()> secured) { roomSecured_ = std::move(secured); }

  // Action 3 on a normal seat: the server starts if it does not run, then the
  // seat's hand-over; the seat shows the teacher screen once it succeeded.
  // Its end goes to `report`.
  void teacherScreenToSeat(int seat, std::shared_ptr<Outcomes::Report> report);
  // A hand-over under way or queued for `seat`.
  bool handingOver(int seat) const;

  // "Schülermonitor an Alle und fernsteuern" from `source`, and "Lehrermonitor
  // an Alle": the lock is engaged and "Alle zurücksetzen" waits for the loop's
  // end; the lock stays engaged unless nothing took hold. Refused while a
  // loop runs.
  void studentScreenToAll(int source, std::shared_ptr<Outcomes::Report> report);
  void teacherScreenToAll(std::shared_ptr<Outcomes::Report> report);
  bool loopRunning() const { return loop_.running; }
  // Ends a loop where it stands (the close sequence, "Alle zurücksetzen").
  void cancelLoop();

 signals:
  // A loop's hand-over to `pc` begins, the `done`th of `total` seats.
  void loopProgress(int done, int total, const QString& pc);
  // The loop has ended or was cancelled.
  void loopEnded();

 public:
  enum class Server { Up, Failed, Stopped };
  // Makes sure the server runs, then calls `then` on a later turn of the
  // loop: Up; Failed when it did not come up (`why` says how); Stopped when a
  // stop came first. `then` is dropped with `context`.
  void ensureServer(QObject* context, std::function<void(Server, const QString& why)> then);
  // Ends the server and every process of its name that this console started
  // (hand-overs under way among them); every seat that showed a transfer is
  // normal again, with its thumbnail. Returns at once; the processes get a
  // moment to end by themselves, then they are killed.
  void stopServer();
  bool serverMarked() const { return phase_ == Phase::On; }
  // No start and no stop is under way.
  bool serverSettled() const { return phase_ == Phase::Off || phase_ == Phase::On; }

  // Refused: the PC's channel did not carry it; `why` is the reason.
  enum class HandOver { Done, Failed, Refused, Stopped };
  // Why a hand-over that ended with `result` and `why` failed, for the teacher.
  QString handOverReason(HandOver result, const QString& why) const;
  // Queues the hand-over of the running server to `name`; `then` follows its
  // end (Failed with `why`; Stopped: the server stopped first). Hand-overs
  // run one after the other, each followed by the configured pause.
  void handOver(const QString& name, QObject* context,
                std::function<void(HandOver, const QString& why)> then);

 private:
  // "NAME::PORT" for the viewer, through the door where there is one.
  std::optional<QString> viewerTarget(const QString& name, bool control);

  enum class Phase { Off, Launched, On, Stopping };
  struct Loop {
    bool running = false;
    unsigned generation = 0;
    int next = 1;
    QString skip;
    SeatState reached = SeatState::Teacher;
    std::shared_ptr<Outcomes::Report> report;
    int total = 0;  // seats it set out to reach
    int done = 0;   // hand-overs begun
  };
  struct Queued {
    QString name;
    QPointer<QObject> context;
    std::function<void(HandOver, const QString&)> then;
  };

  QString serverName() const;
  void launchServer();
  void serverCameUp();
  void serverExited(int status);
  void serverFailed(const QString& why);
  // Holds the processes of the server's name that its program left running;
  // true when there are any.
  bool findBackground();
  // Follows them by their handles: when the last has ended, so has the server.
  void followBackground();
  void backgroundEnded(unsigned generation);
  void notify(Server result, const QString& why = {});
  void finishStop();
  void nextHandOver();
  void handOverEnded(HandOver result, const QString& why);
  void normalizeTransfers();
  void startLoop(const QString& skip, SeatState reached, std::shared_ptr<Outcomes::Report> report);
  void loopStep(unsigned generation);
  void loopAt(unsigned generation, int seat);
  void endLoop();

  Parts p_;
  std::chrono::milliseconds bound_;
  Texts texts_;
  Forward forward_;
  ChannelHandOver channelHandOver_;
  std::function<bool()> roomSecured_;
  std::optional<QString> serverPassword_;
  std::unique_ptr<QTemporaryDir> passwordDir_;
  // The server's parameters for this start: with a fresh password where the
  // room is secured.
  QString serverStartParameters();
  QPointer<QObject> channelCarrier_;  // the channel hand-over under way
  ServerAccess serverAccess() const;
  void transferLost(const QString& name);
  CommandTexts commands_;
  QString viewParameters_;
  QString controlParameters_;

  Phase phase_ = Phase::Off;
  std::unique_ptr<platform::StartedProgram> server_;
  std::vector<std::unique_ptr<platform::ProcessHandle>> background_;  // what the server's program left running
  std::size_t backgroundLeft_ = 0;  // of those, still running
  unsigned serverGeneration_ = 0;
  Waiter serverWait_{this};  // VNCServerStartWartezeit
  ProcessEnding ending_{this};  // the server and the processes of its name, when stopped
  std::vector<std::pair<QPointer<QObject>, std::function<void(Server, const QString&)>>> waiting_;

  std::deque<Queued> handOvers_;
  std::unique_ptr<platform::StartedProgram> handOver_;  // the one under way
  unsigned handOverGeneration_ = 0;
  Waiter handOverWait_{this};  // Lehrer_auf_Schueler_Wartezeit: its bound, then the pause
  bool pausing_ = false;
  std::vector<int> pendingSeats_;  // seats whose transfer is queued or under way

  Loop loop_;
};

}  // namespace saalwacht::console
