#include "core/keys/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace holdra {

namespace {

constexpr unsigned char FERNET_VERSION = 0x80;
constexpr std::size_t HEADER_SIZE = 1 + 8 + 16;
constexpr std::size_t MAC_SIZE = 32;
constexpr std::size_t BLOCK = 16;


// The crypto library's own reason for the latest failure, cleared afterwards.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  const char* text = code ? ERR_reason_error_string(code) : nullptr;
  std::string reason = text ? text : "unknown";
  ERR_clear_error();
  return reason;
}

[[noreturn]] void throw_crypto(std::string_view what) {
  throw CryptoError(fmt::format("{}: {}", what, openssl_reason()));
}

std::string as_string(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::array<unsigned char, MAC_SIZE> hmac_sha256(const unsigned char* key, std::string_view data) {
  std::array<unsigned char, MAC_SIZE> mac{};
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, BLOCK, bytes_of(data), data.size(), mac.data(),
                 mac.size(), &len) ||
      len != MAC_SIZE) {
    throw_crypto("HMAC-SHA256 failed");
  }
  return mac;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

namespace {

std::string decode_or_throw(std::string_view text, Base64Alphabet alphabet) {
  auto bytes = decode_base64(text, alphabet, true);
  if (!bytes) throw CryptoError("invalid base64 text");
  return std::move(*bytes);
}

}  // namespace

std::string base64_decode(std::string_view text) { return decode_or_throw(text, Base64Alphabet::Standard); }
std::string urlsafe_base64_encode(std::string_view bytes) { return base64_encode(bytes, Base64Alphabet::UrlSafe); }
std::string urlsafe_base64_decode(std::string_view text) { return decode_or_throw(text, Base64Alphabet::UrlSafe); }

FernetKey FernetKey::from_text(std::string_view text) {
  std::string raw = urlsafe_base64_decode(text);
  if (raw.size() != SIZE) throw CryptoError("a Fernet key must be 32 url-safe base64-encoded bytes");
  Bytes b{};
  std::copy(raw.begin(), raw.end(), b.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
  return FernetKey(b);
}

FernetKey::~FernetKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string FernetKey::text() const { return urlsafe_base64_encode(as_string(bytes_.data(), bytes_.size())); }

FernetKey derive_fernet_key(std::string_view password, std::string_view salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  if (!kdf) throw_crypto("PBKDF2 is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) throw_crypto("PBKDF2 failed");
  unsigned int iterations = FERNET_KDF_ITERATIONS;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  FernetKey::Bytes out{};
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw_crypto("PBKDF2 failed");
  FernetKey key(out);
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

std::string fernet_encrypt_with_iv(const FernetKey& key, std::string_view plaintext, std::uint64_t timestamp,
                                   const std::array<unsigned char, 16>& iv) {
  std::string data;
  data.reserve(HEADER_SIZE + plaintext.size() + BLOCK + MAC_SIZE);
  data += static_cast<char>(FERNET_VERSION);
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((timestamp >> shift) & 0xff);
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), key.bytes().data() + BLOCK, iv.data(), nullptr) != 1)
    throw_crypto("AES-128-CBC set-up failed");
  const std::size_t start = data.size();
  data.resize(start + plaintext.size() + BLOCK);
  auto* out = reinterpret_cast<unsigned char*>(data.data()) + start;
  std::size_t written = 0;
  // EVP lengths are int: feed the plaintext in pieces.
  for (std::size_t done = 0; done < plaintext.size();) {
    const std::size_t piece = std::min<std::size_t>(plaintext.size() - done, 1 << 30);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + written, &n, bytes_of(plaintext) + done, static_cast<int>(piece)) != 1)
      throw_crypto("AES-128-CBC failed");
    done += piece;
    written += static_cast<std::size_t>(n);
  }
  int n2 = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &n2) != 1) throw_crypto("AES-128-CBC failed");
  written += static_cast<std::size_t>(n2);
  data.resize(start + written);

  auto mac = hmac_sha256(key.bytes().data(), data);
  data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return urlsafe_base64_encode(data);
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext, const Clock& clock) {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw_crypto("no random bytes");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return fernet_encrypt_with_iv(key, plaintext, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds), iv);
}

std::string fernet_decrypt(const FernetKey& key, std::string_view token) {
  std::string data;
  try {
    data = urlsafe_base64_decode(token);
  } catch (const CryptoError&) {
    throw InvalidToken();
  }
  if (data.size() < HEADER_SIZE + BLOCK + MAC_SIZE || (data.size() - HEADER_SIZE - MAC_SIZE) % BLOCK != 0 ||
      static_cast<unsigned char>(data[0]) != FERNET_VERSION) {
    throw InvalidToken();
  }
  const std::string_view signed_part(data.data(), data.size() - MAC_SIZE);
  auto mac = hmac_sha256(key.bytes().data(), signed_part);
  if (CRYPTO_memcmp(mac.data(), data.data() + signed_part.size(), MAC_SIZE) != 0) throw InvalidToken();

  const auto* iv = bytes_of(data) + 9;
  const auto* cipher = bytes_of(data) + HEADER_SIZE;
  const std::size_t cipher_len = signed_part.size() - HEADER_SIZE;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), key.bytes().data() + BLOCK, iv, nullptr) != 1)
    throw_crypto("AES-128-CBC set-up failed");
  std::string plain(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::size_t done = 0;
  std::size_t written = 0;
  while (done < cipher_len) {
    const std::size_t piece = std::min<std::size_t>(cipher_len - done, 1 << 30);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + written, &n, cipher + done, static_cast<int>(piece)) != 1) {
      ERR_clear_error();
      throw InvalidToken();
    }
    done += piece;
    written += static_cast<std::size_t>(n);
  }
  int n = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &n) != 1) {
    ERR_clear_error();
    throw InvalidToken();
  }
  written += static_cast<std::size_t>(n);
  plain.resize(written);
  return plain;
}

void PublicKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

PublicKey PublicKey::from_pem(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (!dctx) throw_crypto("cannot load the public key");
  const unsigned char* data = bytes_of(pem);
  std::size_t len = pem.size();
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || !key) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    throw CryptoError("cannot load the public key: not an RSA public key in PEM form");
  }
  return PublicKey(key);
}

int PublicKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

std::string encrypt_with_public(std::string_view message, const PublicKey& key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    throw_crypto("RSA-OAEP set-up failed");
  }
  std::size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, bytes_of(message), message.size()) != 1)
    throw_crypto("RSA-OAEP encryption failed");
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes_of(message),
                       message.size()) != 1) {
    throw_crypto("RSA-OAEP encryption failed");
  }
  out.resize(len);
  return out;
}

std::string encrypt_with_public(std::string_view message, std::string_view public_key_pem) {
  return encrypt_with_public(message, PublicKey::from_pem(public_key_pem));
}

int pss_max_salt_length(const PublicKey& key) {
  const int em_len = (key.bits() - 1 + 7) / 8;
  return em_len - 32 - 2;
}

void validate_with_public_key(const PublicKey& key, std::string_view message, std::string_view signature) {
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_max_salt_length(key)) != 1) {
    throw_crypto("RSA-PSS set-up failed");
  }
  int ok = EVP_DigestVerify(md.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size());
  ERR_clear_error();
  if (ok != 1) throw InvalidSignature();
}

void validate_with_public_key_str(std::string_view public_key_pem, std::string_view message,
                                  std::string_view signature) {
  validate_with_public_key(PublicKey::from_pem(public_key_pem), message, signature);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace holdra
