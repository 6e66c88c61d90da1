#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/vnc_auth.h"

#ifdef SAALWACHT_HAVE_LIBVNCSERVER
extern "C" {
#include <rfb/rfbproto.h>
}
#endif

using namespace saalwacht;

namespace {

crypto::VncChallenge twice(const std::array<std::uint8_t, 8>& half) {
  crypto::VncChallenge both{};
  std::memcpy(both.data(), half.data(), 8);
  std::memcpy(both.data() + 8, half.data(), 8);
  return both;
}

}  // namespace

// The textbook DES example (key 133457799BBCDFF1, plain text
// 0123456789ABCDEF, cipher text 85E813540F0AB405); the password is that key
// with each byte's bits reversed, as VNC turns a password into its key.
TEST(VncAuth, AnswersWithDesOfTheBitReversedPassword) {
  const std::string password("\xC8\x2C\xEA\x9E\xD9\x3D\xFB\x8F", 8);
  const auto answer = crypto::vncAuthResponse(password, twice({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(answer, twice({0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}));
  // Only the first eight characters count.
  EXPECT_EQ(crypto::vncAuthResponse(password + "tail", twice({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})),
            answer);
}

#ifdef SAALWACHT_HAVE_LIBVNCSERVER
// The VNC library our test servers are built on answers alike (not for
// the empty password: it leaves a challenge under DES's weak all-zero key
// as it is, where OpenSSL and libgcrypt encipher it).
TEST(VncAuth, AgreesWithLibVncServer) {
  const char* passwords[] = {"a", "geheim", "exactly8", "longer than eight", "\xff\x80\x01"};
  crypto::VncChallenge challenge{};
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(37 * i + 11);
  for (const char* password : passwords) {
    crypto::VncChallenge expected = challenge;
    std::string copy(password);
    rfbEncryptBytes(expected.data(), copy.data());
    EXPECT_EQ(crypto::vncAuthResponse(password, challenge), expected) << "password of " << std::strlen(password) << " bytes";
  }
}
#endif
