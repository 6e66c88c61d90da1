/*
 * Carries out the commands a student PC receives: handle dispatches each command code to blanking,
 * a delayed power action, a message window, or the screenshot exchange. Helper programs are
 * launched from the helper folder with the platform's executable suffix. A screenshot takes steps
 * on one connection: ScreenshotRequest captures and replies with the size while keeping the
 * picture in the ExchangeState, SendPicture hands that picture over once, and EndScreenshot drops
 * it.
 */
#include "service/student_service.h"

#include <algorithm>

#include "platform/system.h"
#include "protocol/cp1252.h"

namespace saalwacht::service {

namespace {
std::string executableName(std::string_view name) {
  return std::string(name) + std::string(platform::kExecutableSuffix);
}
}  // namespace

// The blanking callback captures this, so blanking_ must not call it after the service is
// destroyed.
StudentService::StudentService(ServiceDependencies dependencies)
    : deps_(std::move(dependencies)),
      blanking_({.io = deps_.io,
                 .processes = deps_.processes,
                 .launcher = deps_.launcher,
                 .switchLock = deps_.switchLock,
                 .helper = deps_.helperDir / executableName("swdkl"),
                 .flagFile = deps_.stateDir / "swdkl.bin",
                 .log = deps_.log,
                 .holdChanged = [this](std::optional<unsigned> beaten) { blankHoldChanged_(beaten); }}),
      capture_(deps_.io, deps_.launcher, deps_.spool, deps_.helperDir / executableName("swscr"),
               deps_.helperDir / "swscrerror.jpg", deps_.captureTimeout) {}

std::filesystem::path StudentService::helper(std::string_view name) const {
  return deps_.helperDir / executableName(name);
}

// Reply is moved only for ScreenshotRequest, whose answer comes later from the capture callback.
// SendPicture answers at once, and the other commands send no reply.
void StudentService::handle(const protocol::Command& command, const std::shared_ptr<ExchangeState>& exchange,
                            Reply reply) {
  using protocol::CommandCode;
  switch (command.code) {
    case CommandCode::Reset:
      blanking_.reset();
      return;
    case CommandCode::Blank:
      blanking_.blank();
      return;
    case CommandCode::Shutdown:
    case CommandCode::Restart:
    case CommandCode::LogOff:
      endAfterNotice(command.code);
      return;
    case CommandCode::Message:
      showMessage(command.payload);
      return;
    case CommandCode::ScreenshotRequest:
      prepareScreenshot(exchange, std::move(reply));
      return;
    case CommandCode::SendPicture:
      sendPicture(*exchange, reply);
      return;
    case CommandCode::EndScreenshot:
      exchange->picture.reset();
      return;
  }
}

void StudentService::endAfterNotice(protocol::CommandCode code) {
  using protocol::CommandCode;
  // The notice names what comes; the shut-down one is the helper's default.
  const std::vector<std::string> noticeArgs = code == CommandCode::Restart  ? std::vector<std::string>{"neustart"}
                                              : code == CommandCode::LogOff ? std::vector<std::string>{"abmelden"}
                                                                            : std::vector<std::string>{};
  // One notice is enough however often the command comes.
  if (!shutdownNotice_ || shutdownNotice_->hasExited()) {
    shutdownNotice_ = deps_.launcher.launch(helper("swsdmsg"), noticeArgs);
  } else {
    deps_.log("shut-down notice already shown; another one is not opened");
  }
  // The first request during the wait decides: the PC must not power off,
  // restart or log off twice, nor one after the other.
  if (shutdownPending_) return;
  shutdownPending_ = true;
  // The first command's code is captured, so a later Restart during the wait does not change a
  // pending power-off. The flag is cleared only after the action runs.
  deps_.schedule(kShutdownDelay, [this, code] {
    switch (code) {
      case CommandCode::Restart:
        deps_.power.restart();
        break;
      case CommandCode::LogOff:
        deps_.power.logOff();
        break;
      default:
        deps_.power.powerOff();
        break;
    }
    shutdownPending_ = false;
  });
}

void StudentService::showMessage(const std::string& wirePayload) {
  // Closed windows are pruned first, so only open ones count toward kMaxMessageWindows.
  std::erase_if(messageWindows_, [](const auto& window) { return window->hasExited(); });
  if (messageWindows_.size() >= kMaxMessageWindows) {
    deps_.log("message refused: " + std::to_string(kMaxMessageWindows) + " message windows are open already");
    return;
  }
  // The wire bytes are cut to the limit before conversion, and the converted text is cut to the
  // same byte limit again in case conversion lengthened it.
  std::string text = platform::fromWireText(
      std::string_view(wirePayload).substr(0, protocol::kMaxMessageTextBytes));
  // A program argument ends at the first NUL; drop them rather than lose the rest.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  text = std::string(protocol::truncateUtf8(text, protocol::kMaxMessageTextBytes));
  if (auto window = deps_.launcher.launch(helper("swmsg"), {text})) messageWindows_.push_back(std::move(window));
}

void StudentService::prepareScreenshot(const std::shared_ptr<ExchangeState>& exchange, Reply reply) {
  // While a capture runs on this connection, a repeated request is ignored and gets no reply of
  // its own.
  if (exchange->capturing) return;
  exchange->picture.reset();  // an earlier picture that was never fetched
  exchange->capturing = true;
  // The callback holds the shared exchange, so that state lives until the capture finishes even if
  // nothing else still holds it.
  capture_.capture([this, exchange, reply = std::move(reply)](std::string bytes) {
    exchange->capturing = false;
    deps_.status("Bild vor in Stream schreiben");
    exchange->picture = std::make_shared<const std::string>(std::move(bytes));
    deps_.status("Bild in Stream geschrieben");
    // The reply carries only the encoded size; the bytes stay in picture until SendPicture takes
    // them.
    const std::string size = protocol::encodeSizeText(exchange->picture->size());
    deps_.status("Streamgröße: " + size);
    reply(std::make_shared<const std::string>(platform::toWireText(size)));
  });
}

void StudentService::sendPicture(ExchangeState& exchange, const Reply& reply) {
  if (!exchange.picture) return;  // nothing announced on this connection, or sent already
  deps_.status("Stream direkt vorm senden");
  // Handed over: a second "41" sends nothing more.
  auto picture = std::move(exchange.picture);
  exchange.picture.reset();
  reply(std::move(picture));
  deps_.status("Stream senden");
}

}  // namespace saalwacht::service
