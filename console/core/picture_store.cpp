/*
 * Keeps three text fields, reserved1, reserved2 and the remote password, in the lowest bit of the
 * red channel of a true-colour BMP. StoreBitmap::fromBytes checks the header and records where the
 * pixels lie, and redOffset maps a row and column to that pixel's red byte. PixelWalk gives the
 * pixel order, and each byte takes eight pixels, least significant bit first. readPictureStore
 * loads the file, closes its permissions, decodes the fields and turns Latin-1 into UTF-8.
 * writePictureStore converts back, checks the length, encodes into the file's own pixels and
 * replaces the file privately; the password helpers read, change one field and write it back.
 */
#include "console/core/picture_store.h"

#include "platform/system.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace saalwacht::console {

namespace fs = std::filesystem;

namespace {

// BMP file header length; the info header starts right after it, at offset 14.
constexpr std::size_t kFileHeaderSize = 14;
// BITMAPINFOHEADER compression values: uncompressed rows, or rows with explicit channel masks.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
// Far beyond any real picture store; keeps the size arithmetic small.
constexpr std::int64_t kMaxDimension = 1 << 15;

// Little-endian read with no bounds check, so the caller must have checked that at + 3 lies inside
// b.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The bytes are promoted to int before shifting; for example 0x18 0x00 gives 24.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Least significant byte first, so 2835 (0x0B13) is written as 0x13 0x0B 0x00 0x00.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Which byte of a 32-bit pixel a channel mask selects; only whole,
// byte-aligned channels are accepted so a carrier bit is one bit of one byte.
std::optional<std::size_t> byteOfMask(std::uint32_t mask) {
  // Only 0xFF, 0xFF00, 0xFF0000 and 0xFF000000 match; 0x00FF0000 gives byte 2, and a partial mask
  // such as 0x0000FFF0 gives nothing.
  for (std::size_t i = 0; i < 4; ++i) {
    if (mask == (0xFFu << (8 * i))) return i;
  }
  return std::nullopt;
}

// The pixel walk: advance first, then use; wraps at 128 columns.
class PixelWalk {
 public:
  // Whether 8 more pixels lie before the end row; a byte is used whole or
  // not at all, so no pixel outside the 128 x 128 area is ever touched.
  bool hasByte() const {
    // next() runs before each pixel is used, so the next byte reads positions used+1 to used+8;
    // the strict < keeps the last of them before the end row.
    const long used = (static_cast<long>(row_) * kPictureStoreColumns + column_);
    const long end = static_cast<long>(kPictureStoreEndRow) * kPictureStoreColumns;
    return used + 8 < end;
  }
  void next() {
    // The column wraps to 0 on the following row.
    if (++column_ == kPictureStoreColumns) {
      column_ = 0;
      ++row_;
    }
  }
  int row() const { return row_; }
  int column() const { return column_; }

 private:
  // The walk starts at column 0 of the start row, but that pixel itself is never read, because the
  // first next() moves past it.
  int row_ = kPictureStoreStartRow;
  int column_ = 0;
};

std::optional<std::vector<std::uint8_t>> readFile(const fs::path& path, TextMessage& error) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A failed status call is reported the same way as a missing file.
  if (ec || !fs::exists(status)) {
    error = TextMessage::of("PictureStore_NotFound", {path.string()});
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) {
    error = TextMessage::of("PictureStore_NotAFile", {path.string()});
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = TextMessage::of("PictureStore_CannotOpen", {path.string()});
    return std::nullopt;
  }
  // Reads the whole file; reaching the end sets only eof and fail, so only bad() means a read
  // error.
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad()) {
    error = TextMessage::of("PictureStore_Unreadable", {path.string()});
    return std::nullopt;
  }
  return bytes;
}

std::optional<StoreBitmap> loadStore(const fs::path& path, TextMessage& error) {
  auto bytes = readFile(path, error);
  if (!bytes) return std::nullopt;
  TextMessage why;
  auto bitmap = StoreBitmap::fromBytes(std::move(*bytes), why);
  if (!bitmap) {
    // Nests the parse reason inside a message that names the path, so say() renders both together.
    error = TextMessage::of("PictureStore_Unusable", {path.string(), std::move(why)});
    return std::nullopt;
  }
  return bitmap;
}

// Each byte is taken as its own code point; 0xFC (ü) becomes 0xC3 0xBC.
std::string latin1ToUtf8(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 to one byte per character; nothing when a character has no byte
// that would read back as itself.
std::optional<std::string> utf8ToStoreBytes(std::string_view text, TextMessage& why) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    // Only ASCII and two-byte sequences, that is U+0000 to U+07FF, can decode to a single store
    // byte.
    if (c < 0x80) {
      code = c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      // Overlong forms such as C0 80 decode below 0x80 and are refused as not UTF-8.
      if (code < 0x80) {
        why = TextMessage::of("PictureStore_NotUtf8");
        return std::nullopt;
      }
      i += 2;
    } else if ((c & 0xC0) == 0x80 || c >= 0xF8) {
      why = TextMessage::of("PictureStore_NotUtf8");
      return std::nullopt;
    } else {
      why = TextMessage::of("PictureStore_BeyondLatin1");
      return std::nullopt;
    }
    // Stored, this byte would end the field early when decodeFields reads it back.
    if (code == static_cast<unsigned char>(kPictureStoreTerminator)) {
      why = TextMessage::of("PictureStore_HashSign");
      return std::nullopt;
    }
    // Stored, this byte would make decodeFields drop everything collected so far in the field.
    if (code == kPictureStoreFieldReset) {
      why = TextMessage::of("PictureStore_U0080");
      return std::nullopt;
    }
    out += static_cast<char>(code);
  }
  return out;
}

bool replaceFile(const fs::path& path, const std::vector<std::uint8_t>& bytes,
                 TextMessage& error) {
  // The store carries the remote password: the teacher's alone, like the key.
  const auto failure = platform::replacePrivateFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The system's reason is not in the teacher's language; the file is.
  if (failure) error = TextMessage::of("PictureStore_WriteFailed", {path.string()});
  return !failure;
}

}  // namespace

std::optional<StoreBitmap> StoreBitmap::fromBytes(std::vector<std::uint8_t> bytes,
                                                  TextMessage& error) {
  // The checks run from the cheapest up, and error is set only when nullopt is returned.
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') {
    error = TextMessage::of("PictureStore_NotBmp");
    return std::nullopt;
  }
  if (bytes.size() < kFileHeaderSize + 40) {
    error = TextMessage::of("PictureStore_HeaderIncomplete");
    return std::nullopt;
  }
  // Headers shorter than 40 bytes, such as the 12-byte core header, lay out their fields
  // differently and are refused.
  const std::uint32_t headerSize = le32(bytes, 14);
  if (headerSize < 40) {
    error = TextMessage::of("PictureStore_Os2Bmp");
    return std::nullopt;
  }
  if (bytes.size() < kFileHeaderSize + std::size_t{headerSize}) {
    error = TextMessage::of("PictureStore_HeaderIncomplete");
    return std::nullopt;
  }
  // Standard BITMAPINFOHEADER offsets: width at 18, height at 22, planes at 26, bit count at 28,
  // compression at 30.
  const auto width = static_cast<std::int32_t>(le32(bytes, 18));
  const auto rawHeight = static_cast<std::int32_t>(le32(bytes, 22));
  const std::uint16_t planes = le16(bytes, 26);
  const std::uint16_t bits = le16(bytes, 28);
  const std::uint32_t compression = le32(bytes, 30);
  if (planes != 1) {
    error = TextMessage::of("PictureStore_BadPlanes");
    return std::nullopt;
  }
  if (bits != 24 && bits != 32) {
    error = TextMessage::of("PictureStore_NotTrueColour", {std::to_string(bits)});
    return std::nullopt;
  }

  StoreBitmap bitmap;
  bitmap.bytesPerPixel_ = bits / 8;
  if (compression == kBiBitfields && bits == 32) {
    // The masks follow a plain info header, or sit inside a V4/V5 header.
    const std::size_t masksAt = kFileHeaderSize + 40;
    if (bytes.size() < masksAt + 12) {
      error = TextMessage::of("PictureStore_HeaderIncomplete");
      return std::nullopt;
    }
    const auto red = byteOfMask(le32(bytes, masksAt));
    const auto green = byteOfMask(le32(bytes, masksAt + 4));
    const auto blue = byteOfMask(le32(bytes, masksAt + 8));
    if (!red || !green || !blue) {
      error = TextMessage::of("PictureStore_MasksNotBytes");
      return std::nullopt;
    }
    bitmap.redByte_ = *red;
    bitmap.greenByte_ = *green;
    bitmap.blueByte_ = *blue;
  } else if (compression != kBiRgb) {
    error = TextMessage::of("PictureStore_Compressed");
    return std::nullopt;
  }

  // The value is widened before negating, so a height of INT32_MIN cannot overflow; a negative
  // height means rows are stored top-down.
  const std::int64_t height = rawHeight < 0 ? -static_cast<std::int64_t>(rawHeight) : rawHeight;
  // Capping both sides at 32768 keeps width * bits and the row arithmetic far from overflow.
  if (width <= 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    error = TextMessage::of("PictureStore_BadSize");
    return std::nullopt;
  }
  // The picture must cover every column of the walk and every row up to the end row.
  if (width < kPictureStoreColumns || height < kPictureStoreEndRow) {
    error = TextMessage::of("PictureStore_TooSmall");
    return std::nullopt;
  }
  const std::uint32_t pixelOffset = le32(bytes, 10);
  // Rows are padded to whole 4-byte words; 320 pixels at 24 bits give (7680 + 31) / 32 * 4 = 960
  // bytes.
  const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
  // The division avoids multiplying height by stride, and pixelOffset is compared first so that
  // the subtraction cannot wrap.
  if (pixelOffset < kFileHeaderSize + headerSize ||
      pixelOffset > bytes.size() ||
      (bytes.size() - pixelOffset) / stride < static_cast<std::size_t>(height)) {
    error = TextMessage::of("PictureStore_DataIncomplete");
    return std::nullopt;
  }
  bitmap.width_ = width;
  bitmap.height_ = static_cast<int>(height);
  bitmap.topDown_ = rawHeight < 0;
  bitmap.pixelOffset_ = pixelOffset;
  bitmap.stride_ = stride;
  bitmap.bytes_ = std::move(bytes);
  return bitmap;
}

std::size_t StoreBitmap::redOffset(int row, int column) const {
  // A bottom-up file stores the last row first, so with height 200 row 0 is stored row 199.
  const std::size_t storedRow =
      topDown_ ? static_cast<std::size_t>(row) : static_cast<std::size_t>(height_ - 1 - row);
  return pixelOffset_ + storedRow * stride_ + static_cast<std::size_t>(column) * bytesPerPixel_ +
         redByte_;
}

std::uint32_t StoreBitmap::rgb(int row, int column) const {
  const std::size_t pixel = redOffset(row, column) - redByte_;
  // Packs the pixel as 0xRRGGBB, whatever the byte order in the file.
  return (std::uint32_t{bytes_[pixel + redByte_]} << 16) |
         (std::uint32_t{bytes_[pixel + greenByte_]} << 8) | bytes_[pixel + blueByte_];
}

bool StoreBitmap::carrierBit(int row, int column) const {
  return (bytes_[redOffset(row, column)] & 1u) != 0;
}

void StoreBitmap::setCarrierBit(int row, int column, bool bit) {
  auto& red = bytes_[redOffset(row, column)];
  // Only bit 0 changes, so the red value moves by at most one.
  red = static_cast<std::uint8_t>((red & 0xFEu) | (bit ? 1u : 0u));
}

std::vector<std::uint8_t> makeTrueColourBmp(
    int width, int height, int bitsPerPixel, bool topDown,
    const std::function<std::uint32_t(int row, int column)>& colour) {
  // Any bit count other than 32 is written as 24 bits; in 32-bit output the fourth byte stays
  // zero.
  const std::size_t bytesPerPixel = bitsPerPixel == 32 ? 4 : 3;
  const std::size_t stride = (static_cast<std::size_t>(width) * bytesPerPixel + 3) / 4 * 4;
  const std::size_t pixelOffset = kFileHeaderSize + 40;
  std::vector<std::uint8_t> b(pixelOffset + stride * static_cast<std::size_t>(height), 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<std::uint32_t>(b.size()));
  put32(b, 10, static_cast<std::uint32_t>(pixelOffset));
  put32(b, 14, 40);
  put32(b, 18, static_cast<std::uint32_t>(width));
  // A negative height marks the rows as top-down, matching how fromBytes reads them.
  put32(b, 22, static_cast<std::uint32_t>(topDown ? -height : height));
  put16(b, 26, 1);
  put16(b, 28, static_cast<std::uint16_t>(bytesPerPixel * 8));
  put32(b, 30, kBiRgb);
  put32(b, 34, static_cast<std::uint32_t>(stride * static_cast<std::size_t>(height)));
  put32(b, 38, 2835);  // 72 dpi
  put32(b, 42, 2835);
  for (int row = 0; row < height; ++row) {
    const std::size_t stored = topDown ? row : height - 1 - row;
    for (int column = 0; column < width; ++column) {
      const std::uint32_t c = colour(row, column);
      const std::size_t at = pixelOffset + stored * stride + column * bytesPerPixel;
      // BMP stores blue, green, red in that order, so the low byte of 0xRRGGBB comes first.
      b[at] = static_cast<std::uint8_t>(c);
      b[at + 1] = static_cast<std::uint8_t>(c >> 8);
      b[at + 2] = static_cast<std::uint8_t>(c >> 16);
    }
  }
  return b;
}

// The three fields, and whether each ended with its '#' before the walk did.
static std::pair<PictureStoreFields, std::array<bool, kPictureStoreFieldCount>> decodeFields(
    const StoreBitmap& bitmap) {
  // A single walk runs through all fields, so each field starts where the previous one stopped.
  PictureStoreFields fields;
  std::array<bool, kPictureStoreFieldCount> ended{};
  PixelWalk walk;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string text;
    while (walk.hasByte()) {
      unsigned byte = 0;
      for (int bit = 0; bit < 8; ++bit) {
        walk.next();
        if (bitmap.carrierBit(walk.row(), walk.column())) byte |= 1u << bit;
      }
      if (byte == kPictureStoreFieldReset) {
        text.clear();
      } else if (byte == static_cast<unsigned char>(kPictureStoreTerminator)) {
        ended[i] = true;
        break;
      } else {
        text += static_cast<char>(byte);
      }
    }
    // An empty field reads as "0", so an empty stored value cannot be told apart from "0".
    fields[i] = text.empty() ? "0" : text;
  }
  return {fields, ended};
}

PictureStoreFields decodePictureStore(const StoreBitmap& bitmap) { return decodeFields(bitmap).first; }

// The return value counts bytes written; pixels after the last written byte keep their old bits.
std::size_t encodePictureStore(StoreBitmap& bitmap, std::string_view text) {
  PixelWalk walk;
  std::size_t written = 0;
  int terminators = 0;
  for (const char c : text) {
    if (!walk.hasByte()) break;
    const auto byte = static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) {
      walk.next();
      bitmap.setCarrierBit(walk.row(), walk.column(), ((byte >> bit) & 1u) != 0);
    }
    ++written;
    // Once the last field's terminator is written, anything left in text is not stored.
    if (c == kPictureStoreTerminator && ++terminators == kPictureStoreFieldCount) break;
  }
  return written;
}

std::optional<PictureStoreContent> readPictureStore(const fs::path& path, TextMessage& error) {
  const auto bitmap = loadStore(path, error);
  if (!bitmap) return std::nullopt;
  // A store written by an older console or copied by hand is open to others:
  // still read, and closed from now on. Failing that (not our file) changes
  // nothing of what was read.
  if (platform::readableByOthers(path)) {
    std::error_code ignored;
    fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ignored);
  }
  auto [fields, ended] = decodeFields(*bitmap);
  // A field that runs to the end of the walk is the picture's own pixels,
  // not data: kept, it would fill the store so that no password ever fits.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!ended[i]) fields[i] = "0";
  }
  return PictureStoreContent{latin1ToUtf8(fields[0]), latin1ToUtf8(fields[1]),
                             latin1ToUtf8(fields[2])};
}

bool writePictureStore(const fs::path& path, const PictureStoreContent& content,
                       TextMessage& error) {
  std::string text;
  // Builds the fields joined by terminators, in the form of the default "saalwacht#1#0#".
  for (const std::string* field :
       {&content.reserved1, &content.reserved2, &content.remotePassword}) {
    TextMessage why;
    const auto raw = utf8ToStoreBytes(*field, why);
    if (!raw) {
      error = why;
      return false;
    }
    text += *raw;
    text += kPictureStoreTerminator;
  }
  // The length is checked before the file is touched, so a text that is too long leaves the file
  // as it was.
  if (text.size() > kPictureStoreCapacity) {
    error = TextMessage::of("PictureStore_TooLong");
    return false;
  }
  // The current file is loaded again so the new bits go into its own picture, and only the carrier
  // bits change.
  auto bitmap = loadStore(path, error);
  if (!bitmap) return false;
  encodePictureStore(*bitmap, text);
  return replaceFile(path, bitmap->bytes(), error);
}

std::optional<std::string> readRemotePassword(const fs::path& path, TextMessage& error) {
  auto content = readPictureStore(path, error);
  if (!content) return std::nullopt;
  return std::move(content->remotePassword);
}

bool writeRemotePassword(const fs::path& path, std::string_view password, TextMessage& error) {
  // The read-modify-write keeps both reserved fields; any field that was unterminated goes back as
  // "0".
  auto content = readPictureStore(path, error);
  if (!content) return false;
  content->remotePassword = std::string(password);
  return writePictureStore(path, *content, error);
}

std::vector<std::uint8_t> makeDefaultPictureStore() {
  constexpr int kWidth = 320;
  constexpr int kHeight = 200;
  // A bottom-up 320 x 200 24-bit gradient; red runs from 40 to 219, green from 90 to 209, and blue
  // falls from 200 to 121, so every value fits in a byte.
  auto bytes = makeTrueColourBmp(kWidth, kHeight, 24, false, [](int row, int column) {
    const auto r = static_cast<std::uint32_t>(40 + column * 180 / kWidth);
    const auto g = static_cast<std::uint32_t>(90 + row * 120 / kHeight);
    const auto b = static_cast<std::uint32_t>(200 - (row + column) * 80 / (kWidth + kHeight));
    return (r << 16) | (g << 8) | b;
  });
  TextMessage ignored;
  auto bitmap = StoreBitmap::fromBytes(std::move(bytes), ignored);
  encodePictureStore(*bitmap, "saalwacht#1#0#");
  return bitmap->bytes();
}

}  // namespace saalwacht::console
