/*
 * Computes the VNC authentication answer. It builds a DES key from the password's first 8 bytes,
 * each bit-reversed and zero-padded, then enciphers the 16-byte challenge in ECB mode as two
 * independent 8-byte blocks; it throws when DES is unavailable or fails.
 */
#include "crypto/vnc_auth.h"

#include <gcrypt.h>

#include <stdexcept>

#include "crypto/signing.h"

namespace saalwacht::crypto {

namespace {

// Bit 0 is shifted in first and ends up as bit 7, so 0x13 becomes 0xC8.
std::uint8_t reversedBits(std::uint8_t byte) {
  std::uint8_t out = 0;
  for (int bit = 0; bit < 8; ++bit) {
    out = static_cast<std::uint8_t>((out << 1) | ((byte >> bit) & 1));
  }
  return out;
}

}  // namespace

VncChallenge vncAuthResponse(std::string_view password, const VncChallenge& challenge) {
  initialize();
  std::array<std::uint8_t, 8> key{};
  for (std::size_t i = 0; i < key.size() && i < password.size(); ++i) {
    key[i] = reversedBits(static_cast<std::uint8_t>(password[i]));
  }
  gcry_cipher_hd_t cipher = nullptr;
  if (gcry_cipher_open(&cipher, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0) {
    throw std::runtime_error("libgcrypt offers no DES");
  }
  // A weak key (an empty password, say) is what VNC servers use too.
  gcry_cipher_ctl(cipher, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  const gcry_error_t keyed = gcry_cipher_setkey(cipher, key.data(), key.size());
  VncChallenge answer{};
  // A weak-key result still counts as keyed, since weak keys were allowed above.
  const bool ok = (keyed == 0 || gcry_err_code(keyed) == GPG_ERR_WEAK_KEY) &&
                  gcry_cipher_encrypt(cipher, answer.data(), answer.size(), challenge.data(), challenge.size()) == 0;
  gcry_cipher_close(cipher);
  // The derived key is cleared before any throw.
  key.fill(0);
  if (!ok) throw std::runtime_error("DES failed");
  return answer;
}

}  // namespace saalwacht::crypto
