// Base64 as the agent reads it from servers (keys, signatures, tokens): both
// alphabets, with and without blanks, and the crypto layer's strict readers.
// What decodes must encode and decode back to the same bytes.

#include <cstdint>
#include <string>

#include "core/base/base64.h"
#include "core/keys/crypto.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const auto text = fuzz::text_of(data, size);
  for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (const bool skip_whitespace : {false, true}) {
      if (const auto bytes = decode_base64(text, alphabet, skip_whitespace)) {
        fuzz::expect(decode_base64(base64_encode(*bytes, alphabet), alphabet) == bytes, "decoded bytes round-trip");
      }
    }
    fuzz::expect(decode_base64(base64_encode(text, alphabet), alphabet) == std::string(text), "input round-trips");
  }
  try {
    base64_decode(text);
  } catch (const CryptoError&) {
  }
  try {
    const std::string bytes = urlsafe_base64_decode(text);
    fuzz::expect(urlsafe_base64_decode(urlsafe_base64_encode(bytes)) == bytes, "URL-safe bytes round-trip");
  } catch (const CryptoError&) {
  }
  return 0;
}
