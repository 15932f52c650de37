// The signed deployment list (a compact RS256 token): the token as sent, and,
// so that the claims behind the signature are reached too, the input as the
// payload of a token signed with the key the check uses.

#include <cstdint>
#include <string>

#include "core/base/clock.h"
#include "core/server/jwt.h"
#include "fuzz_support.h"
#include "support/api_fakes.h"
#include "support/test_rsa.h"

using namespace holdra;

namespace {

// Made once before the first input: generating the key takes longer than a
// fuzzer allows one input.
const testing::TestRsaKey* key = nullptr;
std::string public_pem;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  key = new testing::TestRsaKey;
  public_pem = key->public_pem();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static const ManualClock clock;
  const auto text = fuzz::text_of(data, size);
  try {
    decode_jwt_rs256(text, public_pem, clock);
  } catch (const JwtDecodeError&) {
  } catch (const CryptoError&) {
  }
  const std::string input = testing::b64url(R"({"typ":"JWT","alg":"RS256"})") + "." + testing::b64url(text);
  const std::string token = input + "." + testing::b64url(testing::rs256_sign(*key, input));
  for (const bool verify_exp : {true, false}) {
    try {
      decode_jwt_rs256(token, public_pem, clock, verify_exp);
    } catch (const JwtInvalidSignatureError&) {
      fuzz::expect(false, "a token signed with the key verifies");
    } catch (const JwtDecodeError&) {
    }
  }
  return 0;
}
