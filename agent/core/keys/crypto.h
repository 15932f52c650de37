#pragma once
// The cryptographic primitives of the key store, over OpenSSL 3's EVP
// interfaces: base64, Fernet tokens and their key derivation, RSA-OAEP
// encryption and RSA-PSS verification.
//
// Fernet token: URL-safe base64 (with padding) of
//   0x80 | 64-bit big-endian time stamp | 128-bit IV | AES-128-CBC ciphertext (PKCS#7) | HMAC-SHA256
// where the HMAC (keyed with the first half of the 32-byte key) covers every
// byte before it and AES uses the second half.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/base64.h"
#include "core/base/clock.h"
#include "core/base/errors.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace holdra {

// Malformed input (base64, PEM, a key of the wrong kind) or a failure inside
// the crypto library.
class CryptoError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// A Fernet token that does not decrypt: wrong key, damaged or not a token.
class InvalidToken : public CryptoError {
 public:
  InvalidToken() : CryptoError("invalid token") {}
};

// An RSA signature that does not verify.
class InvalidSignature : public CryptoError {
 public:
  InvalidSignature() : CryptoError("invalid signature") {}
};

// Base64 with padding (encoding: core/base/base64.h). Decoding skips white
// space, rejects any other character outside the alphabet and wrong padding
// (CryptoError).
std::string base64_decode(std::string_view text);
std::string urlsafe_base64_encode(std::string_view bytes);
std::string urlsafe_base64_decode(std::string_view text);

// The 32 bytes of a Fernet key; wiped when destroyed.
class FernetKey {
 public:
  static constexpr std::size_t SIZE = 32;
  using Bytes = std::array<unsigned char, SIZE>;

  explicit FernetKey(const Bytes& bytes) : bytes_(bytes) {}
  // From the URL-safe base64 text form; CryptoError unless it decodes to 32 bytes.
  static FernetKey from_text(std::string_view text);
  FernetKey(const FernetKey&) = default;
  FernetKey& operator=(const FernetKey&) = default;
  ~FernetKey();

  const Bytes& bytes() const { return bytes_; }
  // URL-safe base64 with padding (44 characters), the form the key is shared in.
  std::string text() const;

 private:
  Bytes bytes_;
};

inline constexpr int FERNET_KDF_ITERATIONS = 100000;

// PBKDF2-HMAC-SHA256 of the password's bytes with `salt`, 100000 iterations,
// 32 bytes. Deliberately slow (tens of milliseconds).
FernetKey derive_fernet_key(std::string_view password, std::string_view salt);

// The token of `plaintext`, stamped with the clock's time and a random IV.
std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext, const Clock& clock);
// The same with a given time stamp and IV (known-answer tests).
std::string fernet_encrypt_with_iv(const FernetKey& key, std::string_view plaintext, std::uint64_t timestamp,
                                   const std::array<unsigned char, 16>& iv);
// The plaintext of a token; InvalidToken on a wrong key or anything damaged.
// Tokens do not expire here.
std::string fernet_decrypt(const FernetKey& key, std::string_view token);

// A loaded RSA public key.
class PublicKey {
 public:
  // From PEM text (SubjectPublicKeyInfo or PKCS#1); CryptoError unless it is
  // one RSA public key.
  static PublicKey from_pem(std::string_view pem);

  EVP_PKEY* get() const { return key_.get(); }
  int bits() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  explicit PublicKey(EVP_PKEY* key) : key_(key, Free{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// RSA-OAEP with SHA-256 and MGF1-SHA-256, no label. CryptoError when the
// message is too long for the key or the key does not load.
std::string encrypt_with_public(std::string_view message, const PublicKey& key);
std::string encrypt_with_public(std::string_view message, std::string_view public_key_pem);

// The PSS salt length these signatures use: the largest the key allows
// (encoded message length - 32 - 2; for the usual key sizes, key bytes - 34).
int pss_max_salt_length(const PublicKey& key);

// RSA-PSS verification with SHA-256, MGF1-SHA-256 and the maximum salt
// length. Returns nothing; throws InvalidSignature (or CryptoError when the
// PEM does not load).
void validate_with_public_key(const PublicKey& key, std::string_view message, std::string_view signature);
void validate_with_public_key_str(std::string_view public_key_pem, std::string_view message,
                                  std::string_view signature);

// Equality of two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace holdra
