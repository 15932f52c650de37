#pragma once
// Throwaway RSA key pairs made at test time, and the private-key operations a
// server performs (PSS signing, OAEP decryption), for the tests of the keys.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace holdra::testing {

class TestRsaKey {
 public:
  explicit TestRsaKey(unsigned bits = 2048)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{bits}), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }

  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  // SubjectPublicKeyInfo PEM.
  std::string public_pem() const {
    return write([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key_.get()); });
  }
  // PKCS#8 PEM, unencrypted.
  std::string private_pem() const {
    return write([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  // RSA-PSS, SHA-256, MGF1-SHA-256, by default the maximum salt length.
  std::string sign(std::string_view message, int salt_length = RSA_PSS_SALTLEN_MAX) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length) != 1)
      throw std::runtime_error("PSS set-up failed");
    std::size_t len = 0;
    auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    if (EVP_DigestSign(md.get(), nullptr, &len, msg, message.size()) != 1) throw std::runtime_error("PSS failed");
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, message.size()) != 1)
      throw std::runtime_error("PSS failed");
    sig.resize(len);
    return sig;
  }

  // RSA-OAEP, SHA-256, MGF1-SHA-256.
  std::string decrypt(std::string_view ciphertext) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1)
      throw std::runtime_error("OAEP set-up failed");
    auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, ciphertext.size()) != 1) throw std::runtime_error("OAEP failed");
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, ciphertext.size()) != 1)
      throw std::runtime_error("OAEP decryption failed");
    out.resize(len);
    return out;
  }

 private:
  template <class F>
  static std::string write(F f) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || f(bio.get()) != 1) throw std::runtime_error("PEM export failed");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Key pairs shared by the tests of one executable (made once: generation is slow).
inline const TestRsaKey& maker_test_key() {
  static const TestRsaKey key;
  return key;
}
inline const TestRsaKey& server_test_key() {
  static const TestRsaKey key;
  return key;
}
inline const TestRsaKey& other_test_key() {
  static const TestRsaKey key;
  return key;
}

}  // namespace holdra::testing
