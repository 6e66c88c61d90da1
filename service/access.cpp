/*
 * Decides which peers and which consoles may command this machine, and limits journal floods.
 * SourceFilter matches a peer against allow rules; host names are resolved synchronously at
 * construction and then refreshed one after another on a timer. TrustedKeys rereads a key folder
 * at most every two seconds. It skips unchanged folders by a signature of names, sizes and times,
 * but checks ownership on every look. ReportLimit lets the first event of a burst through and
 * folds the rest into one summary per period.
 */
#include "service/access.h"

#include <algorithm>

#include "platform/system.h"

namespace saalwacht::service {

SourceFilter::SourceFilter(asio::io_context& io, std::vector<SourceRule> rules, Log log, std::chrono::seconds refresh)
    : io_(io), rules_(std::move(rules)), log_(std::move(log)), refresh_(refresh), resolver_(io), timer_(io) {
  // At start the names are resolved before the first connection is taken.
  for (const auto& rule : rules_) {
    if (rule.kind != SourceRule::Kind::HostName) continue;
    asio::error_code error;
    const auto results = resolver_.resolve(rule.host, "", error);
    // A name that cannot be resolved gets no entry in resolved_, so allows finds nothing for it
    // until a refresh succeeds.
    if (error) {
      log_("allow: " + rule.host + " cannot be resolved (" + error.message() + "); tried again later");
      continue;
    }
    // Addresses are stored normalized, just as allows normalizes the peer, so both compare in one
    // form.
    for (const auto& entry : results) resolved_[rule.host].push_back(normalized(entry.endpoint().address()));
  }
  if (std::any_of(rules_.begin(), rules_.end(),
                  [](const SourceRule& r) { return r.kind == SourceRule::Kind::HostName; })) {
    scheduleRefresh();
  }
}

// The first rule that matches admits the peer, and an empty rule list admits nobody.
bool SourceFilter::allows(const asio::ip::address& peer) const {
  const auto address = normalized(peer);
  for (const auto& rule : rules_) {
    if (rule.kind != SourceRule::Kind::HostName) {
      if (matches(rule, address)) return true;
      continue;
    }
    const auto it = resolved_.find(rule.host);
    if (it != resolved_.end() && std::find(it->second.begin(), it->second.end(), address) != it->second.end()) {
      return true;
    }
  }
  return false;
}

void SourceFilter::scheduleRefresh() {
  timer_.expires_after(refresh_);
  timer_.async_wait([this](const asio::error_code& error) {
    if (!error) resolveFrom(0);
  });
}

void SourceFilter::resolveFrom(std::size_t i) {
  // One name after the other, in the background; the old addresses hold
  // until a name has new ones, so a DNS hiccup locks nobody out.
  while (i < rules_.size() && rules_[i].kind != SourceRule::Kind::HostName) ++i;
  // Past the last rule a full pass is done and the next one starts after refresh_, so only one
  // resolve or wait is pending at a time.
  if (i >= rules_.size()) {
    scheduleRefresh();
    return;
  }
  resolver_.async_resolve(rules_[i].host, "",
                          [this, i](const asio::error_code& error, const asio::ip::tcp::resolver::results_type& results) {
                            // An aborted resolve ends the chain without rescheduling. Any other
                            // error keeps the name's old addresses and moves on to the next rule.
                            if (error == asio::error::operation_aborted) return;
                            if (!error) {
                              std::vector<asio::ip::address> addresses;
                              for (const auto& entry : results) addresses.push_back(normalized(entry.endpoint().address()));
                              // The list is replaced, not appended to, so addresses a name no
                              // longer has stop matching.
                              resolved_[rules_[i].host] = std::move(addresses);
                            }
                            resolveFrom(i + 1);
                          });
}

TrustedKeys::TrustedKeys(std::filesystem::path folder, Log log, std::filesystem::path settingsFile)
    : folder_(std::move(folder)), settingsFile_(std::move(settingsFile)), log_(std::move(log)) {
  // An ownership fault throws here, but a missing or unreadable folder only leaves no keys, so the
  // service starts and refuses every command.
  if (auto fault = reloadIfChanged(true)) throw SettingsError(*fault);
}

std::size_t TrustedKeys::usable() {
  reloadIfChanged();
  return keys_.size();
}

std::vector<crypto::PublicKeyBytes> TrustedKeys::all() {
  reloadIfChanged();
  std::vector<crypto::PublicKeyBytes> keys;
  for (const auto& key : keys_) keys.push_back(key.bytes);
  return keys;
}

// The bytes must match exactly, length first. The pointer aims into keys_, which a later reload
// replaces, so it holds only until the next find, usable or all call.
const crypto::PublicKey* TrustedKeys::find(std::string_view rawKey) {
  reloadIfChanged();
  for (const auto& key : keys_) {
    if (rawKey.size() == key.bytes.size() && std::equal(key.bytes.begin(), key.bytes.end(), rawKey.begin(),
                                                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      return &key;
    }
  }
  return nullptr;
}

std::optional<std::string> TrustedKeys::reloadIfChanged(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // Outside a forced read, the folder is looked at no more than once per two seconds, and in
  // between the keys last read answer.
  if (!force && now - checked_ < std::chrono::seconds(2)) return std::nullopt;
  checked_ = now;
  const bool starting = force;
  // A fault keeps the keys read before; the journal names it once.
  auto faulty = [&](const std::string& fault) -> std::optional<std::string> {
    // At start the constructor throws with the fault instead, so only later faults are logged, and
    // each only when it differs from the last.
    if (!starting && fault != fault_) log_("trusted-keys: " + fault + "; the keys read before stay trusted");
    fault_ = fault;
    signature_.clear();  // read again once it is mended
    return fault;
  };
  if (!settingsFile_.empty()) {
    if (auto who = platform::changeableByOthers(settingsFile_)) return faulty(*who);
  }
  std::error_code error;
  // A path that is not a directory skips this check and fails in the iterator below, which clears
  // the keys.
  if (std::filesystem::is_directory(folder_, error)) {
    if (auto who = platform::changeableByOthers(folder_)) return faulty(*who);
  }
  std::vector<std::filesystem::path> files;
  std::vector<std::string> skipped;
  std::string signature;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const auto name = entry.path().filename().string();
    // Editors' and package tools' leftovers are no keys.
    if (name.empty() || name.front() == '.' || name.back() == '~' || name.ends_with(".dpkg-old") ||
        name.ends_with(".dpkg-dist") || name.ends_with(".dpkg-new")) {
      continue;
    }
    std::error_code ignored;
    // A link could lead out of the folder, to a file that is not root's.
    if (entry.is_symlink(ignored)) {
      // Links go into the signature, so adding or removing one triggers a reread and its log line.
      skipped.push_back(name);
      continue;
    }
    if (!entry.is_regular_file(ignored)) continue;
    files.push_back(entry.path());
  }
  if (error) {
    // A folder that vanished or cannot be read trusts nobody.
    const std::string fault = folder_.string() + " cannot be read (" + error.message() + ")";
    if (fault_ != fault) log_("trusted-keys: " + fault + ": every command is refused");
    fault_ = fault;
    signature_.clear();
    keys_.clear();
    return std::nullopt;
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::error_code ignored;
    signature += file.string() + "|" + std::to_string(std::filesystem::file_size(file, ignored)) + "|" +
                 std::to_string(std::filesystem::last_write_time(file, ignored).time_since_epoch().count()) + "\n";
  }
  for (const auto& name : skipped) signature += name + "|link\n";
  // Permissions change no size and no time: each key is looked at every time.
  for (const auto& file : files) {
    if (auto who = platform::changeableByOthers(file)) return faulty(*who);
  }
  // The fault is cleared before the comparison, so a fault that comes back later is logged again.
  fault_.clear();
  // Without this sentinel an empty folder would give an empty signature, equal to the one cleared
  // after a fault, and its keys would never be dropped. With it, keys_ becomes empty and that is
  // logged.
  if (signature.empty()) signature = "<empty>";
  if (signature == signature_) return std::nullopt;
  signature_ = signature;
  for (const auto& name : skipped) log_("trusted-keys: " + (folder_ / name).string() + " is a link; links are not followed");
  std::vector<crypto::PublicKey> keys;
  for (const auto& file : files) {
    const auto text = platform::readFile(file);
    std::string why = "cannot be read";
    const auto key = text ? crypto::parsePublicKey(*text, why) : std::nullopt;
    if (!key) {
      log_("trusted-keys: " + file.string() + " holds no public key (" + why + "); it trusts nobody");
      continue;
    }
    log_("trusted console: " + crypto::fingerprint(key->bytes) + " " + key->comment + " (" +
         file.filename().string() + ")");
    keys.push_back(*key);
  }
  keys_ = std::move(keys);
  if (keys_.empty()) log_("trusted-keys: " + folder_.string() + " holds no usable key: every command is refused");
  return std::nullopt;
}

ReportLimit::ReportLimit(asio::io_context& io, std::chrono::milliseconds period, Log log,
                         std::function<std::string(std::size_t, const std::string&)> summary)
    : timer_(io), period_(period), log_(std::move(log)), summary_(std::move(summary)) {}

// Take a one-second period with events at 0, 0.3 and 0.6 s. The first returns true and the others
// are counted, and at 1 s the summary reports 2 with the 0.6 s detail.
bool ReportLimit::note(const std::string& detail) {
  if (!active_) {
    // The first at once, so that an admin trying it out sees it.
    active_ = true;
    arm();
    return true;
  }
  ++count_;
  last_ = detail;
  return false;
}

void ReportLimit::arm() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const asio::error_code& error) {
    if (error) return;
    // A quiet period ends the burst, so the next event is again written at once.
    if (count_ == 0) {
      active_ = false;
      return;
    }
    log_(summary_(count_, last_));
    count_ = 0;
    arm();
  });
}

}  // namespace saalwacht::service
