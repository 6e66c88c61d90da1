/*
 * Sends and tracks commands per seat. send() counts each request on its seat's link, counts
 * screenshots separately, and keeps an optional callback under the request's number. finished(),
 * connected to the client, takes back those counts, runs the callback if its context still lives,
 * and emits linkIdle() when a link's count reaches zero.
 */
#include "console/classroom/command_link.h"

namespace saalwacht::console {

CommandLink::CommandLink(CommandClient& client, QObject* parent) : QObject(parent), client_(client) {
  connect(&client_, &CommandClient::finished, this, &CommandLink::finished);
}

quint64 CommandLink::send(int seat, const QString& host, CommandKind kind, const QString& text, QObject* context,
                          Done done) {
  // Seats run from 1 to kSeatCount; any other seat sends nothing and returns 0.
  if (seat < 1 || seat > kSeatCount) return 0;
  const quint64 id = client_.request(seat, host, {kind, text});
  ++queued_[seat - 1];
  if (kind == CommandKind::Screenshot) ++screenshots_[seat - 1];
  // Without a context the link itself is the context, so the callback lives as long as this
  // object.
  if (done) waiting_[id] = {context ? context : this, std::move(done)};
  return id;
}

void CommandLink::sendWithoutWaiting(int seat, const QString& host, CommandKind kind, QObject* context, Done done) {
  if (seat < 1 || seat > kSeatCount) return;
  int link = seat;
  if (screenshots_[seat - 1] > 0) {
    // Any link reaches any host; take the one with the least to do that
    // carries no exchange of its own.
    for (int other = 1; other <= kSeatCount; ++other) {
      if (screenshots_[other - 1] > 0) continue;
      // The first screenshot-free seat replaces the seat itself, and later ones win only with
      // fewer queued. With queued counts 2 and 1 on seats 1 and 2, seat 2 is taken. If every link
      // carries a screenshot, the seat's own link stays.
      if (link == seat || queued_[other - 1] < queued_[link - 1]) link = other;
    }
  }
  send(link, host, kind, {}, context, std::move(done));
}

void CommandLink::finished(int seat, quint64 request, CommandKind kind, CommandFailure failure) {
  // A link with nothing counted ignores the report, so its counters never go below zero.
  if (seat < 1 || seat > kSeatCount || queued_[seat - 1] == 0) return;
  --queued_[seat - 1];
  if (kind == CommandKind::Screenshot && screenshots_[seat - 1] > 0) --screenshots_[seat - 1];
  if (auto found = waiting_.find(request); found != waiting_.end()) {
    // The entry is moved out and erased before its callback runs.
    Waiting waiting = std::move(found->second);
    waiting_.erase(found);
    if (waiting.context) waiting.done(failure);
  }
  if (queued_[seat - 1] == 0) emit linkIdle(seat);
}

}  // namespace saalwacht::console
