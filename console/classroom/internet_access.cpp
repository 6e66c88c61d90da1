/*
 * Drives the two internet buttons and the programs behind them. Release starts the configured
 * release program through the program starter. Lock either ends the process named after the lock
 * program's file, or runs the lock program with its parameters. A 10 s timer compares the process
 * list with the buttons, and the commands set by configure decide which path lock takes.
 */
#include "console/classroom/internet_access.h"

#include <QAbstractButton>
#include <QFileInfo>

#include "console/classroom/action_lock.h"
#include "console/classroom/program_starter.h"
#include "platform/processes.h"

namespace saalwacht::console {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

InternetAccess::InternetAccess(Buttons buttons, ProgramStarter& starter, platform::ProcessControl& processes,
                               ActionLock& lock, QObject* parent)
    : QObject(parent), buttons_(std::move(buttons)), starter_(starter), processes_(processes), actionLock_(lock) {
  poll_.setObjectName(QStringLiteral("internetfreigabeprozessabfragetimer"));
  poll_.setInterval(10000);
  connect(&poll_, &QTimer::timeout, this, [this] {
    // The poll touches the buttons only while the settings show them, so hidden buttons stay
    // hidden.
    if (buttons_.shown()) check();
  });
  poll_.start();
}

// The process is looked for by the lock program's file name, e.g. C:/tools/proxy.exe gives
// proxy.exe; an empty lockProgram gives an empty name, which lock and check both treat as nothing
// to look for.
QString InternetAccess::processName() const { return QFileInfo(q(commands_.lockProgram)).fileName(); }

void InternetAccess::showAtStart(bool shown) {
  buttons_.release->setVisible(shown);
  buttons_.lock->setVisible(false);
}

void InternetAccess::release() {
  // The close sequence has locked it; nothing may open it again.
  if (actionLock_.closing()) return;
  buttons_.release->hide();
  buttons_.lock->show();
  // Without configured parameters the release program is started with "0".
  const QString parameters =
      commands_.releaseParameters.empty() ? QStringLiteral("0") : q(commands_.releaseParameters);
  starter_.start(q(commands_.releaseProgram), parameters, nullptr,
                 QStringLiteral("[Internetfreigabe] Internetfreigabebefehl"));
}

void InternetAccess::lock() {
  buttons_.lock->hide();
  buttons_.release->show();
  if (commands_.lockParameters.empty()) {
    const std::string name = processName().toStdString();
    // With no name there is nothing to end, but the buttons have already been swapped.
    if (name.empty()) return;
    // Only the first of that name, as the lock always ended it.
    auto processes = processes_.open(name);
    if (processes.size() > 1) processes.resize(1);
    ending_.end(std::move(processes));
  } else {
    starter_.start(q(commands_.lockProgram), q(commands_.lockParameters), nullptr,
                   QStringLiteral("[Internetfreigabe] Internetsperrbefehl"));
  }
}

void InternetAccess::check() {
  const std::string name = processName().toStdString();
  // Released means at least one process of that name runs; with an empty name it never counts as
  // released, so the release button shows.
  const bool released = !name.empty() && processes_.count(name) >= 1;
  buttons_.lock->setVisible(released);
  buttons_.release->setVisible(!released);
}

void InternetAccess::hideButtons() {
  buttons_.release->hide();
  buttons_.lock->hide();
}

}  // namespace saalwacht::console
