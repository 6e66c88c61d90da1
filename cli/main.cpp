// saalwacht-cli: sends a classroom command to student PCs from a terminal or
// a script, the way the teacher console does.

#include <filesystem>
#include <iostream>
#include <map>

#include "cli/command_client.h"
#include "platform/console_folder.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using namespace saalwacht;

namespace {

// Prints the help text to the given stream: to std::cout for --help or -h, which then exits 0, and
// to std::cerr before any exit with status 2 for a malformed command line.
void usage(std::ostream& out) {
  out << "usage: saalwacht-cli [--timeout SECONDS] [--key FILE] [--pcs FILE] [--from ADDRESS] HOST... COMMAND\n"
         "       saalwacht-cli keygen FILE [COMMENT]\n"
         "commands:\n"
         "  reset              end screen blanking\n"
         "  blank              blank the screen\n"
         "  shutdown           tell the student and power the PC off\n"
         "  restart            tell the student and restart the PC\n"
         "  logoff             tell the student and end their session\n"
         "  message TEXT       show TEXT to the student\n"
         "  screenshot FILE    save the student's screen as a JPEG file\n"
         "                     (with several hosts: FILE gets -HOST before its extension)\n"
         "--key FILE is the console's private key (made by keygen; without --key the console's own\n"
         "saalwacht.key beside its saalwacht.ini, where there is one). With a key each PC gets an\n"
         "encrypted channel on which both prove their keys; PCs whose kursdienst trusts FILE.pub\n"
         "take only such commands. A PC's key is pinned at first contact in the console's\n"
         "saalwacht.pcs (or --pcs FILE); a PC that proves another key, or answers without one\n"
         "while its key is pinned, gets no command. Only an open PC whose key is not pinned gets\n"
         "the plain command.\n"
         "--from ADDRESS connects from that local address (a PC with several networks).\n"
         "keygen writes a new private key to FILE (readable by you only) and its public key to FILE.pub.\n"
         "Exit status 0 when every host got its command.\n";
}

// With several hosts, "-HOST" goes between the stem and the extension, so each picture gets its
// own file: "shot.jpg" for host "pc07" becomes "shot-pc07.jpg", and "shot" becomes "shot-pc07".
// With one host, FILE is used as given.
fs::path pictureFile(const fs::path& file, const std::string& host, bool severalHosts) {
  if (!severalHosts) return file;
  fs::path named = file;
  named.replace_filename(file.stem().string() + "-" + host + file.extension().string());
  return named;
}

// Handles "saalwacht-cli keygen FILE [COMMENT]", so argc must be 3 or 4. A bad count gives status
// 2; an existing FILE or a failed save gives 1.
int keygen(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    usage(std::cerr);
    return 2;
  }
  const fs::path file = argv[2];
  std::error_code error;
  if (fs::exists(file, error)) {
    std::cerr << "saalwacht-cli: " << file.string() << " exists already; a key is never overwritten\n";
    return 1;
  }
  // Without an explicit COMMENT, the key is labelled with the USER environment value, or
  // "saalwacht" when that is unset.
  const std::string comment = argc == 4 ? argv[3] : platform::environmentValue("USER").value_or("saalwacht");
  const auto key = crypto::PrivateKey::generate(comment);
  if (const auto failure = crypto::savePrivateKey(file, key)) {
    std::cerr << "saalwacht-cli: " << *failure << "\n";
    return 1;
  }
  // The fingerprint is computed from the public key's bytes.
  std::cout << "private key: " << file.string() << "\npublic key:  " << file.string() << ".pub\nfingerprint: "
            << crypto::fingerprint(key.publicKey().bytes) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "keygen" counts only as the very first argument; anywhere else it is taken for a host name.
  if (argc >= 2 && std::string(argv[1]) == "keygen") return keygen(argc, argv);
  const std::map<std::string, protocol::CommandCode> commands = {
      {"reset", protocol::CommandCode::Reset},
      {"blank", protocol::CommandCode::Blank},
      {"shutdown", protocol::CommandCode::Shutdown},
      {"restart", protocol::CommandCode::Restart},
      {"logoff", protocol::CommandCode::LogOff},
      {"message", protocol::CommandCode::Message},
      {"screenshot", protocol::CommandCode::ScreenshotRequest},
  };
  cli::CommandRequest request;
  std::optional<fs::path> knownPcsFile;
  std::vector<std::string> hosts;
  std::optional<std::string> commandWord;
  std::string argument;
  // Options are recognised only before the command word and only when a value follows them; an
  // option given as the last argument falls through and is taken as a host. Every other word that
  // is not a command is a host.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    }
    if (arg == "--timeout" && i + 1 < argc && !commandWord) {
      char* end = nullptr;
      const double seconds = std::strtod(argv[++i], &end);
      // Trailing text is rejected through end. An empty value leaves end at '\0' and parses as 0,
      // so it fails the positive check.
      if (*end != '\0' || seconds <= 0) {
        std::cerr << "saalwacht-cli: --timeout needs a positive number of seconds\n";
        return 2;
      }
      // The exchange gets 15 seconds more than the connect timeout: "--timeout 2.5" gives 2500 ms
      // to connect and 17500 ms for the whole exchange.
      request.connectTimeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
      request.exchangeTimeout = request.connectTimeout + std::chrono::seconds(15);
      continue;
    }
    if (arg == "--pcs" && i + 1 < argc && !commandWord) {
      knownPcsFile = argv[++i];
      continue;
    }
    if (arg == "--from" && i + 1 < argc && !commandWord) {
      request.source = argv[++i];
      continue;
    }
    if (arg == "--key" && i + 1 < argc && !commandWord) {
      std::string error;
      request.key = crypto::loadPrivateKey(argv[++i], error);
      if (!request.key) {
        std::cerr << "saalwacht-cli: " << error << "\n";
        return 2;
      }
      continue;
    }
    if (const auto it = commands.find(arg); it != commands.end() && !commandWord) {
      commandWord = arg;
      request.code = it->second;
      // The argument is taken as it stands, so "message --key" sends the text "--key".
      const bool needsArgument = it->second == protocol::CommandCode::Message ||
                                 it->second == protocol::CommandCode::ScreenshotRequest;
      if (needsArgument) {
        if (i + 1 >= argc) {
          std::cerr << "saalwacht-cli: " << arg << " needs " << (arg == "message" ? "a TEXT" : "a FILE") << "\n";
          return 2;
        }
        argument = argv[++i];
      }
      // The command and its argument must end the line. In "pc1 reset pc2" the trailing pc2 is
      // rejected, so hosts always come before the command.
      if (i + 1 < argc) {
        std::cerr << "saalwacht-cli: unexpected argument after the command: " << argv[i + 1] << "\n";
        return 2;
      }
      continue;
    }
    hosts.push_back(arg);
  }
  if (!commandWord || hosts.empty()) {
    usage(std::cerr);
    return 2;
  }
  if (request.code == protocol::CommandCode::Message) {
    if (argument.empty()) {
      std::cerr << "saalwacht-cli: the message text is empty\n";
      return 2;
    }
    request.text = argument;
  }

  // The console's folder holds its key and the PCs it pinned.
  const fs::path consoleHome = platform::chooseConsoleHome(
      {platform::executableDir(), platform::environmentValue("SAALWACHT_HOME"),
       platform::environmentValue("XDG_CONFIG_HOME"), platform::environmentValue("HOME")});
  // The key in the console's folder is tried only when --key gave none. A missing file means no
  // key, so commands go plain; a file that exists but fails to load stops the run with status 2.
  if (!request.key) {
    const fs::path consoleKey = consoleHome / platform::kConsoleKeyFileName;
    std::error_code error;
    if (fs::exists(consoleKey, error)) {
      std::string fault;
      request.key = crypto::loadPrivateKey(consoleKey, fault);
      if (!request.key) {
        std::cerr << "saalwacht-cli: " << fault << "\n";
        return 2;
      }
    }
  }
  // --pcs replaces the console folder's known-PCs file. knownPcs lives in main, and request keeps
  // only a pointer to it, so it must outlive sendToHosts.
  crypto::KnownPcs knownPcs(knownPcsFile.value_or(consoleHome / crypto::kKnownPcsFileName));
  request.knownPcs = &knownPcs;

  bool allOk = true;
  for (auto& result : cli::sendToHosts(hosts, request)) {
    // Notes about pinning go to stderr ahead of the host's outcome line on stdout, so a script
    // that reads stdout sees only outcomes.
    if (result.pinned) {
      std::cerr << "saalwacht-cli: " << result.host << ": first contact; its key " << *result.pinned
                << " is pinned in " << knownPcs.file().string() << "\n";
    }
    if (result.pinProblem) {
      std::cerr << "saalwacht-cli: " << result.host << ": its key could not be pinned: " << *result.pinProblem << "\n";
    }
    // A screenshot that arrived but could not be written turns the host into a failure, and the
    // write error replaces result.error. A saved picture skips the "delivered" line.
    if (result.ok && request.code == protocol::CommandCode::ScreenshotRequest) {
      const fs::path file = pictureFile(argument, result.host, hosts.size() > 1);
      const auto error = platform::replaceFile(file, result.picture);
      if (!error) {
        std::cout << result.host << ": screenshot saved to " << file.string() << " (" << result.picture.size()
                  << " bytes)\n";
        continue;
      }
      result.ok = false;
      result.error = *error;
    }
    if (result.ok) {
      std::cout << result.host << ": " << *commandWord << " delivered\n";
    } else {
      std::cout << result.host << ": error: " << result.error << "\n";
      allOk = false;
    }
  }
  // Status 1 means at least one host failed or lost its picture; command-line errors returned 2
  // earlier.
  return allOk ? 0 : 1;
}
