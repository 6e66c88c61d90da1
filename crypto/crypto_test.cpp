/*
 * Exercises the crypto module through its public functions. Signatures from a generated PrivateKey
 * are checked against its own public key and against altered keys, data and signatures. Public and
 * private keys are written as one-line text and parsed back, and each kind of bad input is
 * reported by error text or a KeyFileFault. Private key files get owner-only permissions and are
 * refused once others may read them. Base64 is checked against fixed vectors, and KnownPcs pins
 * names to keys in a file, where an import applies all of its lines or none.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "crypto/known_pcs.h"
#include "crypto/signing.h"
#include "platform/system.h"
#include "temp_dir.h"

using namespace saalwacht;
using crypto::PrivateKey;

TEST(Signing, SignaturesHoldOnlyForTheirKeyAndData) {
  const auto key = PrivateKey::generate("lehrer");
  const auto other = PrivateKey::generate("schueler");
  // Many signatures, so that values with leading zero bytes occur.
  for (int i = 0; i < 200; ++i) {
    const std::string data = "command " + std::to_string(i);
    const std::string signature = key.sign(data);
    ASSERT_EQ(signature.size(), crypto::kSignatureBytes);
    EXPECT_TRUE(crypto::verify(key.publicKey().bytes, data, signature)) << i;
    EXPECT_FALSE(crypto::verify(other.publicKey().bytes, data, signature)) << i;
    EXPECT_FALSE(crypto::verify(key.publicKey().bytes, data + "x", signature)) << i;
    std::string flipped = signature;
    // Flips the lowest bit of one byte; i modulo the signature size moves the flip over each byte
    // position in turn, so with a 64-byte signature i = 70 flips byte 6.
    flipped[static_cast<std::size_t>(i) % flipped.size()] ^= 1;
    EXPECT_FALSE(crypto::verify(key.publicKey().bytes, data, flipped)) << i;
  }
  // Both an empty signature and an all-zero one of the expected length must be rejected.
  EXPECT_FALSE(crypto::verify(key.publicKey().bytes, "x", ""));
  EXPECT_FALSE(crypto::verify(key.publicKey().bytes, "x", std::string(64, '\0')));
}

TEST(Signing, RandomBytesDifferEachTime) {
  EXPECT_EQ(crypto::randomBytes(32).size(), 32u);
  // Two 32-byte draws could only match by chance, with odds of 2^-256, so equality means the
  // source repeats.
  EXPECT_NE(crypto::randomBytes(32), crypto::randomBytes(32));
}

TEST(KeyFiles, PublicKeyLineRoundTripsAndBadLinesSayWhy) {
  const auto key = PrivateKey::generate("lehrer@raum-101");
  const std::string line = crypto::formatPublicKey(key.publicKey());
  // find returns the first newline, and it equals the last index only when the single newline is
  // the trailing one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
  // rfind starting at position 0 only matches at the start, so this tests for the prefix.
  EXPECT_EQ(line.rfind("saalwacht-ed25519 ", 0), 0u);
  std::string error;
  // The key line must still be found after a comment line, a blank line and leading spaces.
  const auto parsed = crypto::parsePublicKey("# the teacher PC\n\n  " + line, error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->bytes, key.publicKey().bytes);
  EXPECT_EQ(parsed->comment, "lehrer@raum-101");

  const struct {
    std::string text;
    std::string reason;
  } bad[] = {
      {"", "no key line"},
      {"ssh-ed25519 AAAA x", "does not start with"},
      {"saalwacht-ed25519 !!!!", "32 bytes"},
      {"saalwacht-ed25519 " + crypto::toBase64(std::string(31, 'a')), "32 bytes"},
      {crypto::formatPrivateKey(key), "private key"},
  };
  // Each bad input must fail with a message containing its phrase; error is cleared first so that
  // text left over from an earlier case cannot satisfy the check.
  for (const auto& c : bad) {
    error.clear();
    EXPECT_FALSE(crypto::parsePublicKey(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(KeyFiles, FingerprintIsShortStableAndKeySpecific) {
  const auto a = PrivateKey::generate("a");
  const auto b = PrivateKey::generate("b");
  const std::string f = crypto::fingerprint(a.publicKey().bytes);
  EXPECT_EQ(f.size(), 19u);
  EXPECT_EQ(f[4], '-');
  // The same key must give the same fingerprint on a second call, and a different key must give a
  // different one.
  EXPECT_EQ(f, crypto::fingerprint(a.publicKey().bytes));
  EXPECT_NE(f, crypto::fingerprint(b.publicKey().bytes));
}

TEST(KeyFiles, PrivateKeyFileIsOwnerOnlyAndLoadsBack) {
  saalwacht::testing::TempDir dir;
  const auto file = dir.path() / "console.key";
  const auto key = PrivateKey::generate("lehrer");
  // A false result from savePrivateKey means it reported no error.
  ASSERT_FALSE(crypto::savePrivateKey(file, key));
  EXPECT_FALSE(platform::readableByOthers(file));
  std::string error;
  const auto loaded = crypto::loadPrivateKey(file, error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(loaded->publicKey().bytes, key.publicKey().bytes);
  EXPECT_TRUE(crypto::verify(key.publicKey().bytes, "x", loaded->sign("x")));
  // The .pub file beside it is the public key line.
  const auto pub = platform::readFile(file.string() + ".pub");
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, crypto::formatPublicKey(key.publicKey()));

  // A key that others may read is refused, so a leak is noticed.
  std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  // Skips rather than fails where readableByOthers cannot see the added group bit, since the
  // refusal check below would then mean nothing.
  if (!platform::readableByOthers(file)) GTEST_SKIP() << "the platform cannot tell who may read a file";
  EXPECT_FALSE(crypto::loadPrivateKey(file, error));
  // The error names chmod 600 as the remedy for the user.
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
}

TEST(KeyFiles, DamagedOrMismatchedPrivateKeysAreRefused) {
  const auto a = PrivateKey::generate("a");
  const auto b = PrivateKey::generate("b");
  std::string error;
  // The seed of one key with the public key of another.
  const std::string mixed = "saalwacht-ed25519-private " + crypto::toBase64(a.seed()) + " " +
                            crypto::toBase64(std::string(reinterpret_cast<const char*>(b.publicKey().bytes.data()), 32));
  EXPECT_FALSE(crypto::parsePrivateKey(mixed, error));
  EXPECT_NE(error.find("do not belong together"), std::string::npos);
  // A tag followed by too little data, and a public key line, are refused as well.
  EXPECT_FALSE(crypto::parsePrivateKey("saalwacht-ed25519-private abc", error));
  EXPECT_FALSE(crypto::parsePrivateKey(crypto::formatPublicKey(a.publicKey()), error));
}

// Each way a key file fails has its own fault, for a caller that words it itself.
TEST(KeyFiles, EachFaultOfAKeyFileIsToldApart) {
  saalwacht::testing::TempDir dir;
  const auto a = PrivateKey::generate("a");
  const auto b = PrivateKey::generate("b");
  const std::string publicOfB =
      crypto::toBase64(std::string(reinterpret_cast<const char*>(b.publicKey().bytes.data()), 32));
  const struct {
    const char* what;
    std::optional<std::string> text;  // nothing: no file
    crypto::KeyFileFault fault;
  } cases[] = {
      {"no file", std::nullopt, crypto::KeyFileFault::Unreadable},
      {"a public key", crypto::formatPublicKey(a.publicKey()), crypto::KeyFileFault::NoKeyLine},
      {"damaged data", std::string(crypto::privateKeyTag()) + " abc\n", crypto::KeyFileFault::Damaged},
      {"two keys mixed", std::string(crypto::privateKeyTag()) + " " + crypto::toBase64(a.seed()) + " " + publicOfB,
       crypto::KeyFileFault::Mismatched},
      {"a good key", crypto::formatPrivateKey(a), crypto::KeyFileFault::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.path() / (std::string(c.what) + ".key");
    // Cases without text write no file, which gives the missing-file case.
    if (c.text) ASSERT_FALSE(platform::replacePrivateFile(file, *c.text));
    std::string error;
    // fault starts at Unreadable, not None, so the None expectation for the good key proves that
    // loadPrivateKey wrote to it.
    auto fault = crypto::KeyFileFault::Unreadable;
    const auto key = crypto::loadPrivateKey(file, error, &fault);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(key.has_value(), c.fault == crypto::KeyFileFault::None) << error;
  }
  // Reuses the file written by the good-key case, which has already loaded once before its mode is
  // widened here.
  const auto open = dir.path() / "a good key.key";
  std::filesystem::permissions(open, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  if (!platform::readableByOthers(open)) GTEST_SKIP() << "the platform cannot tell who may read a file";
  std::string error;
  auto fault = crypto::KeyFileFault::None;
  EXPECT_FALSE(crypto::loadPrivateKey(open, error, &fault));
  EXPECT_EQ(fault, crypto::KeyFileFault::OpenToOthers);
}

TEST(Base64, KnownVectorsAndJunk) {
  const struct {
    std::string raw, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::toBase64(c.raw), c.encoded);
    EXPECT_EQ(crypto::fromBase64(c.encoded), c.raw);
  }
  // Each junk string breaks the rules: a length that is not a multiple of four, too much padding,
  // a character outside the alphabet, or padding at the front.
  for (const char* junk : {"Zg=", "Z===", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(crypto::fromBase64(junk)) << junk;
}

// An admin's list of the PCs' keys: new names are pinned, a changed key
// replaced, the file's comments kept; a list with a bad line or a name with
// two keys changes nothing.
TEST(KnownPcs, AnImportTakesTheWholeListOrNothing) {
  saalwacht::testing::TempDir dir;
  const auto file = dir.path() / crypto::kKnownPcsFileName;
  const auto a = PrivateKey::generate("a").publicKey().bytes, b = PrivateKey::generate("b").publicKey().bytes,
             c = PrivateKey::generate("c").publicKey().bytes;
  crypto::KnownPcs known(file);
  // pin returns nullopt when it succeeds; pc1 and pc2 both start out pinned to a.
  ASSERT_EQ(known.pin("pc1", a), std::nullopt);
  ASSERT_EQ(known.pin("pc2", a), std::nullopt);
  const std::string comment = "# Raum 104\n";
  // Writes a comment line straight into the file so that the final check can show import keeps it.
  ASSERT_EQ(platform::replaceFile(file, comment + *platform::readFile(file)), std::nullopt);

  std::string error;
  // The first list has a line that cannot be parsed and the second gives pc3 two keys; each is
  // refused whole, so even pc3 from the good first line must not be added.
  for (const std::string bad : {crypto::formatKnownPc("pc3", c) + "pc4 kaputt\n",
                                crypto::formatKnownPc("pc3", c) + crypto::formatKnownPc("pc3", b)}) {
    EXPECT_FALSE(known.import(bad, error));
    EXPECT_NE(error, "");
    EXPECT_EQ(known.find("pc3"), std::nullopt);
  }
  // pc1 keeps a, pc2 changes from a to b and pc3 is new, giving 1 added and 1 replaced, with the
  // unchanged pc1 counted in neither.
  const auto counts = known.import("# vom Admin\n" + crypto::formatKnownPc("pc1", a) + crypto::formatKnownPc("pc2", b) +
                                       crypto::formatKnownPc("pc3", c),
                                   error);
  ASSERT_TRUE(counts) << error;
  EXPECT_EQ(counts->added, 1u);
  EXPECT_EQ(counts->replaced, 1u);
  // A second KnownPcs reading the same file shows the import was written to disk, not just kept in
  // memory.
  crypto::KnownPcs again(file);
  EXPECT_EQ(again.find("pc1"), a);
  EXPECT_EQ(again.find("pc2"), b);
  EXPECT_EQ(again.find("pc3"), c);
  // The comment written earlier must still stand at the very start of the file.
  EXPECT_EQ(platform::readFile(file)->rfind(comment, 0), 0u);
}
