/*
 * Checks that the first call makes an owner-only key in an owner-only folder, and that later calls
 * load that same key. Checks also that a key others may read, a damaged key, or a folder others
 * may change makes the call fail with a matching message, while the key file stays byte for byte
 * as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "crypto/pc_key.h"
#include "platform/system.h"
#include "temp_dir.h"

namespace saalwacht::crypto {
namespace {

namespace fs = std::filesystem;

// Whether this platform tells from a file's mode who may read it.
bool modesTell(const fs::path& folder) {
  // Gives a probe file a group-read bit and asks the platform whether that makes it readable by
  // others; where it does not, the checks that rely on mode bits are skipped.
  const auto probe = folder / "probe";
  platform::replaceFile(probe, "x");
  fs::permissions(probe, fs::perms::group_read, fs::perm_options::add);
  const bool tells = platform::readableByOthers(probe);
  fs::remove(probe);
  return tells;
}

TEST(PcKey, TheFirstStartMakesAPrivateKeyAndLaterStartsLoadIt) {
  saalwacht::testing::TempDir dir;
  // Neither state nor keys exists yet, so the call must create both nested folders.
  const auto file = dir.path() / "state" / "keys" / "kursdienst.key";
  const PcKey first = loadOrCreatePcKey(file, "pc-07");
  ASSERT_TRUE(first.key) << first.error;
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(platform::readableByOthers(file));
  EXPECT_FALSE(platform::writableByOthers(file.parent_path()));
  if (modesTell(dir.path())) {
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }
  EXPECT_EQ(platform::readFile(file.string() + ".pub"), formatPublicKey(first.key->publicKey()));
  EXPECT_EQ(first.key->publicKey().comment, "pc-07");

  const PcKey again = loadOrCreatePcKey(file, "pc-07");
  ASSERT_TRUE(again.key) << again.error;
  EXPECT_FALSE(again.created);
  // The second call must read the saved file, not make a new pair: the public bytes match, and a
  // signature from the loaded key checks against the first public key.
  EXPECT_EQ(again.key->publicKey().bytes, first.key->publicKey().bytes);
  EXPECT_TRUE(verify(first.key->publicKey().bytes, "x", again.key->sign("x")));
}

TEST(PcKey, AKeyOthersMayReadOrChangeOrADamagedOneIsRefusedNotReplaced) {
  const struct {
    const char* what;
    bool needsModes;
    std::function<void(const fs::path& folder, const fs::path& file)> spoil;
    const char* reason;
  } cases[] = {
      {"others may read the key", true,
       [](const fs::path&, const fs::path& file) {
         fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
       },
       "chmod 600"},
      {"the key is damaged", false,
       [](const fs::path&, const fs::path& file) { platform::replacePrivateFile(file, "saalwacht-ed25519-private AAAA"); },
       "damaged"},
      {"others may change the folder", true,
       [](const fs::path& folder, const fs::path&) {
         fs::permissions(folder, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
       },
       "chmod 700"},
  };
  for (const auto& c : cases) {
    saalwacht::testing::TempDir dir;
    // Each case starts from a fresh folder and a freshly made key, so one spoiling cannot carry
    // over into the next.
    if (c.needsModes && !modesTell(dir.path())) continue;
    const auto folder = dir.path() / "keys";
    const auto file = folder / "kursdienst.key";
    ASSERT_TRUE(loadOrCreatePcKey(file, "pc-07").key) << c.what;
    c.spoil(folder, file);
    const auto before = platform::readFile(file);
    const PcKey result = loadOrCreatePcKey(file, "pc-07");
    EXPECT_FALSE(result.key) << c.what;
    EXPECT_FALSE(result.created) << c.what;
    // Each reason is a fragment of one specific message: chmod 600 comes from the key file check,
    // damaged from the parse, and chmod 700 from the folder check.
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.what << ": " << result.error;
    EXPECT_EQ(platform::readFile(file), before) << c.what;  // left for the admin to look at
  }
}

}  // namespace
}  // namespace saalwacht::crypto
