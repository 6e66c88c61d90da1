#pragma once
// JPEG pictures for the room plan background and received screenshots.

#include <QImage>
#include <QString>
#include <string_view>

#include "console/core/text_message.h"

namespace saalwacht::console {

// Decodes JPEG bytes into an RGB image. A null image and `error` set (in
// words of the text table) when the bytes are not a JPEG picture that can be
// decoded.
QImage decodeJpeg(std::string_view bytes, TextMessage& error);

// Reads and decodes a JPEG file.
QImage loadJpegFile(const QString& path, TextMessage& error);

}  // namespace saalwacht::console
