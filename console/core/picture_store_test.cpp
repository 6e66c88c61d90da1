/*
 * Tests the picture store against its own model of the pixel walk: walkPixel and plant put bits in
 * place without the encoder, so bit order, decoding of planted bytes and where the encoder stops
 * are each checked on their own. File tests write bitmaps into a temporary folder, call the
 * file-level functions, then compare the bytes on disk with the originals, so any change outside
 * the red least significant bits of the used pixels is caught. Broken or refused input must fail
 * with a German message fragment and leave the file byte for byte as it was.
 */
#include "console/core/picture_store.h"

#include "console/core/interface_texts.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <fstream>
#include <iterator>
#include <random>
#include <set>

namespace saalwacht::console {
namespace {

namespace fs = std::filesystem;

// What the teacher reads with the German texts.
std::string german(const TextMessage& message) { return defaultInterfaceTexts().say(message); }

// Pixel k of the walk (0-based), worked out independently of the module.
std::pair<int, int> walkPixel(std::size_t k) {
  // The walk is a single linear count over 128-pixel rows, so k = 0 gives 6401 = row 50, column 1,
  // and k = 127 gives 6528 = row 51, column 0.
  const std::size_t linear = 50 * 128 + 1 + k;
  return {static_cast<int>(linear / 128), static_cast<int>(linear % 128)};
}

// Mixes row and column into a 24-bit colour that differs from pixel to pixel, so carrier bits
// start as a mix of ones and zeros and an untouched or wrongly touched bit shows up.
std::uint32_t noise(int row, int column) {
  std::uint32_t x = static_cast<std::uint32_t>(row) * 2654435761u ^
                    static_cast<std::uint32_t>(column) * 40503u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  return (x ^ (x >> 15)) & 0xFFFFFFu;
}

// Fails the current test with the decoder's reason when the bytes are rejected; the helpers below
// rely on it for bitmaps they build themselves.
StoreBitmap bitmapOf(std::vector<std::uint8_t> bytes) {
  TextMessage error;
  auto bitmap = StoreBitmap::fromBytes(std::move(bytes), error);
  EXPECT_TRUE(bitmap) << error;
  return *bitmap;
}

StoreBitmap noisyBitmap() { return bitmapOf(makeTrueColourBmp(128, 128, 24, false, noise)); }

// Puts raw bytes into the carrier bits without going through the encoder.
void plant(StoreBitmap& bitmap, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      const auto [row, column] = walkPixel(i * 8 + bit);
      bitmap.setCarrierBit(row, column,
                           ((static_cast<unsigned char>(bytes[i]) >> bit) & 1u) != 0);
    }
  }
}

class PictureStoreFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::vector<std::uint8_t>& bytes, const std::string& name = "saalwacht.bmp") {
    const fs::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Reads the whole file as raw bytes so tests can compare it with what was written.
  static std::vector<std::uint8_t> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  testing::TempDir temp_{"picture_store_test"};
  // A reference into temp_, so temp_ must stay declared before it: members are built in
  // declaration order.
  const fs::path& folder_ = temp_.path();
};

// --- bit order -------------------------------------------------------------

struct BitCase {
  std::string text;
  int row;
  int column;
  bool bit;
};

class BitOrderTest : public ::testing::TestWithParam<BitCase> {};

TEST_P(BitOrderTest, CarrierBitOfRedAtWalkPosition) {
  const BitCase& c = GetParam();
  // Both all-zero and all-one carriers, so a bit left alone cannot pass.
  for (const std::uint32_t fill : {0x000000u, 0xFFFFFFu}) {
    auto bitmap = bitmapOf(makeTrueColourBmp(128, 128, 24, false, [&](int, int) { return fill; }));
    encodePictureStore(bitmap, c.text);
    EXPECT_EQ(bitmap.carrierBit(c.row, c.column), c.bit)
        << "row " << c.row << " column " << c.column << " fill " << fill;
  }
}

// 'A' = 0x41, 'X' = 0x58 (16th character: wraps into row 51).
INSTANTIATE_TEST_SUITE_P(
    Table, BitOrderTest,
    ::testing::Values(BitCase{"A", 50, 1, true}, BitCase{"A", 50, 2, false},
                      BitCase{"A", 50, 7, true}, BitCase{"A", 50, 8, false},
                      BitCase{"AA", 50, 9, true}, BitCase{"AA", 50, 15, true},
                      BitCase{"0123456789abcdeX", 50, 121, false},
                      BitCase{"0123456789abcdeX", 50, 124, true},
                      BitCase{"0123456789abcdeX", 50, 125, true},
                      BitCase{"0123456789abcdeX", 50, 126, false},
                      BitCase{"0123456789abcdeX", 50, 127, true},
                      BitCase{"0123456789abcdeX", 51, 0, false},
                      BitCase{"0123456789abcdeXA", 51, 1, true}));

TEST(PictureStoreBitmap, RedOffsetMatchesFileLayout) {
  struct Case {
    int width, bits;
    bool topDown;
  };
  // Each case has a different stride: width 130 at 24 bits gives 390 bytes, padded to 392; widths
  // 129 and 133 at 32 bits give 516 and 532, which need no padding.
  for (const Case c : {Case{130, 24, false}, Case{130, 24, true}, Case{129, 32, false},
                       Case{133, 32, true}}) {
    const auto bytes = makeTrueColourBmp(c.width, 130, c.bits, c.topDown, noise);
    const auto bitmap = bitmapOf(bytes);
    const std::size_t bpp = c.bits / 8;
    const std::size_t stride = (c.width * bpp + 3) / 4 * 4;
    // The point (129, 128) lies outside the 128 x 128 walk area, so offsets are checked over the
    // whole picture and not just the store area.
    for (const auto& [row, column] : {std::pair{0, 0}, {50, 1}, {127, 127}, {129, 128}}) {
      const std::size_t stored = c.topDown ? row : 130 - 1 - row;
      // The test expects pixel data at byte 54 and red at byte 2 of each pixel. Bottom-up files
      // store the top row last, so row 0 of a 130-row picture is stored row 129.
      const std::size_t expected = 54 + stored * stride + column * bpp + 2;
      EXPECT_EQ(bitmap.redOffset(row, column), expected) << c.width << "/" << c.bits;
      EXPECT_EQ(bitmap.rgb(row, column), noise(row, column)) << row << "," << column << " " << c.width << "/" << c.bits;
    }
  }
}

// --- decoding --------------------------------------------------------------

struct DecodeCase {
  std::string name;
  std::string planted;
  PictureStoreFields expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Fields) {
  auto bitmap = noisyBitmap();
  plant(bitmap, GetParam().planted);
  EXPECT_EQ(decodePictureStore(bitmap), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(
        DecodeCase{"Plain", "a#b#secret#", {"a", "b", "secret"}},
        DecodeCase{"EmptyFieldsReadAsZero", "##pw#", {"0", "0", "pw"}},
        DecodeCase{"EmptyPasswordReadsAsZero", "a#b##", {"a", "b", "0"}},
        DecodeCase{"ResetEmptiesField", "a#b#old\x80new#", {"a", "b", "new"}},
        DecodeCase{"ResetInEveryField", "x\x80y#\x80#pw\x80#", {"y", "0", "0"}},
        DecodeCase{"TrailingDataIgnored", "a#b#c#zz#", {"a", "b", "c"}},
        DecodeCase{"HighBytesComeBack", "\xe4#\xff#p\xfc#", {"\xe4", "\xff", "p\xfc"}}),
    [](const auto& info) { return info.param.name; });

TEST(PictureStoreDecode, StoreWithoutTerminatorsIsOneLongFirstField) {
  auto bitmap = noisyBitmap();
  // 1247 bytes is the whole capacity: (78 * 128 - 1) / 8, rounded down, so no '#' is ever met.
  plant(bitmap, std::string(kPictureStoreCapacity, 'x'));
  const auto fields = decodePictureStore(bitmap);
  // At the decode level the unterminated field is kept as raw bytes; only readPictureStore turns
  // it into "0", as the file test further down shows.
  EXPECT_EQ(fields[0], std::string(1247, 'x'));
  EXPECT_EQ(fields[1], "0");
  EXPECT_EQ(fields[2], "0");
}

TEST(PictureStoreDecode, UnterminatedPasswordRunsToTheEndOfTheWalk) {
  auto bitmap = noisyBitmap();
  std::string planted = "a#b#";
  // 4 bytes of "a#b#" leave 1243 'p' bytes, all of them read into the password field.
  planted += std::string(kPictureStoreCapacity - planted.size(), 'p');
  plant(bitmap, planted);
  EXPECT_EQ(decodePictureStore(bitmap)[2], std::string(1243, 'p'));
}

// --- encoding --------------------------------------------------------------

TEST(PictureStoreEncode, HashInsidePasswordEndsTheText) {
  auto bitmap = noisyBitmap();
  const auto before = bitmap;
  // The encoder stops after the third '#', so only "r1#r2#ab#", 9 bytes, is written.
  EXPECT_EQ(encodePictureStore(bitmap, "r1#r2#ab#cd#"), 9u);
  EXPECT_EQ(decodePictureStore(bitmap), (PictureStoreFields{"r1", "r2", "ab"}));
  // "cd#" was not written: the pixels after the ninth byte keep their bits.
  for (std::size_t k = 9 * 8; k < 12 * 8; ++k) {
    const auto [row, column] = walkPixel(k);
    EXPECT_EQ(bitmap.carrierBit(row, column), before.carrierBit(row, column)) << k;
  }
}

TEST(PictureStoreEncode, StopsBeforeRow128) {
  auto bitmap = noisyBitmap();
  const auto before = bitmap;
  // Only 1247 of the 2000 bytes fit. The last byte covers walk pixels 9968 to 9975; pixel 9975 is
  // linear 16376, that is row 127, column 120.
  EXPECT_EQ(encodePictureStore(bitmap, std::string(2000, '\xff')), 1247u);
  // The last whole byte ends at row 127, column 120.
  EXPECT_TRUE(bitmap.carrierBit(127, 120));
  // The 7 pixels left in row 127 are too few for a whole byte, so they keep their original bits.
  for (int column = 121; column < 128; ++column) {
    EXPECT_EQ(bitmap.carrierBit(127, column), before.carrierBit(127, column)) << column;
  }
}

// --- files -----------------------------------------------------------------

struct FormatCase {
  std::string name;
  int width, height, bits;
  bool topDown;
};

class OnlyCarrierBitsTest : public PictureStoreFileTest,
                            public ::testing::WithParamInterface<FormatCase> {};

TEST_P(OnlyCarrierBitsTest, WriteChangesOnlyCarrierBitsOfUsedPixels) {
  const FormatCase& f = GetParam();
  const auto original = makeTrueColourBmp(f.width, f.height, f.bits, f.topDown, noise);
  const auto path = write(original);
  TextMessage error;
  ASSERT_TRUE(writePictureStore(path, {"r1", "r2", "Geheim12"}, error)) << error;
  const auto written = read(path);
  ASSERT_EQ(written.size(), original.size());

  const auto bitmap = bitmapOf(original);
  // 15 bytes of text use walk pixels 0 to 119; only their red bytes may change.
  const std::size_t textLength = std::string("r1#r2#Geheim12#").size();
  std::set<std::size_t> allowed;
  for (std::size_t k = 0; k < textLength * 8; ++k) {
    const auto [row, column] = walkPixel(k);
    allowed.insert(bitmap.redOffset(row, column));
  }
  std::size_t changed = 0;
  // Every differing byte must be one of those red bytes and differ only in bit 0. The file length
  // must also stay the same, so headers and row padding (3 bytes per row at width 131) are
  // covered.
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (written[i] == original[i]) continue;
    ++changed;
    EXPECT_TRUE(allowed.count(i)) << "byte " << i << " is not a carrier";
    EXPECT_EQ(written[i] ^ original[i], 1) << "byte " << i;
  }
  // With noise carriers some bits must flip, so a write that changed nothing cannot pass.
  EXPECT_GT(changed, 0u);

  auto content = readPictureStore(path, error);
  ASSERT_TRUE(content) << error;
  EXPECT_EQ(content->remotePassword, "Geheim12");
}

INSTANTIATE_TEST_SUITE_P(Table, OnlyCarrierBitsTest,
                         ::testing::Values(FormatCase{"BottomUp24", 128, 128, 24, false},
                                           FormatCase{"TopDown24", 128, 128, 24, true},
                                           FormatCase{"Padded24", 131, 140, 24, false},
                                           FormatCase{"BottomUp32", 200, 150, 32, false},
                                           FormatCase{"TopDown32", 129, 128, 32, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PictureStoreFileTest, RoundTripKeepsReservedFields) {
  const auto path = write(makeTrueColourBmp(128, 128, 24, false, noise));
  TextMessage error;
  ASSERT_TRUE(writePictureStore(path, {"keep1", "keep2", "0"}, error)) << error;
  // The UTF-8 entries stay within Latin-1, so they are stored one byte per character and converted
  // back on reading; "0" at the end leaves no password set.
  for (const std::string password : {"abcd", "12345678", "P\xc3\xa4ss\xc3\xb6rt", "a b", "0"}) {
    ASSERT_TRUE(writeRemotePassword(path, password, error)) << error;
    EXPECT_EQ(readRemotePassword(path, error), password);
    const auto content = readPictureStore(path, error);
    ASSERT_TRUE(content) << error;
    EXPECT_EQ(content->reserved1, "keep1");
    EXPECT_EQ(content->reserved2, "keep2");
  }
  // The temporary file is expected to be named after the store plus ".tmp" and to be gone after
  // each replacement.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(PictureStoreFileTest, TheStoreIsTheTeachersAlone) {
  constexpr auto kOwner = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    const char* name;
    fs::perms before;
    bool write;  // a password is stored after reading
  };
  // Even the read-only cases expect the file narrowed to owner read and write, so reading alone
  // must also change the permissions of a wider store.
  for (const Case& c : {Case{"world-readable, read", fs::perms(0644), false},
                        Case{"group-writable, read", fs::perms(0664), false},
                        Case{"world-readable, written", fs::perms(0644), true},
                        Case{"already private, written", fs::perms(0600), true}}) {
    SCOPED_TRACE(c.name);
    const auto path = write(makeDefaultPictureStore());
    fs::permissions(path, c.before);
    TextMessage error;
    // A wider store is still read: the password it holds is not lost.
    ASSERT_TRUE(readPictureStore(path, error)) << error;
    if (c.write) {
      ASSERT_TRUE(writeRemotePassword(path, "geheim", error)) << error;
    }
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, kOwner);
    // Reading must not have changed the fields: the default store still holds "0" unless a
    // password was written.
    EXPECT_EQ(readRemotePassword(path, error), c.write ? "geheim" : "0") << error;
  }
}

TEST_F(PictureStoreFileTest, RefusesTextThatWouldNotReadBack) {
  const auto original = makeDefaultPictureStore();
  const auto path = write(original);
  struct Case {
    std::string password;
    std::string why;
  };
  // Each password breaks one rule: a '#' would end the field early, a character beyond U+00FF has
  // no single byte, U+0080 would read as a field reset, 0xff on its own is not UTF-8, and 1300
  // bytes cannot fit, since the default store's reserved fields and three '#' already use 13 of
  // the 1247 bytes.
  for (const Case& c : {Case{"ab#cd", "Zeichen #"}, Case{"\xe2\x82\xacuro", "außerhalb von Latin-1"},
                        Case{"x\xc2\x80y", "U+0080"}, Case{"bad\xff", "kein UTF-8"},
                        Case{std::string(1300, 'z'), "passt nicht"}}) {
    TextMessage error;
    EXPECT_FALSE(writeRemotePassword(path, c.password, error));
    EXPECT_NE(german(error).find(c.why), std::string::npos) << error;
    // A refused write must not touch the file at all, not even its temporary copy.
    EXPECT_EQ(read(path), original);
  }
}

TEST_F(PictureStoreFileTest, FieldsWithoutTheirEndAreNoDataAndTheStoreStaysWritable) {
  // An admin's own bitmap carries no field ends, or the password's is missing.
  struct Case {
    std::string planted;
    PictureStoreContent read;
  };
  for (const Case& c : {Case{std::string(kPictureStoreCapacity, 'x'), {"0", "0", "0"}},
                        Case{"a#b#" + std::string(kPictureStoreCapacity - 4, 'p'), {"a", "b", "0"}}}) {
    // Only the first 8 bytes name the case, so trace output stays short.
    SCOPED_TRACE(c.planted.substr(0, 8));
    auto bitmap = noisyBitmap();
    plant(bitmap, c.planted);
    const auto path = write(bitmap.bytes());
    TextMessage error;
    const auto content = readPictureStore(path, error);
    ASSERT_TRUE(content) << error;
    EXPECT_EQ(content->reserved1, c.read.reserved1);
    EXPECT_EQ(content->reserved2, c.read.reserved2);
    EXPECT_EQ(content->remotePassword, "0");
    // After reading "0", writing a short password must succeed and read back, so a store without
    // field ends does not block setting a password.
    ASSERT_TRUE(writeRemotePassword(path, "geheim", error)) << error;
    EXPECT_EQ(readRemotePassword(path, error), "geheim");
  }
}

TEST_F(PictureStoreFileTest, DefaultStoreAsksForAPassword) {
  const auto bytes = makeDefaultPictureStore();
  const auto bitmap = bitmapOf(bytes);
  EXPECT_EQ(bitmap.width(), 320);
  EXPECT_EQ(bitmap.height(), 200);
  // The default bitmap is larger than 128 x 128; only its top-left area carries the store.
  EXPECT_EQ(decodePictureStore(bitmap), (PictureStoreFields{"saalwacht", "1", "0"}));
  TextMessage error;
  EXPECT_EQ(readRemotePassword(write(bytes), error), "0") << error;
}

TEST(PictureStoreBuild, ShippedStoreAsksForAPassword) {
  TextMessage error;
  // Checks the bitmap file the build ships, at the path given by SAALWACHT_DEFAULT_PICTURE_STORE,
  // rather than one built here.
  EXPECT_EQ(readRemotePassword(SAALWACHT_DEFAULT_PICTURE_STORE, error), "0") << error;
}

struct BrokenCase {
  std::string name;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  std::string why;
};

class BrokenFileTest : public PictureStoreFileTest,
                       public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFileTest, GivesAnErrorAndLeavesTheFileAlone) {
  auto bytes = makeTrueColourBmp(128, 128, 24, false, noise);
  // Each damage is applied to an otherwise valid 128 x 128 bitmap, so the reason checked is the
  // only fault.
  GetParam().damage(bytes);
  const auto path = write(bytes);
  TextMessage error;
  EXPECT_FALSE(readRemotePassword(path, error));
  EXPECT_NE(german(error).find(GetParam().why), std::string::npos) << error;
  // Cleared so the write's message is checked on its own and not left over from the read.
  error = {};
  EXPECT_FALSE(writeRemotePassword(path, "abcd", error));
  EXPECT_NE(german(error).find(GetParam().why), std::string::npos) << error;
  EXPECT_EQ(read(path), bytes);
}

void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  // Stores v little-endian, matching the BMP header's byte order.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFileTest,
    ::testing::Values(
        BrokenCase{"Empty", [](auto& b) { b.clear(); }, "keine BMP-Datei"},
        BrokenCase{"NotBmp", [](auto& b) { b[0] = 'P'; }, "keine BMP-Datei"},
        BrokenCase{"TruncatedHeader", [](auto& b) { b.resize(30); }, "unvollständig"},
        BrokenCase{"TruncatedPixels", [](auto& b) { b.resize(b.size() - 1); }, "unvollständig"},
        BrokenCase{"Paletted", [](auto& b) { b[28] = 8; }, "kein Echtfarbenbild"},
        BrokenCase{"Compressed", [](auto& b) { b[30] = 4; }, "komprimiert"},
        BrokenCase{"TooNarrow", [](auto& b) { set32(b, 18, 127); }, "kleiner als 128"},
        BrokenCase{"TooLow", [](auto& b) { set32(b, 22, 127); }, "kleiner als 128"},
        BrokenCase{"HugeWidth", [](auto& b) { set32(b, 18, 0x7FFFFFFF); }, "Bildgröße"},
        BrokenCase{"MinimumHeight", [](auto& b) { set32(b, 22, 0x80000000u); }, "Bildgröße"},
        BrokenCase{"PixelOffsetBeyondEnd", [](auto& b) { set32(b, 10, 0xFFFFFFF0u); },
                   "unvollständig"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PictureStoreFileTest, MissingFileOrFolder) {
  TextMessage error;
  EXPECT_FALSE(readRemotePassword(folder_ / "saalwacht.bmp", error));
  EXPECT_NE(german(error).find("nicht gefunden"), std::string::npos) << error;
  // The error from the read is not cleared here; the check is only that a write to a missing store
  // fails and does not create the file.
  EXPECT_FALSE(writeRemotePassword(folder_ / "saalwacht.bmp", "abcd", error));
  EXPECT_FALSE(fs::exists(folder_ / "saalwacht.bmp"));
  error = {};
  // The folder exists but is not a regular file, which gives its own message.
  EXPECT_FALSE(readRemotePassword(folder_, error));
  EXPECT_NE(german(error).find("keine Datei"), std::string::npos) << error;
}

}  // namespace
}  // namespace saalwacht::console
