/*
 * Holds the console's private key. loadOrMake() reads the key file from the home folder or, where
 * there is none, generates one and saves it there; it returns a text only on failure. signer(),
 * fingerprint(), publicLine() and the dialog work from the loaded key and give empty results
 * without it. The constructor wires the dialog's export request to exportPublicKey().
 */
#include "console/classroom/console_key.h"

#include "console/message_display.h"
#include "console/windows/dialogs.h"
#include "platform/system.h"

namespace saalwacht::console {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

ConsoleKey::ConsoleKey(ConsoleKeyDialog& dialog, MessageDisplay& messages, QWidget* window, std::filesystem::path home,
                       QObject* parent)
    : QObject(parent), dialog_(dialog), messages_(messages), window_(window), home_(std::move(home)) {
  connect(&dialog_, &ConsoleKeyDialog::exportRequested, this, &ConsoleKey::exportPublicKey);
}

std::optional<QString> ConsoleKey::loadOrMake() {
  const auto file = home_ / kConsoleKeyFileName;
  std::error_code error;
  // An error while checking counts as no file, so this path then generates a new key.
  if (std::filesystem::exists(file, error)) {
    std::string why;
    auto fault = crypto::KeyFileFault::None;
    key_ = crypto::loadPrivateKey(file, why, &fault);
    if (key_) return std::nullopt;
    QString reason;
    // Each known fault picks its own reason text; with no fault recorded, the loader's own message
    // in `why` is shown instead.
    switch (fault) {
      case crypto::KeyFileFault::Unreadable: reason = texts_.unreadable; break;
      case crypto::KeyFileFault::OpenToOthers: reason = QString(texts_.openToOthers).arg(q(file.string())); break;
      case crypto::KeyFileFault::NoKeyLine:
        reason = QString(texts_.noKeyLine).arg(q(std::string(crypto::privateKeyTag())));
        break;
      case crypto::KeyFileFault::Damaged: reason = texts_.damaged; break;
      case crypto::KeyFileFault::Mismatched: reason = texts_.mismatched; break;
      case crypto::KeyFileFault::None: reason = q(why); break;
    }
    // The path fills %1 and the reason fills %2; the existing file is left untouched and key_
    // stays empty.
    return QString(texts_.unusable).arg(q(file.string()), reason);
  }
  // The key's comment is the USER environment value, or "lehrer" when it is unset, followed by "
  // (Saalwacht)".
  const std::string comment = platform::environmentValue("USER").value_or("lehrer") + " (Saalwacht)";
  auto made = crypto::PrivateKey::generate(comment);
  // A returned value means the save failed; the generated key is then dropped, so signer() and
  // privateKey() give nothing.
  if (auto failure = crypto::savePrivateKey(file, made)) {
    return QString(texts_.cannotSave).arg(q(file.string()));
  }
  key_ = std::move(made);
  return std::nullopt;
}

std::optional<protocol::ClientLink::Signer> ConsoleKey::signer() const {
  if (!key_) return std::nullopt;
  // The signer carries the raw public key bytes as a string, next to a function that signs with
  // the private key.
  const auto& raw = key_->publicKey().bytes;
  // The key lives as long as this object, which outlives every command.
  const crypto::PrivateKey* key = &*key_;
  return protocol::ClientLink::Signer{std::string(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                      [key](std::string_view data) { return key->sign(data); }};
}

QString ConsoleKey::fingerprint() const { return key_ ? q(crypto::fingerprint(key_->publicKey().bytes)) : QString(); }

QString ConsoleKey::publicLine() const {
  return key_ ? q(crypto::formatPublicKey(key_->publicKey())).trimmed() : QString();
}

void ConsoleKey::openDialog() {
  dialog_.showKey(fingerprint(), publicLine());
  dialog_.show();
  dialog_.raise();
  dialog_.activateWindow();
}

void ConsoleKey::exportPublicKey() {
  if (!key_) return;
  // An empty name ends the export without any message.
  const QString file = messages_.askSaveFileName(&dialog_, QStringLiteral("saalwacht-lehrer.pub"), texts_.exportFilter);
  if (file.isEmpty()) return;
  // A returned value from savePublicKey means failure, shown as an error; otherwise success is
  // reported as a plain message.
  if (crypto::savePublicKey(file.toStdString(), key_->publicKey())) {
    messages_.show(&dialog_, dialog_.windowTitle(), QString(texts_.exportFailed).arg(file),
                   MessageDisplay::Kind::Error);
    return;
  }
  messages_.show(&dialog_, dialog_.windowTitle(), QString(texts_.exported).arg(file), MessageDisplay::Kind::Plain);
}

}  // namespace saalwacht::console
