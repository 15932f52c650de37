#include "core/keys/crypto.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <functional>

#include "core/base/clock.h"
#include "support/test_rsa.h"

namespace holdra {
namespace {

using testing::maker_test_key;
using testing::other_test_key;
using testing::server_test_key;

struct Base64Case {
  std::string bytes;
  std::string standard;
  std::string urlsafe;
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  const std::vector<Base64Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string("\0\x01\x02", 3), "AAEC", "AAEC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(urlsafe_base64_encode(c.bytes), c.urlsafe);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(urlsafe_base64_decode(c.urlsafe), c.bytes);
  }
  EXPECT_EQ(base64_decode("Zm9v\nYg==\n"), "foob");  // line breaks of wrapped text
}

TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zm9vYg==Zg==", "Zm9$", "-__-"}) {
    EXPECT_THROW(base64_decode(bad), CryptoError) << bad;
  }
  EXPECT_THROW(urlsafe_base64_decode("+//+"), CryptoError);
}

// The published Fernet test vector.
constexpr std::string_view VECTOR_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::string_view VECTOR_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

TEST(Fernet, PublishedVector) {
  const auto key = FernetKey::from_text(VECTOR_KEY);
  EXPECT_EQ(key.text(), VECTOR_KEY);
  std::array<unsigned char, 16> iv{};
  for (unsigned i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(fernet_encrypt_with_iv(key, "hello", 499162800, iv), VECTOR_TOKEN);
  EXPECT_EQ(fernet_decrypt(key, VECTOR_TOKEN), "hello");
}

TEST(Fernet, TokensCarryTheClockTimeAndRoundTrip) {
  const auto key = FernetKey::from_text(VECTOR_KEY);
  ManualClock clock(Clock::wall_time{std::chrono::seconds{0x0102030405}});
  for (const std::string& text : {std::string(), std::string("x"), std::string(16, 'b'), std::string(100000, 'c')}) {
    const auto token = fernet_encrypt(key, text, clock);
    EXPECT_EQ(fernet_decrypt(key, token), text);
    const auto raw = urlsafe_base64_decode(token);
    EXPECT_EQ(raw.substr(0, 9), std::string("\x80\0\0\0\x01\x02\x03\x04\x05", 9));
  }
  EXPECT_NE(fernet_encrypt(key, "same", clock), fernet_encrypt(key, "same", clock));  // random IV
}

TEST(Fernet, DamagedTokensAndWrongKeysAreInvalid) {
  const auto key = FernetKey::from_text(VECTOR_KEY);
  const auto raw = urlsafe_base64_decode(VECTOR_TOKEN);
  auto flipped = [&](std::size_t at) {
    std::string r = raw;
    r[at] = static_cast<char>(r[at] ^ 1);
    return urlsafe_base64_encode(r);
  };
  struct Case {
    std::string name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not base64", "not a token!"},
      {"standard alphabet", base64_encode(raw)},
      {"version", flipped(0)},
      {"time stamp", flipped(3)},
      {"iv", flipped(12)},
      {"ciphertext", flipped(30)},
      {"mac", flipped(raw.size() - 1)},
      {"truncated", urlsafe_base64_encode(raw.substr(0, raw.size() - 16))},
      {"header only", urlsafe_base64_encode(raw.substr(0, 25))},
  };
  for (const auto& c : cases) EXPECT_THROW(fernet_decrypt(key, c.token), InvalidToken) << c.name;
  EXPECT_THROW(fernet_decrypt(derive_fernet_key("other", "salt"), VECTOR_TOKEN), InvalidToken);
}

TEST(Fernet, KeyTextMustBe32Bytes) {
  EXPECT_THROW(FernetKey::from_text("c2hvcnQ="), CryptoError);
  EXPECT_THROW(FernetKey::from_text("not base64"), CryptoError);
}

TEST(Fernet, DerivationDependsOnPasswordAndSalt) {
  const auto a = derive_fernet_key("password", "salt-of-twenty-eight-bytes!!").text();
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(derive_fernet_key("password", "salt-of-twenty-eight-bytes!!").text(), a);
  EXPECT_NE(derive_fernet_key("passwore", "salt-of-twenty-eight-bytes!!").text(), a);
  EXPECT_NE(derive_fernet_key("password", "salt-of-twenty-eight-bytes!?").text(), a);
  EXPECT_EQ(derive_fernet_key(std::string_view(), "s").text(), derive_fernet_key("", "s").text());
}

TEST(Rsa, PublicKeyLoading) {
  EXPECT_EQ(PublicKey::from_pem(server_test_key().public_pem()).bits(), 2048);
  for (const std::string& bad : {std::string(), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"),
                                 std::string("hello")}) {
    EXPECT_THROW(PublicKey::from_pem(bad), CryptoError);
  }
}

TEST(Rsa, OaepCiphertextsDecryptWithThePrivateKey) {
  const auto pem = server_test_key().public_pem();
  for (const std::string& message : {std::string("m"), std::string(190, 'z')}) {  // 190: the most 2048 bits take
    const auto c1 = encrypt_with_public(message, pem);
    EXPECT_EQ(c1.size(), 256u);
    EXPECT_EQ(server_test_key().decrypt(c1), message);
    EXPECT_NE(encrypt_with_public(message, pem), c1);  // randomised padding
  }
  EXPECT_THROW(encrypt_with_public(std::string(191, 'z'), pem), CryptoError);
  EXPECT_THROW(other_test_key().decrypt(encrypt_with_public("m", pem)), std::runtime_error);
}

TEST(Rsa, PssVerificationIsStrict) {
  const std::string message = "signed text";
  const auto pem = server_test_key().public_pem();
  const auto good = server_test_key().sign(message);
  EXPECT_NO_THROW(validate_with_public_key_str(pem, message, good));
  EXPECT_EQ(pss_max_salt_length(PublicKey::from_pem(pem)), 256 - 32 - 2);

  std::string corrupted = good;
  corrupted[10] = static_cast<char>(corrupted[10] ^ 0x40);
  struct Case {
    std::string name;
    std::string message;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"other message", "signed texT", good},
      {"corrupted", message, corrupted},
      {"truncated", message, good.substr(0, good.size() - 1)},
      {"empty", message, ""},
      {"other key", message, other_test_key().sign(message)},
      {"digest-length salt", message, server_test_key().sign(message, RSA_PSS_SALTLEN_DIGEST)},
  };
  for (const auto& c : cases)
    EXPECT_THROW(validate_with_public_key_str(pem, c.message, c.signature), InvalidSignature) << c.name;
  EXPECT_THROW(validate_with_public_key_str("no key", message, good), CryptoError);
}

TEST(ConstantTimeEqual, ComparesBytes) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace holdra
