#include "service/serve.h"

#include <iostream>
#include <sstream>
#include <memory>
#include <mutex>

#include "crypto/pc_key.h"
#include "platform/interfaces.h"
#include "platform/system.h"
#include "protocol/message.h"
#include "service/command_server.h"
#include "service/student_service.h"
#include "service/teacher_screen.h"
#include "service/vnc_server.h"

namespace saalwacht::service {
namespace {

asio::ip::tcp::endpoint listenEndpoint(const std::optional<std::string>& bindAddress) {
  if (bindAddress) return {asio::ip::make_address(*bindAddress), protocol::kServicePort};
  return {asio::ip::address_v6::any(), protocol::kServicePort};
}

}  // namespace

std::optional<std::vector<protocol::ReportedInterface>> parseInterfaceList(std::string_view text) {
  std::vector<protocol::ReportedInterface> interfaces;
  std::istringstream entries{std::string(text)};
  for (std::string entry; std::getline(entries, entry, ';');) {
    std::istringstream words(entry);
    std::string word;
    if (!(words >> word)) continue;  // an empty entry, as after a last ';'
    const auto hardware = protocol::parseHardwareAddress(word);
    if (!hardware) return std::nullopt;
    protocol::ReportedInterface reported{*hardware, {}};
    while (words >> word) {
      asio::error_code error;
      const auto address = asio::ip::make_address(word, error);
      if (error) return std::nullopt;
      if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        reported.addresses.emplace_back(bytes.begin(), bytes.end());
      } else {
        const auto bytes = address.to_v6().to_bytes();
        reported.addresses.emplace_back(bytes.begin(), bytes.end());
      }
    }
    interfaces.push_back(std::move(reported));
  }
  return interfaces;
}

int checkSettings(const std::filesystem::path& file, const std::filesystem::path& pcKeyFile, std::ostream& out) {
  ServiceSettings settings;
  try {
    settings = loadServiceSettings(file);
  } catch (const SettingsError& e) {
    out << e.what() << std::endl;
    return 1;
  }
  const Log log = [&out](const std::string& line) { out << line << std::endl; };
  if (!settings.allow && !settings.trustedKeys) {
    log(file.string() + ": open, commands are taken from every source without a proof");
    return 0;
  }
  if (settings.allow) {
    std::string rules;
    for (const auto& rule : *settings.allow) rules += " " + rule.text;
    log("allowed sources:" + rules);
  }
  if (settings.trustedKeys) {
    try {
      TrustedKeys keys(*settings.trustedKeys, log, file);
      if (keys.usable() == 0) return 1;  // it said so: every command would be refused
      log("commands must be proven by a key in " + keys.folder().string());
    } catch (const SettingsError& e) {
      log(e.what());
      return 1;
    }
    // Only read: the key is made by the service's start, never by a check.
    std::error_code error;
    if (!std::filesystem::exists(pcKeyFile, error)) {
      log("this PC's key " + pcKeyFile.string() + " is made at the next start");
    } else {
      std::string fault;
      const auto key = crypto::loadPrivateKey(pcKeyFile, fault);
      if (!key) {
        log(fault);
        return 1;
      }
      log("this PC's key " + pcKeyFile.string() + ", fingerprint " + crypto::fingerprint(key->publicKey().bytes));
    }
  }
  return 0;
}

std::filesystem::path settingsFile(const std::filesystem::path& standard) {
  return platform::environmentValue("KURSDIENST_CONFIG").value_or(standard.string());
}

int serveStudentService(const ServeParts& parts, const std::function<void(const ServiceControl&)>& started) {
  asio::io_context io;
  const Log log = [](const std::string& line) { std::cout << "kursdienst: " << line << std::endl; };
  ServiceSettings settings;
  try {
    settings = loadServiceSettings(parts.settingsFile);
  } catch (const SettingsError& e) {
    std::cerr << "kursdienst: " << e.what() << std::endl;
    return 1;
  }
  StudentService studentService({
      .io = io,
      .processes = parts.processes,
      .launcher = parts.launcher,
      .power = parts.power,
      .spool = parts.spool,
      .switchLock = parts.switchLock,
      .helperDir = platform::executableDir(),
      .stateDir = parts.stateDir,
      .schedule =
          [&io](std::chrono::milliseconds delay, std::function<void()> action) {
            auto timer = std::make_shared<asio::steady_timer>(io, delay);
            timer->async_wait([timer, action = std::move(action)](const asio::error_code& e) {
              if (!e) action();
            });
          },
      .status = log,
      .log = log,
  });

  // Who may command this PC, as its settings say.
  std::optional<SourceFilter> sources;
  std::optional<TrustedKeys> keys;
  if (settings.allow) sources.emplace(io, *settings.allow, log);
  if (settings.trustedKeys) {
    try {
      keys.emplace(*settings.trustedKeys, log, settings.file);
    } catch (const SettingsError& e) {
      std::cerr << "kursdienst: " << e.what() << std::endl;
      return 1;
    }
  }
  // A secured PC proves itself with its own key, which the consoles pin.
  std::optional<crypto::PrivateKey> pcKey;
  if (keys) {
    asio::error_code ignored;
    auto loaded = crypto::loadOrCreatePcKey(parts.pcKeyFile, "kursdienst@" + asio::ip::host_name(ignored));
    if (!loaded.key) {
      std::cerr << "kursdienst: " << loaded.error << std::endl;
      return 1;
    }
    pcKey = std::move(loaded.key);
    log(std::string(loaded.created ? "made this PC's key " : "this PC's key ") + parts.pcKeyFile.string() +
        ", fingerprint " + crypto::fingerprint(pcKey->publicKey().bytes));
  }
  const ServerAccess access{sources ? &*sources : nullptr, keys ? &*keys : nullptr, pcKey ? &*pcKey : nullptr};
  if (!sources && !keys) {
    log("open: commands are taken from every source without a proof (" + settings.file.string() +
        " sets no allow and no trusted-keys)");
  } else {
    std::string rules;
    for (const auto& rule : settings.allow.value_or(std::vector<SourceRule>{})) rules += " " + rule.text;
    if (sources) log("allowed sources:" + rules);
    if (keys) log("commands must be proven by a key in " + keys->folder().string());
  }

  CommandServer::Interfaces interfaces = platform::ownInterfaces;
  if (parts.interfacesStandIn) {
    auto named = parseInterfaceList(*parts.interfacesStandIn);
    if (!named) {
      std::cerr << "kursdienst: KURSDIENST_INTERFACES: not a list of interfaces: " << *parts.interfacesStandIn
                << std::endl;
      return 1;
    }
    interfaces = [named = std::move(*named)] { return named; };
  }

  // Started with the first VNC stream; outlives the command server that uses it.
  auto vncServer = createVncServer({.io = io, .launcher = parts.launcher, .runtimeDir = parts.runtimeDir, .log = log});
  // Shown while the console's stream lasts; ended by "00" and with the service.
  auto teacherScreen =
      createTeacherScreen({.io = io, .launcher = parts.launcher, .runtimeDir = parts.runtimeDir, .log = log});

  auto makeServer = [&](auto&& where) {
    return std::make_unique<CommandServer>(
        io, std::forward<decltype(where)>(where),
        [&studentService, &teacherScreen](const protocol::Command& command,
                                          const std::shared_ptr<ExchangeState>& exchange, CommandServer::Reply reply) {
          if (command.code == protocol::CommandCode::Reset) teacherScreen->end();
          studentService.handle(command, exchange, std::move(reply));
        },
        [&studentService] { studentService.onDisconnect(); }, access, ServerLimits{}, log);
  };
  std::unique_ptr<CommandServer> server;
  if (!parts.listeningSockets.empty()) {
    if (parts.bindAddress) log("--bind " + *parts.bindAddress + " is not used: the listening socket was handed over");
    std::vector<asio::ip::tcp::acceptor> listening;
    try {
      for (const auto& socket : parts.listeningSockets) listening.emplace_back(io, socket.protocol, socket.handle);
      server = makeServer(std::move(listening));
    } catch (const std::exception& e) {
      std::cerr << "kursdienst: cannot serve on the handed-over socket: " << e.what() << std::endl;
      return 1;
    }
  } else {
    auto endpoint = listenEndpoint(parts.bindAddress);
    try {
      try {
        server = makeServer(endpoint);
      } catch (const asio::system_error&) {
        if (parts.bindAddress) throw;
        endpoint = {asio::ip::address_v4::any(), protocol::kServicePort};  // a system without IPv6
        server = makeServer(endpoint);
      }
    } catch (const std::exception& e) {
      std::cerr << "kursdienst: cannot listen on " << endpoint << ": " << e.what() << std::endl;
      return 1;
    }
  }
  server->reportInterfaces(interfaces);
  server->serveVnc([&vncServer](VncServer::Access access, VncServer::Connected done) {
    vncServer->connect(access, std::move(done));
  });
  // Either kind replaces the other: one teacher's screen at a time.
  server->serveTeacherScreen(protocol::StreamPurpose::TeacherScreen,
                             [&teacherScreen, viewer = teacherScreenViewer(settings.viewer)](VncServer::Connected done) {
                               return teacherScreen->show(viewer, std::move(done));
                             });
  if (auto receiver = teacherStreamReceiver(studentService.helper("swempf"))) {
    server->serveTeacherScreen(protocol::StreamPurpose::TeacherStream,
                               [&teacherScreen, receiver = std::move(*receiver)](VncServer::Connected done) {
                                 return teacherScreen->show(receiver, std::move(done));
                               });
  }
  studentService.onBlankHoldChanged([&server](std::optional<unsigned> beaten) { server->tellBlankState(beaten); });
  std::cout << "kursdienst " << SAALWACHT_VERSION << " listening on";
  for (const auto& endpoint : server->localEndpoints()) std::cout << " " << endpoint;
  if (!parts.listeningSockets.empty()) std::cout << " (handed over by the service manager)";
  std::cout << std::endl;

  asio::steady_timer checkTimer(io);
  std::function<void()> armCheck = [&] {
    checkTimer.expires_after(kCheckPeriod);
    checkTimer.async_wait([&](const asio::error_code& e) {
      if (e) return;
      studentService.onTimer();
      armCheck();
    });
  };
  armCheck();

  // The stop function may be kept and called from any thread; once the loop
  // has ended it does nothing, so it never reaches what is gone.
  struct StopGate {
    std::mutex mutex;
    bool open = true;
  };
  auto gate = std::make_shared<StopGate>();
  const auto stop = [gate, &io, &server, &vncServer, &teacherScreen, &checkTimer] {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    asio::post(io, [&io, &server, &vncServer, &teacherScreen, &checkTimer] {
      server->stop();
      vncServer->stop();
      teacherScreen->end();
      checkTimer.cancel();
      io.stop();
    });
  };
  studentService.resume();
  started({io, stop, [&studentService] { studentService.onChildChanged(); }});
  io.run();
  studentService.onBlankHoldChanged([](std::optional<unsigned>) {});  // the server is gone next
  {
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  }
  std::cout << "kursdienst stopped" << std::endl;
  return 0;
}

}  // namespace saalwacht::service
