#pragma once
// Who may command this PC: the sources a connection may come from, and the
// consoles whose proofs count. Service thread only.

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/signing.h"
#include "service/settings.h"

namespace saalwacht::service {

using Log = std::function<void(const std::string&)>;

// Matches a connection's peer address against the `allow` rules. Host names
// are resolved at start and again every few minutes; a name that cannot be
// resolved matches nothing until it can.
class SourceFilter {
 public:
  SourceFilter(asio::io_context& io, std::vector<SourceRule> rules, Log log,
               std::chrono::seconds refresh = std::chrono::minutes(5));
  SourceFilter(const SourceFilter&) = delete;
  SourceFilter& operator=(const SourceFilter&) = delete;

  bool allows(const asio::ip::address& peer) const;

 private:
  void resolveFrom(std::size_t rule);
  void scheduleRefresh();

  asio::io_context& io_;
  std::vector<SourceRule> rules_;
  Log log_;
  std::chrono::seconds refresh_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::map<std::string, std::vector<asio::ip::address>> resolved_;
};

// The public keys of the trusted consoles: every file in one folder. Once a
// folder is configured, every command must be proven; a folder that holds no
// usable key, or cannot be read, refuses them all. The folder is read again
// when it has changed, so an admin's new key counts without a restart. At
// every reading the settings file, the folder, each key file and the folders
// above them must be root's alone; when they are not, the keys read before
// stay and the journal says why.
class TrustedKeys {
 public:
  // Throws SettingsError ("PATH: writable by WHO") when someone besides root
  // may change one of them now. `settingsFile` may be empty.
  TrustedKeys(std::filesystem::path folder, Log log, std::filesystem::path settingsFile = {});

  // The key with these raw bytes, if it is trusted.
  const crypto::PublicKey* find(std::string_view rawKey);
  // How many keys are trusted now (read again if the folder has changed).
  std::size_t usable();
  // Every key trusted now (read again if the folder has changed).
  std::vector<crypto::PublicKeyBytes> all();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Nothing, or what keeps the keys from being read safely.
  std::optional<std::string> reloadIfChanged(bool force = false);

  std::filesystem::path folder_;
  std::filesystem::path settingsFile_;
  Log log_;
  std::chrono::steady_clock::time_point checked_{};
  std::string signature_;  // names, sizes and times of the files last read
  std::string fault_;      // the last fault reported
  std::vector<crypto::PublicKey> keys_;
};

// Journal lines of one kind under a flood: the first goes out at once, the
// rest are counted and reported once per period. Service thread only.
class ReportLimit {
 public:
  // `summary(count, lastDetail)` says what `count` unreported events were.
  ReportLimit(asio::io_context& io, std::chrono::milliseconds period, Log log,
              std::function<std::string(std::size_t count, const std::string& lastDetail)> summary);
  ReportLimit(const ReportLimit&) = delete;
  ReportLimit& operator=(const ReportLimit&) = delete;

  // True when the caller writes its own line for this event now; otherwise
  // it is counted, with `detail` kept for the summary.
  bool note(const std::string& detail);
  void cancel() { timer_.cancel(); }

 private:
  void arm();

  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  Log log_;
  std::function<std::string(std::size_t, const std::string&)> summary_;
  bool active_ = false;
  std::size_t count_ = 0;
  std::string last_;
};

}  // namespace saalwacht::service
