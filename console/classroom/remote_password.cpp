/*
 * Keeps the remote password in step between the security dialog and the picture store. read()
 * loads the store into content_ and gives its password to the dialog. The dialog's "OK" calls
 * store(), which writes a changed copy and only adopts it once the write succeeds. Failures come
 * back as worded text.
 */
#include "console/classroom/remote_password.h"

#include "console/windows/dialogs.h"
#include "console/wording.h"

namespace saalwacht::console {

RemotePassword::RemotePassword(SecurityDialog& dialog, std::filesystem::path store, const InterfaceTexts& wording,
                               QObject* parent)
    : QObject(parent), dialog_(dialog), path_(std::move(store)), wording_(wording) {
  // The callback captures this, so the dialog must not call it after this object has gone.
  dialog_.setStore([this](const QString& password) { return this->store(password); });
}

std::optional<QString> RemotePassword::read() {
  TextMessage error;
  const auto content = readPictureStore(path_, error);
  if (!content) return say(wording_, error);
  // Until a read succeeds, content_ stays default-built, and rewrite() or store() would write
  // that.
  content_ = *content;
  dialog_.setRemotePassword(QString::fromStdString(content_.remotePassword));
  return std::nullopt;
}

const QString& RemotePassword::password() const { return dialog_.remotePassword(); }

std::optional<QString> RemotePassword::rewrite() {
  TextMessage error;
  if (!writePictureStore(path_, content_, error)) return say(wording_, error);
  return std::nullopt;
}

QString RemotePassword::store(const QString& password) {
  // Working on a copy means a failed write leaves content_ untouched and emits no changed().
  PictureStoreContent content = content_;
  content.remotePassword = password.toStdString();
  TextMessage error;
  if (!writePictureStore(path_, content, error)) return say(wording_, error);
  content_ = content;
  emit changed(password);
  return {};
}

void RemotePassword::askAtStart() {
  // exec() blocks until the dialog closes, while askLater() uses open(), which returns at once.
  if (!set()) dialog_.exec();
}

void RemotePassword::askLater() {
  if (!set()) dialog_.open();
}

void RemotePassword::openDialog() {
  dialog_.show();
  dialog_.raise();
}

}  // namespace saalwacht::console
