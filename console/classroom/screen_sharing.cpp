#include "console/classroom/screen_sharing.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>

#include "console/classroom/action_lock.h"
#include "console/classroom/program_starter.h"
#include "console/classroom/seats.h"
#include "console/classroom/thumbnails.h"
#include "console/message_display.h"
#include "crypto/signing.h"
#include "console/windows/main_window.h"
#include "platform/launcher.h"
#include "platform/processes.h"

namespace saalwacht::console {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A computer name is one word, whatever it holds.
QString quoted(const QString& word) { return q(platform::quoteParameter(word.toStdString())); }

// Quoted as the launcher splits words, so a blank in a password stays in it.
QString passwordOption(const QString& password) {
  return QStringLiteral(" -password ") + quoted(password);
}

QString viewerSetting() { return QStringLiteral("[Befehle] Schuelermonitor_holen_befehl"); }

// The server's own program, ended like the processes of its name (it may
// be a script, whose process has another name).
class StartedProcess final : public platform::ProcessHandle {
 public:
  explicit StartedProcess(std::unique_ptr<platform::StartedProgram> program) : program_(std::move(program)) {}
  bool ended() override { return program_->exitStatus().has_value(); }
  void onEnd(std::function<void()> onEnd) override {
    program_->onExit([onEnd = std::move(onEnd)](int) { onEnd(); });
  }
  void requestEnd() override { program_->requestEnd(); }
  void kill() override { program_->kill(); }

 private:
  std::unique_ptr<platform::StartedProgram> program_;
};

// VNCServerStartWartezeit: a server that still runs after this has come up.
constexpr std::chrono::milliseconds kServerSettling{500};

}  // namespace

ScreenSharing::ScreenSharing(Parts parts, std::chrono::milliseconds bound, QObject* parent)
    : QObject(parent), p_(parts), bound_(bound) {
  serverWait_.setObjectName(QStringLiteral("VNCServerStartWartezeit"));
  handOverWait_.setObjectName(QStringLiteral("Lehrer_auf_Schueler_Wartezeit"));
  texts_ = {QStringLiteral("Der VNC-Server \"%1\" läuft nicht: %2. Die Übertragung des Lehrermonitors ist nicht "
                           "möglich."),
            QStringLiteral("er hat sich gleich nach dem Start beendet (Rückgabewert %1)"),
            QStringLiteral("er ist nach %1 Sekunden nicht gestartet"),
            QStringLiteral("Der VNC-Viewer \"%1\" kann nicht gestartet werden: %2")};
}

ScreenSharing::~ScreenSharing() {
  // The handles go first, so no exit report of theirs reaches this object
  // while it goes.
  background_.clear();
  server_.reset();
  handOver_.reset();
}

void ScreenSharing::configure(const CommandTexts& commands, const QString& password) {
  commands_ = commands;
  setPassword(password);
}

void ScreenSharing::setPassword(const QString& password) {
  viewParameters_ = q(commands_.viewParameters) + passwordOption(password);
  controlParameters_ = q(commands_.controlParameters) + passwordOption(password);
}

// ---------------------------------------------------------------- programs

void ScreenSharing::view(const QString& name, int preset) {
  const std::string* scaling[] = {&commands_.scalingSmall, &commands_.scalingMedium, &commands_.scalingLarge};
  if (preset < 1 || preset > 3) return;
  const auto target = viewerTarget(name, false);
  if (!target) return;
  p_.starter.start(q(commands_.viewerProgram),
                   viewParameters_ + QStringLiteral(" ") + quoted(*target) + QStringLiteral(" ") + q(*scaling[preset - 1]),
                   nullptr, viewerSetting());
}

void ScreenSharing::control(const QString& name) {
  const auto target = viewerTarget(name, true);
  if (!target) return;
  p_.starter.start(q(commands_.viewerProgram), controlParameters_ + QStringLiteral(" ") + quoted(*target), nullptr,
                   viewerSetting());
}

// A PC stopped showing the teacher's screen while the server runs (its
// receiver ended, its channel broke): its seat must not say it shows it.
void ScreenSharing::transferLost(const QString& name) {
  if (phase_ != Phase::On) return;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    if (p_.seats.name(seat) != name || p_.seats.state(seat) != SeatState::Teacher) continue;
    p_.seats.setState(seat, SeatState::Normal);
    // Nobody asked just now: the seat's mark tells, no message does.
    auto report = p_.outcomes.begin(QString(), [](const QString&) {});
    report->expect();
    report->failed(seat, name, Outcome::NotReached, texts_.transferLost);
    report->close();
    if (p_.seats.reachable(seat)) p_.thumbnails.connectTo(seat, name);
  }
}

QString ScreenSharing::handOverReason(HandOver result, const QString& why) const {
  if (result == HandOver::Refused) return why;
  return why.isEmpty() ? p_.outcomes.texts().handOverHangs : QString(p_.outcomes.texts().handOverFailed).arg(why);
}

// Where the teacher's server is reached on this PC: the port of its
// "-rfbport" parameter (x11vnc) or "--listen" (our stream sender), or VNC's own.
ScreenSharing::ServerAccess ScreenSharing::serverAccess() const {
  const QStringList words = q(commands_.serverParameters).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  ServerAccess access;
  access.encoded = serverName() == QStringLiteral("saalwacht-stream");
  access.password = serverPassword_;
  auto at = words.indexOf(access.encoded ? QStringLiteral("--listen") : QStringLiteral("-rfbport"));
  bool numeric = false;
  const int port = at >= 0 && at + 1 < words.size() ? words[at + 1].toInt(&numeric) : 0;
  if (numeric && port > 0 && port <= 65535) access.port = static_cast<quint16>(port);
  return access;
}

std::optional<QString> ScreenSharing::viewerTarget(const QString& name, bool control) {
  bool numeric = false;
  const int port = q(commands_.viewerPort).toInt(&numeric);
  if (!forward_ || !numeric) return name + QStringLiteral("::") + q(commands_.viewerPort);
  if (const auto door = forward_(name, port, control)) return QStringLiteral("127.0.0.1::%1").arg(*door);
  p_.messages.notify(&p_.window, QStringLiteral("Saalwacht"),
                     QString(texts_.viewerFailed).arg(q(commands_.viewerProgram), texts_.noWay.arg(name)),
                     MessageDisplay::Kind::Warning);
  return std::nullopt;
}

// ---------------------------------------------------------------- the server

QString ScreenSharing::serverName() const {
  // A path in the configuration still names the program by its file name.
  return QFileInfo(q(commands_.serverProgram)).fileName();
}

void ScreenSharing::ensureServer(QObject* context, std::function<void(Server, const QString&)> then) {
  switch (phase_) {
    case Phase::On:
      QTimer::singleShot(0, context, [then = std::move(then)] { then(Server::Up, QString()); });
      return;
    case Phase::Launched:
    case Phase::Stopping:  // started anew once the stop is through
      waiting_.emplace_back(context, std::move(then));
      return;
    case Phase::Off:
      waiting_.emplace_back(context, std::move(then));
      launchServer();
      return;
  }
}

QString ScreenSharing::serverStartParameters() {
  serverPassword_.reset();
  QString parameters = q(commands_.serverParameters);
  if (!roomSecured_ || !roomSecured_() || serverName() != QStringLiteral("x11vnc")) return parameters;
  passwordDir_ = std::make_unique<QTemporaryDir>();  // 0700, this user's only
  if (!passwordDir_->isValid()) return parameters;
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  QString password;
  for (const char byte : crypto::randomBytes(8)) {
    password += QLatin1Char(kAlphabet[static_cast<unsigned char>(byte) % (sizeof kAlphabet - 1)]);
  }
  const QString file = passwordDir_->filePath(QStringLiteral("server.pass"));
  QFile out(file);
  if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      out.write(password.toLatin1() + '\n') <= 0) {
    return parameters;
  }
  out.close();
  serverPassword_ = password;
  // x11vnc reads the file and removes it ("rm:").
  QStringList words = parameters.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  words.removeAll(QStringLiteral("-nopw"));
  words << QStringLiteral("-passwdfile") << QStringLiteral("rm:") + file;
  return words.join(QLatin1Char(' '));
}

void ScreenSharing::launchServer() {
  phase_ = Phase::Launched;
  const unsigned generation = ++serverGeneration_;
  QString error;
  server_ = p_.starter.follow(q(commands_.serverProgram), serverStartParameters(), error);
  if (!server_) {
    serverFailed(QString(texts_.serverFailed).arg(q(commands_.serverProgram), error));
    return;
  }
  server_->onExit([this, generation](int status) {
    QMetaObject::invokeMethod(
        this, [this, generation, status] { if (generation == serverGeneration_) serverExited(status); },
        Qt::QueuedConnection);
  });
  serverWait_.pause(kServerSettling, [this] { serverCameUp(); });
}

void ScreenSharing::serverCameUp() {
  if (phase_ != Phase::Launched) return;
  const auto status = server_->exitStatus();
  if (!status) {
    phase_ = Phase::On;
    notify(Server::Up);
    return;
  }
  if (*status != 0) {
    serverFailed(QString(texts_.serverFailed).arg(q(commands_.serverProgram), QString(texts_.serverEnded).arg(*status)));
    return;
  }
  // Its program went into the background: the server is the process of its
  // name that it left behind, which may take a moment to appear.
  serverWait_.until([this] { return findBackground(); }, bound_, [this](bool found) {
    if (phase_ != Phase::Launched) return;
    if (!found) {
      serverFailed(QString(texts_.serverFailed)
                       .arg(q(commands_.serverProgram), QString(texts_.serverMissing).arg(bound_.count() / 1000)));
      return;
    }
    phase_ = Phase::On;
    followBackground();
    notify(Server::Up);
  });
}

void ScreenSharing::serverExited(int) {
  if (phase_ != Phase::On) return;
  // A server in the background goes on after its program; its handles tell its end.
  if (!background_.empty()) return;
  // A program that went into the background only after it was up.
  if (findBackground()) return followBackground();
  // Ended outside the console: every transfer has ended with it.
  phase_ = Phase::Off;
  server_.reset();
  normalizeTransfers();
}

bool ScreenSharing::findBackground() {
  background_ = p_.processes.open(serverName().toStdString());
  return !background_.empty();
}

void ScreenSharing::followBackground() {
  backgroundLeft_ = background_.size();
  for (auto& process : background_) {
    // Reported on a platform thread; the count is kept on this one.
    process->onEnd([this, generation = serverGeneration_] {
      QMetaObject::invokeMethod(this, [this, generation] { backgroundEnded(generation); }, Qt::QueuedConnection);
    });
  }
}

void ScreenSharing::backgroundEnded(unsigned generation) {
  if (generation != serverGeneration_ || phase_ != Phase::On || backgroundLeft_ == 0) return;
  if (--backgroundLeft_ > 0) return;
  // Ended outside the console: every transfer has ended with it.
  phase_ = Phase::Off;
  background_.clear();
  server_.reset();
  normalizeTransfers();
}

void ScreenSharing::serverFailed(const QString& why) {
  phase_ = Phase::Off;
  serverWait_.cancel();
  background_.clear();
  server_.reset();
  notify(Server::Failed, why);
}

void ScreenSharing::notify(Server result, const QString& why) {
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [context, then] : waiting) {
    if (context) then(result, why);
  }
}

void ScreenSharing::stopServer() {
  // Whoever waited for a start gets the stop; a start asked for during the
  // stop follows it.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  // Hand-overs go with the server.
  ++handOverGeneration_;
  handOverWait_.cancel();
  pausing_ = false;
  if (handOver_) handOver_->kill();
  handOver_.reset();
  auto queued = std::move(handOvers_);
  handOvers_.clear();
  for (auto& entry : queued) {
    if (entry.context) entry.then(HandOver::Stopped, QString());
  }

  const std::string name = serverName().toStdString();
  if (phase_ != Phase::Stopping) {
    // Held by their handles: the end of each is reported, none is looked for
    // again. The server in the background is among them.
    background_.clear();
    backgroundLeft_ = 0;
    auto processes = p_.processes.open(name);
    if (server_) processes.push_back(std::make_unique<StartedProcess>(std::move(server_)));
    if (phase_ != Phase::Off || !processes.empty()) {
      phase_ = Phase::Stopping;
      serverWait_.cancel();
      ending_.end(std::move(processes), [this](bool) { finishStop(); });
    }
  }
  normalizeTransfers();
  for (auto& [context, then] : waiting) {
    if (context) then(Server::Stopped, QString());
  }
}

void ScreenSharing::finishStop() {
  phase_ = Phase::Off;
  background_.clear();
  server_.reset();
  if (!waiting_.empty()) launchServer();
}

void ScreenSharing::normalizeTransfers() {
  pendingSeats_.clear();
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    Seat& s = p_.seats.at(seat);
    if (s.wanted() == SeatState::Teacher || s.wanted() == SeatState::Green) s.setWanted(std::nullopt);
    const SeatState state = s.state();
    if (state != SeatState::Teacher && state != SeatState::Green && state != SeatState::Red) continue;
    p_.seats.setState(seat, SeatState::Normal);
    if (p_.seats.reachable(seat)) p_.thumbnails.connectTo(seat, p_.seats.name(seat));
  }
}

// ---------------------------------------------------------------- hand-overs

void ScreenSharing::handOver(const QString& name, QObject* context,
                             std::function<void(HandOver, const QString&)> then) {
  handOvers_.push_back({name, context, std::move(then)});
  if (!handOver_ && !pausing_) nextHandOver();
}

bool ScreenSharing::handingOver(int seat) const {
  return std::find(pendingSeats_.begin(), pendingSeats_.end(), seat) != pendingSeats_.end();
}

void ScreenSharing::nextHandOver() {
  while (!handOvers_.empty() && !handOvers_.front().context) handOvers_.pop_front();
  if (handOvers_.empty()) return;
  if (phase_ != Phase::On) {
    // The server went meanwhile: nothing can be handed over.
    auto queued = std::move(handOvers_);
    handOvers_.clear();
    for (auto& entry : queued) {
      if (entry.context) entry.then(HandOver::Stopped, QString());
    }
    return;
  }
  const QString name = handOvers_.front().name;
  if (channelHandOver_) {
    const unsigned generation = ++handOverGeneration_;
    auto settled = std::make_shared<bool>(false);
    channelCarrier_ = channelHandOver_(name, serverAccess(),
                                       [this, generation, name, settled](std::optional<CommandFailure> failure) {
      // After it was through: the PC no longer shows the teacher's screen.
      if (*settled) return transferLost(name);
      if (generation != handOverGeneration_) return;
      *settled = true;
      channelCarrier_.clear();  // it carries on; the server's end ends it
      handOverEnded(failure ? HandOver::Refused : HandOver::Done,
                    failure ? p_.outcomes.reasonText(*failure, name) : QString());
    });
    if (channelCarrier_) {
      handOverWait_.pause(bound_, [this] {
        if (channelCarrier_) channelCarrier_->deleteLater();
        handOverEnded(HandOver::Failed, QString());
      });
      return;
    }
  }
  QString error;
  handOver_ = p_.starter.follow(q(commands_.teacherToStudentProgram),
                                q(commands_.teacherToStudentParameters) + QStringLiteral(" ") + quoted(name), error);
  if (!handOver_) {
    handOverEnded(HandOver::Failed, error);
    return;
  }
  const unsigned generation = ++handOverGeneration_;
  handOver_->onExit([this, generation](int status) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, status] {
          if (generation != handOverGeneration_) return;
          handOverEnded(status == 0 ? HandOver::Done : HandOver::Failed,
                        QString::number(status));
        },
        Qt::QueuedConnection);
  });
  handOverWait_.pause(bound_, [this] {
    // One that hangs is ended, so the next one may go.
    if (handOver_) handOver_->kill();
    handOverEnded(HandOver::Failed, QString());
  });
}

void ScreenSharing::handOverEnded(HandOver result, const QString& why) {
  ++handOverGeneration_;
  handOverWait_.cancel();
  handOver_.reset();
  if (handOvers_.empty()) return;
  Queued done = std::move(handOvers_.front());
  handOvers_.pop_front();
  // The next one only after the configured pause.
  pausing_ = true;
  handOverWait_.pause(std::chrono::milliseconds(commands_.teacherHandOverWaitMs), [this] {
    pausing_ = false;
    nextHandOver();
  });
  if (done.context) done.then(result, why);
}

// ---------------------------------------------------------------- one seat

void ScreenSharing::teacherScreenToSeat(int seat, std::shared_ptr<Outcomes::Report> report) {
  if (handingOver(seat)) return;
  const QString name = p_.seats.name(seat);
  pendingSeats_.push_back(seat);
  // Asked for: the seat says so until its PC shows the teacher screen.
  p_.seats.at(seat).setWanted(SeatState::Teacher);
  report->expect();
  auto forget = [this, seat, name] {
    std::erase(pendingSeats_, seat);
    if (p_.seats.name(seat) == name && p_.seats.at(seat).wanted() == SeatState::Teacher) {
      p_.seats.at(seat).setWanted(std::nullopt);
    }
  };
  ensureServer(this, [this, seat, name, report, forget](Server server, const QString& why) {
    if (server != Server::Up || p_.lock.closing() || p_.seats.name(seat) != name ||
        p_.seats.state(seat) != SeatState::Normal) {
      forget();
      if (server == Server::Failed) {
        report->failed(seat, name, Outcome::NotReached, why);
      } else {
        report->dropped();
      }
      return;
    }
    handOver(name, this, [this, seat, name, report, forget](HandOver result, const QString& why) {
      forget();
      if (result == HandOver::Stopped || p_.lock.closing()) return report->dropped();
      if (result != HandOver::Done) return report->failed(seat, name, Outcome::NotReached, handOverReason(result, why));
      if (p_.seats.name(seat) == name) {
        p_.seats.setState(seat, SeatState::Teacher);
        p_.thumbnails.disconnect(seat);
      }
      report->carriedOut(seat);
    });
  });
}

// ---------------------------------------------------------------- loops

void ScreenSharing::studentScreenToAll(int source, std::shared_ptr<Outcomes::Report> report) {
  if (loop_.running) return;
  const QString name = p_.seats.name(source);
  // The teacher PC shows the source's screen, with remote control; without
  // it there is nothing to show the others.
  const auto target = viewerTarget(name, true);
  if (!target) return;
  QString error;
  auto viewer = p_.starter.follow(q(commands_.viewerProgram), controlParameters_ + QStringLiteral(" ") + quoted(*target),
                                  error);
  if (!viewer) {
    report->note(QString(texts_.viewerFailed).arg(q(commands_.viewerProgram), error));
    report->close();
    return;
  }
  p_.seats.setState(source, SeatState::Red);
  startLoop(name, SeatState::Green, std::move(report));
}

void ScreenSharing::teacherScreenToAll(std::shared_ptr<Outcomes::Report> report) {
  if (loop_.running) return;
  startLoop(QString(), SeatState::Teacher, std::move(report));
}

void ScreenSharing::startLoop(const QString& skip, SeatState reached, std::shared_ptr<Outcomes::Report> report) {
  p_.thumbnails.suspend(true);
  p_.lock.engage();
  p_.lock.beginSequence();
  loop_.running = true;
  loop_.next = 1;
  loop_.skip = skip;
  loop_.reached = reached;
  loop_.report = std::move(report);
  loop_.done = 0;
  loop_.total = 0;
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    if (p_.seats.reachable(seat) && !p_.seats.name(seat).isEmpty() && p_.seats.name(seat) != skip) ++loop_.total;
  }
  loopStep(++loop_.generation);
}

void ScreenSharing::loopStep(unsigned generation) {
  if (generation != loop_.generation || !loop_.running) return;
  int seat = loop_.next;
  while (seat <= kSeatCount &&
         (!p_.seats.reachable(seat) || p_.seats.name(seat).isEmpty() || p_.seats.name(seat) == loop_.skip)) {
    ++seat;
  }
  if (seat > kSeatCount) {
    endLoop();
    return;
  }
  loop_.next = seat + 1;
  p_.thumbnails.disconnect(seat);
  ensureServer(this, [this, generation, seat](Server server, const QString& why) {
    if (generation != loop_.generation || !loop_.running || p_.lock.closing()) return;
    // Without a server there is nothing to hand over; the other seats stay as they are.
    if (server != Server::Up) {
      if (server == Server::Failed) loop_.report->note(why);
      endLoop();
      return;
    }
    loopAt(generation, seat);
  });
}

void ScreenSharing::loopAt(unsigned generation, int seat) {
  // The seat may have gone off the network while the server started.
  const QString name = p_.seats.name(seat);
  if (!p_.seats.reachable(seat) || name.isEmpty()) {
    loopStep(generation);
    return;
  }
  auto report = loop_.report;
  report->expect();
  // A seat that came on the network meanwhile counts, too.
  ++loop_.done;
  loop_.total = std::max(loop_.total, loop_.done);
  emit loopProgress(loop_.done, loop_.total, name);
  pendingSeats_.push_back(seat);
  p_.seats.at(seat).setWanted(loop_.reached);
  handOver(name, this, [this, generation, seat, name, report](HandOver result, const QString& why) {
    std::erase(pendingSeats_, seat);
    if (p_.seats.name(seat) == name) p_.seats.at(seat).setWanted(std::nullopt);
    if (result == HandOver::Stopped || p_.lock.closing()) {
      report->dropped();
      // The server went: the loop has nothing left to hand over.
      if (generation == loop_.generation) endLoop();
      return;
    }
    if (result != HandOver::Done) {
      report->failed(seat, name, Outcome::NotReached, handOverReason(result, why));
      if (p_.seats.reachable(seat)) p_.thumbnails.connectTo(seat, name);
    } else {
      if (p_.seats.name(seat) == name) p_.seats.setState(seat, loop_.reached);
      report->carriedOut(seat);
    }
    loopStep(generation);
  });
}

void ScreenSharing::endLoop() {
  if (!loop_.running) return;
  loop_.running = false;
  p_.thumbnails.suspend(false);
  // Seats the loop did not reach show their thumbnails again.
  for (int seat = 1; seat <= kSeatCount; ++seat) {
    if (p_.seats.reachable(seat) && p_.seats.state(seat) == SeatState::Normal) {
      p_.thumbnails.connectTo(seat, p_.seats.name(seat));
    }
  }
  // Nothing took hold: the class is as it was, and usable again.
  bool reached = false;
  for (int seat = 1; seat <= kSeatCount; ++seat) reached = reached || p_.seats.state(seat) == loop_.reached;
  if (!reached) {
    for (int seat = 1; seat <= kSeatCount; ++seat) {
      if (p_.seats.state(seat) == SeatState::Red) p_.seats.setState(seat, SeatState::Normal);
    }
    if (p_.seats.allNormal() && !p_.seats.anyWanted()) p_.lock.release();
  }
  p_.lock.endSequence();
  emit loopEnded();
  auto report = std::move(loop_.report);
  if (report) report->close();
}

void ScreenSharing::cancelLoop() {
  if (!loop_.running) return;
  ++loop_.generation;
  loop_.running = false;
  p_.thumbnails.suspend(false);
  p_.lock.endSequence();
  emit loopEnded();
  auto report = std::move(loop_.report);
  if (report) report->close();
}

}  // namespace saalwacht::console
