#include "core/server/jwt.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/json_text.h"
#include "core/base/time_utils.h"
#include "core/keys/crypto.h"

namespace holdra {

namespace {

std::string base64url_decode(std::string_view part) {
  // The token's parts are unpadded; the decoder wants padding, and nothing but
  // the URL-safe alphabet may appear.
  for (char c : part) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw JwtDecodeError("Invalid token padding or characters");
  }
  if (part.size() % 4 == 1) throw JwtDecodeError("Invalid token padding");
  std::string padded(part);
  padded.append((4 - padded.size() % 4) % 4, '=');
  try {
    return urlsafe_base64_decode(padded);
  } catch (const CryptoError&) {
    throw JwtDecodeError("Invalid token padding");
  }
}

json parse_object(const std::string& text, const char* what) {
  json value;
  try {
    value = parse_json_text(text);
  } catch (const json::exception&) {
    throw JwtDecodeError(std::string("Invalid ") + what + " string");
  } catch (const JsonDepthError& e) {
    throw JwtDecodeError(std::string("Invalid ") + what + " string: " + e.what());
  }
  if (!value.is_object()) throw JwtDecodeError(std::string("Invalid ") + what + " string: must be a json object");
  return value;
}

void verify_rs256(const PublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    throw CryptoError("cannot set up RS256 verification");
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  if (rc != 1) throw JwtInvalidSignatureError();
}

}  // namespace

json decode_jwt_rs256(std::string_view token, std::string_view public_key_pem, const Clock& clock, bool verify_exp) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw JwtDecodeError("Not enough segments");
  }
  const std::string_view signing_input = token.substr(0, second);
  const json header = parse_object(base64url_decode(token.substr(0, first)), "header");
  const std::string payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  const std::string signature = base64url_decode(token.substr(second + 1));

  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "RS256") {
    throw JwtDecodeError("The specified alg value is not allowed");
  }
  PublicKey key = PublicKey::from_pem(public_key_pem);
  verify_rs256(key, signing_input, signature);

  json payload = parse_object(payload_text, "payload");
  if (!verify_exp) return payload;
  const auto exp = payload.find("exp");
  if (exp == payload.end()) throw JwtMissingClaimError("exp");
  // Over the whole range of the type: an "exp" beyond it saturates instead of
  // overflowing (1e300 is far in the future, not before the epoch).
  const auto exp_seconds = clamped_seconds(*exp, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max());
  if (!exp_seconds) throw JwtDecodeError("Expiration Time claim (exp) must be an integer.");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  if (*exp_seconds <= now) throw JwtExpiredError(*exp_seconds);
  return payload;
}

}  // namespace holdra
