#pragma once
// Verification of the signed deployment action list: a compact JWS signed with
// RS256 by the server key. Deliberately strict: only RS256 is accepted (no
// "none", no HMAC with the public key as secret), the signature is checked
// before the payload is trusted, and "exp" is required.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

// The token cannot be read: not three parts, bad base64 or JSON, a header
// that names another algorithm, a claim of the wrong type.
class JwtDecodeError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// The signature does not verify with the given key.
class JwtInvalidSignatureError : public JwtDecodeError {
 public:
  JwtInvalidSignatureError() : JwtDecodeError("Signature verification failed") {}
};

// A claim the verification requires is absent.
class JwtMissingClaimError : public JwtDecodeError {
 public:
  explicit JwtMissingClaimError(const std::string& claim)
      : JwtDecodeError("Token is missing the \"" + claim + "\" claim"), claim_(claim) {}
  const std::string& claim() const { return claim_; }

 private:
  std::string claim_;
};

// "exp" is at or before now. Carries the expiry so that it can be reported.
class JwtExpiredError : public JwtDecodeError {
 public:
  explicit JwtExpiredError(std::int64_t exp) : JwtDecodeError("Signature has expired"), exp_(exp) {}
  std::int64_t exp() const { return exp_; }

 private:
  std::int64_t exp_;
};

// The payload of an RS256 token after its signature has been verified with
// the PEM public key. With verify_exp, "exp" must be present, a number, and
// later than the clock's time.
json decode_jwt_rs256(std::string_view token, std::string_view public_key_pem, const Clock& clock,
                      bool verify_exp = true);

}  // namespace holdra
