#pragma once
// What the lower layers tell the teacher (a TextMessage), worded with the
// console's text table for a window or a message box.

#include <QString>

#include "console/core/interface_texts.h"

namespace saalwacht::console {

inline QString say(const InterfaceTexts& texts, const TextMessage& message) {
  return QString::fromStdString(texts.say(message));
}

}  // namespace saalwacht::console
