// Fernet tokens: the key files and the server's encrypted answers hold them.
// A token made up by the fuzzer must be refused, a key text decoded or
// refused, and any input must survive encryption and decryption unchanged.

#include <array>
#include <cstdint>
#include <string>

#include "core/keys/crypto.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static const FernetKey key = FernetKey::from_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  const auto text = fuzz::text_of(data, size);
  try {
    fernet_decrypt(key, text);
  } catch (const CryptoError&) {
  }
  try {
    FernetKey::from_text(text);
  } catch (const CryptoError&) {
  }
  const std::array<unsigned char, 16> iv{};
  const std::string token = fernet_encrypt_with_iv(key, text, 1700000000, iv);
  fuzz::expect(fernet_decrypt(key, token) == std::string(text), "encrypted input decrypts to itself");
  return 0;
}
