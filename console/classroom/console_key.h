#pragma once
// The console's own key pair, which proves its commands to the student PCs
// that trust it: made at the first start in the console's folder (the
// private key readable by the teacher's user only), shown with its
// fingerprint and exported from the key dialog (TForm14). The PCs that refuse
// this console are named in the outcome of the action (outcomes.h), with
// what to do. Window thread only.

#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>

#include "crypto/signing.h"
#include "platform/console_folder.h"
#include "protocol/signed_link.h"

namespace saalwacht::console {

class CommandClient;
class ConsoleKeyDialog;
class MessageDisplay;

inline constexpr const char* kConsoleKeyFileName = platform::kConsoleKeyFileName;

class ConsoleKey : public QObject {
  Q_OBJECT
 public:
  struct Texts {
    QString exported;  // %1: the file
    QString unusable = QStringLiteral(
        "Der Schlüssel dieser Lehrerkonsole in %1 ist nicht zu gebrauchen (%2). Beheben Sie das oder löschen Sie die "
        "Datei; dann wird ein neuer Schlüssel gemacht, dem die Schüler-PCs erst wieder vertrauen müssen.");
    QString cannotSave = QStringLiteral("Der Schlüssel dieser Lehrerkonsole kann nicht in %1 gespeichert werden.");
    QString exportFilter = QStringLiteral("Öffentlicher Schlüssel (*.pub)");
    QString exportFailed = QStringLiteral("%1 kann nicht gespeichert werden.");
    // Why the key cannot be used, the %2 of `unusable`.
    QString unreadable;
    QString openToOthers;  // %1: the file
    QString noKeyLine;     // %1: the tag the key's line starts with
    QString damaged;
    QString mismatched;
  };

  ConsoleKey(ConsoleKeyDialog& dialog, MessageDisplay& messages, QWidget* window, std::filesystem::path home,
             QObject* parent = nullptr);

  // Reads the key from the console's folder, or makes one where there is
  // none yet. An error text that ends the start when the file is
  // damaged or others may read it.
  std::optional<QString> loadOrMake();
  void setTexts(const Texts& texts) { texts_ = texts; }

  // Signs with this key; nothing before loadOrMake() succeeded.
  std::optional<protocol::ClientLink::Signer> signer() const;
  QString fingerprint() const;
  // The key itself, for the channels to the PCs; nothing before loadOrMake().
  const crypto::PrivateKey* privateKey() const { return key_ ? &*key_ : nullptr; }
  QString publicLine() const;

  // Menu "Konsolenschlüssel".
  void openDialog();
  // "Öffentlichen Schlüssel exportieren ...": asks where, then writes it.
  void exportPublicKey();


 private:
  ConsoleKeyDialog& dialog_;
  MessageDisplay& messages_;
  QWidget* window_;
  std::filesystem::path home_;
  std::optional<crypto::PrivateKey> key_;
  Texts texts_;
};

}  // namespace saalwacht::console
