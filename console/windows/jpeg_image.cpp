/*
 * Turns JPEG bytes, or a whole file read into memory, into an RGB888 QImage through the TurboJPEG
 * decompressor. Each failure returns a null image and sets `error` to a text-table key. decodeJpeg
 * reads the header first and rejects empty or oversized pictures before it allocates, then decodes
 * straight into the image's own pixel buffer.
 */
#include "console/windows/jpeg_image.h"

#include <QFile>
#include <turbojpeg.h>

#include <memory>
#include <string>

namespace saalwacht::console {

QImage decodeJpeg(std::string_view bytes, TextMessage& error) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) {
    error = TextMessage::of("Jpeg_DecoderFailed");
    return {};
  }
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colourspace) != 0 ||
      width <= 0 || height <= 0) {
    error = TextMessage::of("Jpeg_NotJpeg");
    return {};
  }
  // Limits what a damaged or hostile header can make us allocate.
  if (static_cast<long long>(width) * height > 100'000'000LL) {
    error = TextMessage::of("Jpeg_TooLarge", {std::to_string(width), std::to_string(height)});
    return {};
  }
  QImage image(width, height, QImage::Format_RGB888);
  if (image.isNull()) {
    error = TextMessage::of("Jpeg_NoMemory");
    return {};
  }
  // The row pitch is the image's bytesPerLine, because QImage pads each row to four bytes: width 5
  // needs 15 bytes but gets 16. Only a fatal error fails here; after a warning, such as a cut-off
  // stream, the partly decoded picture is still returned.
  if (tjDecompress2(handle.get(), data, static_cast<unsigned long>(bytes.size()), image.bits(), width,
                    static_cast<int>(image.bytesPerLine()), height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    error = TextMessage::of("Jpeg_Damaged");
    return {};
  }
  return image;
}

QImage loadJpegFile(const QString& path, TextMessage& error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = TextMessage::of("File_Unreadable", {path.toStdString()});
    return {};
  }
  const QByteArray bytes = file.readAll();
  return decodeJpeg(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), error);
}

}  // namespace saalwacht::console
