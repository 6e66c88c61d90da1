#pragma once
// Sends one command to student services as the console does: one connection
// per command and host. With the console's key each connection opens a
// channel (crypto/secure_session.h): the PC proves the key pinned for it in
// the console's known PCs (pinned at first contact), the console proves its
// own, and the command goes encrypted on a stream of its own. A PC whose key
// is pinned is commanded no other way; only a PC with no key pinned that
// answers as an open service ("52") gets the plain command. Without a key the
// connection greets the service and sends the plain command, to PCs whose key
// is not pinned only. For a plain screenshot the exchange of size text, "41"
// and "42". All hosts are served at once.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "crypto/known_pcs.h"
#include "crypto/signing.h"
#include "protocol/message.h"

namespace saalwacht::cli {

struct CommandRequest {
  protocol::CommandCode code = protocol::CommandCode::Reset;
  std::string text;  // Message: the text in UTF-8
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds exchangeTimeout{30000};  // screenshot: whole exchange
  // A service that does not answer the greeting within this time is taken
  // to speak only the plain form.
  std::chrono::milliseconds greetingTimeout{2000};
  std::uint16_t port = protocol::kServicePort;
  std::optional<crypto::PrivateKey> key;  // the console's key: opens channels
  // The PCs' pinned keys; a first contact's key is written there.
  crypto::KnownPcs* knownPcs = nullptr;
  std::optional<std::string> source;      // the local address to connect from
};

struct HostResult {
  std::string host;
  bool ok = false;
  bool refused = false;  // the PC does not take this console's commands
  std::string error;     // one line, when !ok
  std::string picture;   // Screenshot: the JPEG bytes as received
  // First contact on a channel: the fingerprint of the PC's key, now pinned;
  // and why it could not be written, if so.
  std::optional<std::string> pinned;
  std::optional<std::string> pinProblem;
};

// Runs the command against every host; the results are in the hosts' order.
std::vector<HostResult> sendToHosts(const std::vector<std::string>& hosts, const CommandRequest& request);

}  // namespace saalwacht::cli
